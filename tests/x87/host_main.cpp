// The reference: the number reader as the host builds it (SSE doubles).
// Reads words from the file named on the command line, each a length byte
// and its bytes, and shows each one's outcome in a process of its own, since
// a fatal error ends the process.
#include <cstdint>
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

void show_outcome(const uint8_t* word, uint16_t length);
[[noreturn]] void end_process(uint8_t exit_code);

void put_bytes(const char* text, uint16_t length) { std::fwrite(text, 1, length, stdout); }

void end_process(uint8_t exit_code) {
    std::fflush(stdout);
    _exit(exit_code);
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* words = std::fopen(argv[1], "rb");
    if (!words) return 2;
    uint8_t word[256];
    int length;
    while ((length = std::fgetc(words)) != EOF) {
        if (std::fread(word, 1, static_cast<size_t>(length), words) != static_cast<size_t>(length)) return 2;
        std::fflush(stdout);
        pid_t child = fork();
        if (child < 0) return 2;
        if (child == 0) {
            show_outcome(word, static_cast<uint16_t>(length));
            end_process(0);
        }
        int status;
        waitpid(child, &status, 0);
    }
    return 0;
}
