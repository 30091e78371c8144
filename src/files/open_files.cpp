/*
 * Closes the phone file, finished or abandoned, then the user file.
 */
#include "files/open_files.h"

#include "files/phone_file.h"
#include "files/user_file.h"

void close_all_files() {
    close_phone_file();
    close_user_file();
}

void abandon_all_files() {
    abandon_phone_file();
    close_user_file();
}
