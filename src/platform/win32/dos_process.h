// What the Windows console services offer the rest of this layer beyond
// dos_services.h.
#pragma once

// Gives the console input back the mode the key wait (flush_keyboard 07h)
// took from it, if a wait is under way.  For the console control handler.
void restore_console_for_exit();
