// The end-of-run close of all files.
#pragma once

// The normal end: PHONES.DAT, if open for writing, gets its last block
// written out and its new content put in place; every other file is closed.
// A failure on the way ends the run with the fatal-error report.
void close_all_files();

// The end after a fatal error: every open file is closed, and PHONES.DAT, if
// open for writing, keeps its old content wherever the platform allows.
// Reports nothing.
void abandon_all_files();
