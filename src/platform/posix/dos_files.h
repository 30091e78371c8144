// What the POSIX file services offer the host side beyond dos_services.h.
#pragma once

// Removes the fresh file of every replacement still pending (begin_replace),
// so that the files they were to replace stay exactly as they were.  Meant
// for a signal handler that then ends the process: it is async-signal-safe,
// only unlinking by paths stored when each replacement began, and leaves
// the handles themselves alone.
void discard_all_replacements_for_signal();

// For the signal handler, when another process sent a signal that the hold
// of the rewrite leaves open (those a fault of the program raises): true
// when signals are held, the signal then kept to be raised when the hold
// ends (never, if it lasts to the end of the run).  Async-signal-safe.
bool defer_sent_signal(int signal_number);

// Opens each of the standard descriptors 0, 1 and 2 that is closed on
// /dev/null, so that no file the run opens gets one of their numbers and
// console text never lands in it.  False when that cannot be done; the
// process must then end before it opens anything.
bool open_closed_standard_handles();
