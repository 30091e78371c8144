// The program on DOS: the command tail from the PSP goes to the run.
#include <cstdint>

#include "driver/run.h"

// PSP:80h to FFh, copied by start.S before DS moves to the data segment: the
// length byte, then the text, ended by a CR.
extern "C" {
constinit uint8_t dos_command_tail[128] = {};
}

extern "C" [[noreturn]] void dos_main() {
    constexpr uint32_t text_room = sizeof dos_command_tail - 1;
    uint32_t length = dos_command_tail[0];
    if (length > text_room) length = text_room;
    run_dovrik(dos_command_tail + 1, length);
}
