/*
 * Turns the program's input into at most max words, by one of two routes. For a raw tail,
 * form_command_tail cleans and upper-cases the buffer first, and parse_command_tail then cuts the
 * result into offset and length spans. Host arguments arrive already split, so form_argument_words
 * does the upper-casing and the cut at a CR or NUL itself. Both routes number words from 1 and
 * leave a missing one with length 0.
 */
#include "driver/command_line.h"

#include "base/console.h"
#include "base/run_end.h"

namespace {

constexpr uint8_t tab = 0x09;
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t blank = 0x20;

uint8_t to_upper(uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - ('a' - 'A')) : c;
}

bool is_separator(uint8_t c) { return c == blank || c == tab; }

}  // namespace

// The write index never passes the read index, so shifting the text left within one buffer is
// harmless: two blanks, "ab" and a CR become "AB" at text[0], and 2 is returned.
uint32_t form_command_tail(uint8_t* text, uint32_t length) {
    uint32_t from = 0;
    while (from < length && text[from] == blank) ++from;
    uint32_t to = 0;
    for (; from < length && text[from] != carriage_return && text[from] != 0; ++from) {
        text[to++] = to_upper(text[from]);
    }
    return to;
}

int16_t form_argument_words(command_argument* arguments, uint32_t count, int16_t max,
                            command_word* words) {
    for (int16_t slot = 1; slot <= max; ++slot) words[slot] = command_word{nullptr, 0};
    int16_t taken = 0;
    for (uint32_t i = 0; i < count && taken < max; ++i) {
        command_argument a = arguments[i];
        uint32_t length = 0;
        bool line_ends = false;
        for (; length < a.length; ++length) {
            if (a.text[length] == carriage_return || a.text[length] == 0) {
                line_ends = true;
                break;
            }
            a.text[length] = to_upper(a.text[length]);
        }
        // Counted even when the cut left nothing, so a later argument never moves into an earlier
        // slot.
        ++taken;
        words[taken] = command_word{a.text, length};
        if (line_ends) break;
    }
    return taken;
}

int16_t parse_command_tail(const uint8_t* tail, uint32_t length, int16_t max,
                           word_span* words) {
    for (int16_t slot = 1; slot <= max; ++slot) words[slot] = word_span{0, 0};
    int16_t count = 0;
    bool in_word = false;
    for (uint32_t at = 0; at < length; ++at) {
        if (is_separator(tail[at])) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            // Tested before count grows, so a word beyond max cannot write past words[max]: with
            // max 3, "A B C D" stops at D and returns 3.
            if (count >= max) break;
            ++count;
            in_word = true;
            words[count].start = at;
        }
        // Lengths grow from the 0 set above, one per byte, so the last word needs no separator
        // after it.
        ++words[count].length;
    }
    return count;
}

// Callers rely on this not returning: run_on_words goes straight on to code that needs both path
// words.
void show_usage() {
    print_line("");
    print_text("Dovrik.EXE  version ");
    print_line("1.0");
    print_line("(c) 2026 The Dovrik developers.  Distributed without warranty.");
    print_line("");
    print_line("");
    print_line("Usage:");
    print_line("");
    print_line("Dovrik node1_path tess_path security_level");
    print_line("");
    print_line("     node1_path is the complete path to your node 1 sub-directory.");
    print_line("");
    print_line("     tess_path is the complete path to the Tessaly sub-directory.");
    print_line("");
    print_line("     security_level is the minimum security level to add to PHONES.DAT");
    print_line("");
    end_run(exit_normal);
}
