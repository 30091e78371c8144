// reader.exe FILE STOP: a BBS node that reads FILE whole, again and again
// (opened for reading, sharing reading and writing, as DOS's compatibility
// mode maps), until the file STOP exists; then prints one line per distinct
// content seen, "HASH SIZE COUNT" (FNV-1a of the bytes, in hex), and the
// number of opens refused.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    static char buffer[1 << 20];
    std::map<std::pair<uint32_t, DWORD>, long> seen;
    long refused = 0;
    while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) {
        HANDLE h = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            ++refused;
            continue;
        }
        DWORD total = 0;
        DWORD got = 0;
        while (total < sizeof buffer && ReadFile(h, buffer + total, sizeof buffer - total, &got, nullptr) && got > 0)
            total += got;
        CloseHandle(h);
        uint32_t hash = 2166136261u;
        for (DWORD i = 0; i < total; ++i) hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 16777619u;
        ++seen[{hash, total}];
    }
    for (const auto& [content, count] : seen) std::printf("%08x %lu %ld\n", content.first, content.second, count);
    std::printf("refused %ld\n", refused);
    return 0;
}
