// What the Windows file services offer the rest of this layer beyond
// dos_services.h.
#pragma once

#include <cstdint>

// Removes the fresh file of every replacement still pending, then ends the
// process with exit_code; or, once the commit has begun, marks the event for
// the commit (which may still give up while it waits for the move) and
// returns: the run then ends as the commit decides.  For the console
// control handler, which runs on a thread of its own; the files of the run
// are never touched again after it ends the process.
void end_process_discarding_replacements(uint32_t exit_code);

// Ends the process once no replacement is being put in place.
[[noreturn]] void end_process(uint32_t exit_code);
