#include "driver/run.h"

#include "driver/command_line.h"
#include "driver/console.h"
#include "driver/run_end.h"
#include "files/open_files.h"
#include "files/phone_file.h"
#include "files/user_file.h"
#include "phones/data_area.h"
#include "phones/phone_list.h"
#include "platform/dos_services.h"

namespace {

// The eight characters of the module name in the fatal-error report.
constexpr char module_name[] = "DOVRIK  ";
// The pause before the keyboard is emptied, in iterations of a delay loop.
constexpr int32_t pause_outer = 200;
constexpr int32_t pause_inner = 1000;

constexpr fault_site site_word = {0x0C20, 0x0010};
constexpr fault_site site_directory = {0x0C20, 0x0020};

bool guard_on;
bool saved_break_checking;
bool reporting;

constexpr string_id word_slot(int16_t slot) {
    return named_string(slot == 1 ? run_string::word_1
                        : slot == 2 ? run_string::word_2
                                    : run_string::word_3);
}

void store_words(const uint8_t* tail, uint32_t length) {
    word_span words[max_words + 1] = {};
    int16_t found = parse_command_tail(tail, length, max_words, words);
    for (int16_t slot = 1; slot <= found; ++slot) {
        word_span w = words[slot];
        if (w.length > 0xFFFF ||
            !area_try_assign(word_slot(slot), tail + w.start, static_cast<uint16_t>(w.length)))
            report_fatal_error(run_error::out_of_string_space, site_word);
    }
}

// The word with a backslash appended unless it already ends with one.
void form_directory(run_string directory, int16_t slot) {
    string_id dir = named_string(directory);
    string_id word = word_slot(slot);
    uint16_t length = area_length(word);
    bool ok = area_try_copy(dir, word, 0, length);
    if (ok && area_view(dir).data[length - 1] != '\\') {
        const uint8_t backslash = '\\';
        ok = area_try_append(dir, &backslash, 1);
    }
    if (!ok) report_fatal_error(run_error::out_of_string_space, site_directory);
}

void put_report_text(const char* text) {
    for (; *text != '\0'; ++text) dos::direct_console_output(static_cast<uint8_t>(*text));
}

void put_hex4(uint16_t value) {
    constexpr char digits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4)
        dos::direct_console_output(static_cast<uint8_t>(digits[(value >> shift) & 0xF]));
}

void pause_briefly() {
    for (int32_t i = 0; i < pause_outer; ++i) {
        volatile int32_t j = 0;
        while (j < pause_inner) j = j + 1;
    }
}

[[noreturn]] void finish(uint8_t exit_code) {
    reporting = false;
    dos::set_break_checking(saved_break_checking);
    dos::terminate(exit_code);
}

}  // namespace

const char* run_error_text(run_error error) {
    switch (error) {
        case run_error::overflow: return "Overflow";
        case run_error::type_mismatch: return "Type mismatch";
        case run_error::out_of_memory: return "Out of memory";
        case run_error::out_of_string_space: return "Out of string space";
        case run_error::bad_record_number: return "Bad record number";
        case run_error::path_not_found: return "Path not found";
        case run_error::too_many_files: return "Too many files";
        case run_error::file_not_found: return "File not found";
        case run_error::permission_denied: return "Permission denied";
        case run_error::path_file_access_error: return "Path/File access error";
        case run_error::disk_full: return "Disk full";
        case run_error::device_unavailable: return "Device unavailable";
        case run_error::device_fault: return "Device fault";
        case run_error::disk_not_ready: return "Disk not ready";
        case run_error::disk_media_error: return "Disk-media error";
        case run_error::device_io_error: return "Device I/O error";
    }
    return "Device I/O error";
}

void set_not_available_guard(bool on) { guard_on = on; }

void end_run(uint8_t exit_code) {
    close_all_files();
    finish(exit_code);
}

void report_not_available() {
    guard_on = false;
    bytes_view name = area_view(named_string(run_string::current_file_name));
    print_text(name.data, name.length);
    print_line(" is not available.  Returning to system.");
    end_run(exit_normal);
}

void report_fatal_error(run_error error, fault_site site) {
    if (guard_on) report_not_available();
    // A failure while closing the files of a report must not report again.
    if (reporting) finish(exit_fatal_error);
    reporting = true;

    put_report_text("\r\n");
    put_report_text(run_error_text(error));
    put_report_text(" in ");
    put_report_text("line ");
    put_report_text("No line number in ");
    put_report_text("module ");
    put_report_text(module_name);
    put_report_text(" at address ");
    put_hex4(site.segment);
    put_report_text(":");
    put_hex4(site.offset);
    put_report_text("\r\n");

    abandon_all_files();

    if (!stdin_redirected() && !stdout_redirected()) {
        put_report_text("\r\n");
        put_report_text("Hit any key to return to system");
        pause_briefly();
        dos::flush_keyboard(0x07);
        dos::flush_keyboard(0x00);
        put_report_text("\r\n");
    }
    finish(exit_fatal_error);
}

void run_dovrik(uint8_t* raw_tail, uint32_t length) {
    area_reset();
    guard_on = false;
    reporting = false;
    saved_break_checking = dos::get_break_checking();
    dos::set_break_checking(false);
    init_console();

    create_phone_list();
    uint32_t tail_length = form_command_tail(raw_tail, length);
    store_words(raw_tail, tail_length);
    bytes_view third = area_view(word_slot(3));
    int16_t min_security_level = round_to_int16(parse_number(third.data, third.length));
    if (area_length(word_slot(1)) == 0 || area_length(word_slot(2)) == 0) show_usage();
    form_directory(run_string::node1_dir, 1);
    form_directory(run_string::addon_dir, 2);

    print_line("Now loading PHONES.DAT");
    set_not_available_guard(true);
    if (!load_phone_file(named_string(run_string::addon_dir))) report_not_available();
    set_not_available_guard(true);
    if (!open_user_file(named_string(run_string::node1_dir))) report_not_available();
    print_line("Now loading phones from USERS.DAT");
    merge_user_phones(min_security_level);
    print_line("Now removing duplicate phone numbers");
    remove_duplicates();
    print_line("Now removing null values");
    remove_null_values();
    print_line("Now writing out new PHONES.DAT");
    write_phone_file(named_string(run_string::addon_dir));
    end_run(exit_normal);
}
