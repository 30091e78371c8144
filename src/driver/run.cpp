/*
 * Drives a whole run, from the command words to the end of the process. Both entry points call
 * start_run, bring their input into the same words[1..max_words] form and pass it to run_on_words.
 * That stores the words in the string area, derives the level and the two directories from them,
 * then loads, merges, cleans and writes the phone list. The stages pass their data on through
 * shared state rather than return values, so their order matters.
 */
#include "driver/run.h"

#include "base/console.h"
#include "base/dos_services.h"
#include "base/run_end.h"
#include "driver/command_line.h"
#include "driver/number_reader.h"
#include "files/open_files.h"
#include "files/phone_file.h"
#include "files/user_file.h"
#include "phones/data_area.h"
#include "phones/phone_list.h"

namespace {

constexpr fault_site site_word = {0x0C20, 0x0010};
constexpr fault_site site_directory = {0x0C20, 0x0020};

// Any slot other than 1 or 2 gives word_3, so callers must keep to 1..max_words.
constexpr string_id word_slot(int16_t slot) {
    return named_string(slot == 1 ? run_string::word_1
                        : slot == 2 ? run_string::word_2
                                    : run_string::word_3);
}

void store_words(const command_word* words) {
    for (int16_t slot = 1; slot <= max_words; ++slot) {
        command_word w = words[slot];
        if (w.length == 0) continue;  // a fresh area's strings are empty
        // The length test comes before the cast, which would otherwise wrap: 65536 bytes would be
        // stored as 0.
        if (w.length > 0xFFFF ||
            !area_try_assign(word_slot(slot), w.text, static_cast<uint16_t>(w.length)))
            report_fatal_error(run_error::out_of_string_space, site_word);
    }
}

// The word with a backslash appended unless it already ends with one.
void form_directory(run_string directory, int16_t slot) {
    string_id dir = named_string(directory);
    string_id word = word_slot(slot);
    uint16_t length = area_length(word);
    bool ok = area_try_copy(dir, word, 0, length);
    // Reading data[length - 1] needs a word that is not empty; run_on_words ensures it by showing
    // the usage screen first. "C:\NODE1" gains a backslash, while "C:\" stays as it is.
    if (ok && area_view(dir).data[length - 1] != '\\') {
        const uint8_t backslash = '\\';
        ok = area_try_append(dir, &backslash, 1);
    }
    if (!ok) report_fatal_error(run_error::out_of_string_space, site_directory);
}

void print_current_file_name() {
    bytes_view name = area_view(named_string(run_string::current_file_name));
    print_text(name.data, name.length);
}

}  // namespace

void connect_run_end() {
    set_run_end_hooks({close_all_files, abandon_all_files, print_current_file_name});
}

namespace {

// The run from its words on: words[1..max_words], each empty when missing.
[[noreturn]] void run_on_words(const command_word* words) {
    store_words(words);
    bytes_view third = area_view(word_slot(3));
    // Runs before the check for missing paths, so a third word that is out of range ends in the
    // fatal-error report even when a path is empty. A missing third word reads as 0.
    int16_t min_security_level = round_to_int16(parse_number(third.data, third.length));
    if (area_length(word_slot(1)) == 0 || area_length(word_slot(2)) == 0) show_usage();
    form_directory(run_string::node1_dir, 1);
    form_directory(run_string::addon_dir, 2);

    print_line("Now loading PHONES.DAT");
    // The guard must be on before the open starts, so that a failure inside it gives the
    // not-available message instead of the fatal-error report.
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

// Must come before any word is stored: store_words skips empty words and counts on the reset area
// to hold empty strings for them. Connecting the hooks also resets the guard and report state.
void start_run() {
    area_reset();
    connect_run_end();
    dos::set_break_checking(false);
    init_console();
    create_phone_list();
}

}  // namespace

void run_dovrik(uint8_t* raw_tail, uint32_t length) {
    start_run();
    uint32_t tail_length = form_command_tail(raw_tail, length);
    word_span spans[max_words + 1] = {};
    int16_t found = parse_command_tail(raw_tail, tail_length, max_words, spans);
    command_word words[max_words + 1] = {};
    // Slots past found keep the null pointer and zero length from the initializer, which the later
    // steps treat as missing.
    for (int16_t slot = 1; slot <= found; ++slot) {
        words[slot] = command_word{raw_tail + spans[slot].start, spans[slot].length};
    }
    run_on_words(words);
}

void run_dovrik_arguments(command_argument* arguments, uint32_t count) {
    start_run();
    command_word words[max_words + 1] = {};
    // The returned count is not needed, since an argument not given already shows as length 0.
    form_argument_words(arguments, count, max_words, words);
    run_on_words(words);
}
