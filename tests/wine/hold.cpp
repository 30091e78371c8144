// hold.exe ACCESS SHARE FILE [ACCESS SHARE FILE...]: opens each file as a
// BBS node would and holds it until standard input ends, after printing
// "ready".  ACCESS is r, w or rw, and an l after it to lock the whole file
// as well (LockFile, as a node locks a record, only larger); SHARE is what
// the others may do: none, r, w, rw, and a d after it for deletion (rwd).
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

DWORD access_of(const char* text) {
    DWORD access = 0;
    if (std::strchr(text, 'r')) access |= GENERIC_READ;
    if (std::strchr(text, 'w')) access |= GENERIC_WRITE;
    return access;
}

DWORD share_of(const char* text) {
    DWORD share = 0;
    if (std::strchr(text, 'r')) share |= FILE_SHARE_READ;
    if (std::strchr(text, 'w')) share |= FILE_SHARE_WRITE;
    if (std::strchr(text, 'd')) share |= FILE_SHARE_DELETE;
    return share;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 2 < argc; i += 3) {
        HANDLE h = CreateFileA(argv[i + 2], access_of(argv[i]), share_of(argv[i + 1]), nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "hold: %s: error %lu\n", argv[i + 2], GetLastError());
            return 1;
        }
        if (std::strchr(argv[i], 'l') && !LockFile(h, 0, 0, MAXDWORD, MAXDWORD)) {
            std::fprintf(stderr, "hold: %s: lock error %lu\n", argv[i + 2], GetLastError());
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    DWORD got;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
    return 0;
}
