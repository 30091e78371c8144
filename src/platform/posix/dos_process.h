// What the POSIX console services offer the host side beyond dos_services.h.
#pragma once

// Gives the terminal back the settings the key wait (flush_keyboard 07h)
// took from it, if a wait is under way.  Meant for a signal handler that then
// ends the process: it is async-signal-safe.
void restore_console_for_signal();
