/*
 * Checks the two ways the program's words are formed, and the usage screen. A raw command tail is
 * first trimmed and upper-cased in its own buffer by form_command_tail and then split by
 * parse_command_tail, while form_argument_words takes arguments that are already separate and must
 * not split them again. Both fill an array whose first word is in slot 1, so the tests put stale
 * values around the slots in use to see that nothing else is written. The usage test runs under
 * capture(), because show_usage ends the run.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run_capture.h"
#include "test_text.h"

using namespace std::string_literals;

namespace {

TEST(CommandLineTail, IsFormedInPlace) {
    struct tail_case {
        std::string raw;
        std::string tail;
    };
    // The first CR or NUL ends the tail, and it may come right after the skipped blanks, which
    // leaves nothing. The literals with a NUL inside need the s suffix, or the string would stop
    // there. The characters just outside a to z and A to Z, and bytes from 80h up, show that only
    // the 26 small letters change.
    const tail_case cases[] = {
        {"", ""},
        {"   ", ""},
        {"\r", ""},
        {"  c:\\bbs\\node1 c:\\bbs\\addon 20\r", "C:\\BBS\\NODE1 C:\\BBS\\ADDON 20"},
        {"a b  ", "A B  "},                      // trailing blanks stay
        {"\ta", "\tA"},                          // only blanks are skipped
        {" \t a", "\t A"},
        {"ab\rcd\r", "AB"},
        {"ab\0cd"s, "AB"},
        {"  \0ab"s, ""},
        {"`az{@AZ[", "`AZ{@AZ["},                // only a to z change
        {"\xE4\xE0\xFF\x80x", "\xE4\xE0\xFF\x80X"},
        {"&h64 1e2 \"q\"", "&H64 1E2 \"Q\""},
    };
    for (const tail_case& c : cases) {
        SCOPED_TRACE(visible(c.raw));
        std::string buffer = c.raw + "\r";  // only the given length may be read
        uint32_t length = form_command_tail(reinterpret_cast<uint8_t*>(buffer.data()),
                                            static_cast<uint32_t>(c.raw.size()));
        // The tail must start at the front of the buffer even when blanks were skipped: the 4
        // bytes of " \t a" become the 3 bytes "\t A" at offset 0.
        EXPECT_EQ(buffer.substr(0, length), c.tail);
    }
}

TEST(CommandLineWords, SplitAtBlanksAndTabs) {
    struct split_case {
        std::string tail;
        int16_t max;
        std::vector<std::string> words;
    };
    // These tails count as already formed, so a CR is an ordinary byte of a word here and does not
    // end the line. Quotes do not group: "A B" in quotes gives two words, each with one quote
    // mark. Words past max are ignored and not counted.
    const split_case cases[] = {
        {"", 3, {}},
        {"   \t ", 3, {}},
        {"C:\\BBS\\NODE1", 3, {"C:\\BBS\\NODE1"}},
        {"C:\\BBS\\NODE1 C:\\BBS\\ADDON", 3, {"C:\\BBS\\NODE1", "C:\\BBS\\ADDON"}},
        {"C:\\BBS\\NODE1\tC:\\BBS\\ADDON\t20", 3, {"C:\\BBS\\NODE1", "C:\\BBS\\ADDON", "20"}},
        {"A     B  \t  20", 3, {"A", "B", "20"}},
        {"\t \tA B 20 \t ", 3, {"A", "B", "20"}},
        {"A B 20 EXTRA WORDS", 3, {"A", "B", "20"}},
        {"A B 20 \t", 3, {"A", "B", "20"}},
        {"A B \"20\"", 3, {"A", "B", "\"20\""}},
        {"\"A B\" C", 3, {"\"A", "B\"", "C"}},
        {"A B 2\n0\r\xA0\xFF", 3, {"A", "B", "2\n0\r\xA0\xFF"}},  // only blank and TAB separate
        {"A B C", 1, {"A"}},
        {"A B C", 0, {}},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(visible(c.tail) + " max " + std::to_string(c.max));
        const word_span stale{77, 77};
        // Slot 0 and slot max + 1 must stay stale, while slots from count + 1 to max must be
        // cleared. With max 1, slot 1 is filled and slot 2 is the guard.
        word_span words[max_words + 2] = {stale, stale, stale, stale, stale};
        int16_t count = parse_command_tail(bytes(c.tail), static_cast<uint32_t>(c.tail.size()),
                                           c.max, words);
        ASSERT_EQ(count, static_cast<int16_t>(c.words.size()));
        for (int16_t slot = 1; slot <= c.max; ++slot) {
            const word_span& w = words[slot];
            if (slot <= count) {
                // Stops the case before substr, which throws when the start lies past the end of
                // the tail.
                ASSERT_LE(w.start + w.length, c.tail.size());
                EXPECT_EQ(c.tail.substr(w.start, w.length), c.words[static_cast<size_t>(slot - 1)]);
            } else {
                EXPECT_EQ(w.length, 0u) << "slot " << slot;
            }
        }
        EXPECT_EQ(words[0].start, stale.start);
        EXPECT_EQ(words[c.max + 1].length, stale.length);
    }
}

TEST(CommandLineArguments, EachIsOneWord) {
    struct arguments_case {
        std::vector<std::string> arguments;
        int16_t max;
        std::vector<std::string> words;
    };
    // The end of the line is looked for across the arguments: in "a", "b\rc", "20" the second word
    // is cut to "B" and "20" is not counted. An argument that starts with the CR still counts, as
    // an empty word. The literal with the NUL is written in two pieces, since \0 followed by the
    // digit 0 would be read as one octal escape.
    const arguments_case cases[] = {
        {{}, 3, {}},
        {{"/srv/my bbs/node1", "/srv/my bbs/tess", "20"}, 3, {"/SRV/MY BBS/NODE1", "/SRV/MY BBS/TESS", "20"}},
        {{"a\tb", " c ", "2 0"}, 3, {"A\tB", " C ", "2 0"}},   // blanks and TABs stay
        {{"", "tess", "20"}, 3, {"", "TESS", "20"}},           // an empty one keeps its place
        {{"a", "", ""}, 3, {"A", "", ""}},
        {{"a", "b", "20", "x", "\r"}, 3, {"A", "B", "20"}},    // after the third: ignored
        {{"a", "b\rc", "20"}, 3, {"A", "B"}},                  // a CR ends the line
        {{"a\r", "b", "20"}, 3, {"A"}},
        {{"\rA", "b"}, 3, {""}},
        {{"a", "b", "2\0"s "0", "x"}, 3, {"A", "B", "2"}},      // so does a NUL
        {{"a", "b", "\0"s}, 3, {"A", "B", ""}},
        {{"a", "b", "20\r"}, 3, {"A", "B", "20"}},
        {{"`az{", "\xE4\xFF\x80x", "&hff"}, 3, {"`AZ{", "\xE4\xFF\x80X", "&HFF"}},
        {{"a", "b", "c"}, 1, {"A"}},
        {{"a", "b", "c"}, 0, {}},
    };
    for (const arguments_case& c : cases) {
        std::string trace;
        for (const std::string& a : c.arguments) trace += visible(a) + " ";
        SCOPED_TRACE(trace + "max " + std::to_string(c.max));
        // The function takes writable pointers and the cases are const, so it works on a copy. The
        // copy is not resized once the pointers are taken, which keeps them valid until the words
        // are compared.
        std::vector<std::string> texts = c.arguments;
        std::vector<command_argument> arguments;
        for (std::string& t : texts) {
            arguments.push_back({reinterpret_cast<uint8_t*>(t.data()), static_cast<uint32_t>(t.size())});
        }
        const uint8_t stale_byte = 0;
        const command_word stale{&stale_byte, 77};
        command_word words[max_words + 2] = {stale, stale, stale, stale, stale};
        int16_t count = form_argument_words(arguments.data(), static_cast<uint32_t>(arguments.size()),
                                            c.max, words);
        // The count is what tells an empty argument that keeps its place from a slot that was not
        // filled, as both read as "" below.
        ASSERT_EQ(count, static_cast<int16_t>(c.words.size()));
        for (int16_t slot = 1; slot <= c.max; ++slot) {
            const command_word& w = words[slot];
            // The pointer of an empty word is not used, so the test asks nothing of it.
            const std::string got = w.length == 0 ? "" : std::string(reinterpret_cast<const char*>(w.text), w.length);
            EXPECT_EQ(got, slot <= count ? c.words[static_cast<size_t>(slot - 1)] : "") << "slot " << slot;
        }
        EXPECT_EQ(words[0].length, stale.length);
        EXPECT_EQ(words[c.max + 1].length, stale.length);
    }
}

TEST(CommandLineUsage, ScreenThenNormalEnd) {
    captured_run run = capture([] { show_usage(); });
    // Were show_usage to return, ended would be false and the exit code would stay at -1.
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output,
              "\r\n"
              "Dovrik.EXE  version 1.0\r\n"
              "(c) 2026 The Dovrik developers.  Distributed without warranty.\r\n"
              "\r\n"
              "\r\n"
              "Usage:\r\n"
              "\r\n"
              "Dovrik node1_path tess_path security_level\r\n"
              "\r\n"
              "     node1_path is the complete path to your node 1 sub-directory.\r\n"
              "\r\n"
              "     tess_path is the complete path to the Tessaly sub-directory.\r\n"
              "\r\n"
              "     security_level is the minimum security level to add to PHONES.DAT\r\n"
              "\r\n");
}

}  // namespace
