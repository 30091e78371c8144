// The command line: the command tail, its words and the usage screen.  The
// third word becomes the level through driver/number_reader.h.
#pragma once

#include <cstdint>

// A word inside the command tail: the offset of its first byte and its
// length.  A word found is never empty, so length 0 marks a missing word.
struct word_span {
    uint32_t start;
    uint32_t length;
};

// The words the program takes: node1_path, tess_path, security_level.
inline constexpr int16_t max_words = 3;

// Forms the command tail in place from the raw text DOS hands the program
// (the PSP tail):
// skips the leading blanks (20h only; a leading TAB stays), stops at the
// first CR or NUL, and upper-cases a to z, leaving every other byte as it
// is.  Returns the length of the tail, which starts at text[0].
uint32_t form_command_tail(uint8_t* text, uint32_t length);

// A word as the run takes it: its bytes and how many; length 0 is a
// missing or empty word.
struct command_word {
    const uint8_t* text;
    uint32_t length;
};

// One argument a host hands the program (Linux's argv, Windows' words after
// the program's name in WTF-8): its bytes, changed in place.
struct command_argument {
    uint8_t* text;
    uint32_t length;
};

// Forms a host's words: each argument is one word, blanks and TABs
// included, upper-cased a to z in place.  A CR or NUL in an argument ends
// the command line there, as it ends a DOS command tail: that argument is
// cut at it and the ones after it are not taken.  words has max + 1
// entries: words[1..max] are set (an argument not given, or not taken, is
// empty) and words[0] is not touched; arguments after number max are
// ignored.  Returns the number of arguments taken, 0 to max, empty ones
// included.
int16_t form_argument_words(command_argument* arguments, uint32_t count, int16_t max,
                            command_word* words);

// Splits the tail into words separated by runs of blanks and TABs; there is
// no quoting.  words has max + 1 entries: words[1..max] are set, the found
// ones in order and the rest empty; words[0] is not touched.  Whatever
// follows word number max is ignored.  Returns the number of words found,
// 0 to max.
int16_t parse_command_tail(const uint8_t* tail, uint32_t length, int16_t max,
                           word_span* words);

// Prints the usage screen and ends the run with exit code 0.
[[noreturn]] void show_usage();
