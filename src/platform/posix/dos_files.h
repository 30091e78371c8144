// What the POSIX file services offer the host side beyond dos_services.h.
#pragma once

// Removes the fresh file of every replacement still pending (begin_replace),
// so that the files they were to replace stay exactly as they were.  Meant
// for a signal handler that then ends the process: it is async-signal-safe,
// only unlinking by paths stored when each replacement began, and leaves
// the handles themselves alone.
void discard_all_replacements_for_signal();
