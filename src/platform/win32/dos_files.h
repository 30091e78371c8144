// What the Windows file services offer the rest of this layer beyond
// dos_services.h.
#pragma once

#include <cstdint>

// Removes the fresh file of every replacement still pending, waits for a
// rewrite in place to finish, then ends the process with exit_code.  For the
// console control handler, which runs on a thread of its own; the files of
// the run are never touched again after it.
[[noreturn]] void end_process_discarding_replacements(uint32_t exit_code);

// Ends the process once no replacement is being put in place.
[[noreturn]] void end_process(uint32_t exit_code);
