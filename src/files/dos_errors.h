// How the DOS errors of the file stages become the messages of the
// fatal-error report.
#pragma once

#include <cstdint>

#include "base/run_end.h"

// A refused read or write (or positioning): a critical error gives its own
// message; otherwise a sharing or lock violation (extended error 20h, 21h)
// gives "Permission denied" and anything else "Path/File access error".
run_error error_of_refused_io();

// When the failed call raised a critical error, its message.
bool critical_error_message(run_error* message);

// Extended error 20h or 21h for the last failed call (never on DOS 2).
bool sharing_or_lock_violation();
