/*
 * Checks that the phone file is read into the list, and written back from it, byte for byte. Each
 * test has its own temporary folder, whose name is stored in the string area and passed by id to
 * both the loading and the writing call. The reading tests go through one helper that resets the
 * list, writes the file, loads it and copies the entries out. The writing tests fill the list,
 * write it and close all files before they compare what is on the disk.
 */
#include "files/phone_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/open_files.h"
#include "phones/phone_list.h"
#include "run_capture.h"

namespace {

using lines = std::vector<std::string>;

const string_id addon_dir = named_string(run_string::addon_dir);

class PhoneFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/dovrik-phone-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The tests that do not call load() or reset() need an empty list and the folder's name
        // from here.
        reset();
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // Resetting the area discards its strings, so the list and the folder's name have to be set up
    // again after it, in this order.
    void reset() {
        area_reset();
        create_phone_list();
        std::string with_separator = dir_ + "/";
        ASSERT_TRUE(area_try_assign(addon_dir, reinterpret_cast<const uint8_t*>(with_separator.data()),
                                    static_cast<uint16_t>(with_separator.size())));
    }

    std::string path() const { return dir_ + "/phones.dat"; }

    void write_file(const std::string& bytes) const {
        std::ofstream(path(), std::ios::binary) << bytes;
    }

    std::string read_file() const {
        std::ifstream in(path(), std::ios::binary);
        // Stream buffer iterators read raw bytes, so blanks, NULs and line ends are not skipped.
        // The empty braces make the end iterator.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Loads a file with exactly these bytes into a fresh list and returns the entries. A run that
    // ends during the load fails the test and shows what was printed.
    lines load(const std::string& bytes) {
        reset();
        write_file(bytes);
        bool loaded = false;
        captured_run run = capture([&] { loaded = load_phone_file(addon_dir); });
        EXPECT_FALSE(run.ended) << run.output;
        EXPECT_TRUE(loaded);
        lines out;
        // Positions in the list start at 1.
        for (int16_t p = 1; p <= entry_count(); ++p) {
            bytes_view v = entry_at(p);
            out.emplace_back(reinterpret_cast<const char*>(v.data), v.length);
        }
        return out;
    }

    std::string dir_;
};

// Takes the length from the literal, so text after an embedded NUL is not lost as it would be with
// a plain C string.
std::string operator""_b(const char* text, size_t length) { return std::string(text, length); }

// A CR ends a line and swallows one LF after it, so a second LF starts the next entry. A CR right
// after a stored LF is data: 111, LF, 222, LF, CR, LF is one entry. A NUL is dropped, yet it parts
// the two, so in 111, LF, NUL, CR, LF the CR does end the line.
TEST_F(PhoneFile, LineRules) {
    struct row {
        const char* name;
        std::string bytes;
        lines expected;
    } table[] = {
        {"empty file", "", {}},
        {"1Ah first", "\x1A" "111\r\n", {}},
        {"CR LF", "111\r\n222\r\n", {"111", "222"}},
        {"no final line end", "111\r\n222", {"111", "222"}},
        {"empty line", "111\r\n\r\n", {"111", ""}},
        {"lone CRs", "111\r222\r", {"111", "222"}},
        {"LF only", "111\n222\n", {"111\n222\n"}},
        {"CR after stored LF", "111\n222\n\r\n", {"111\n222\n\r\n"}},
        {"LF after a line end", "111\r\n\n222\r\n", {"111", "\n222"}},
        {"NUL keeps CR from the LF", "111\n\0\r\n"_b, {"111\n"}},
        {"twelve NULs", std::string(12, '\0') + "\r\n", {""}},
        {"NUL inside", "555\0" "1234"_b, {"5551234"}},
        {"trailing NULs are data", "111\r\n\0\0"_b, {"111", ""}},
        {"1Ah ends the data", "111\r\n222\r\n\x1A" "333\r\n", {"111", "222"}},
        {"blanks and tabs stay", " \t1 \t\r\n", {" \t1 \t"}},
    };
    for (const row& r : table) EXPECT_EQ(load(r.bytes), r.expected) << r.name;
}

TEST_F(PhoneFile, LinesAcrossTheBufferBoundary) {
    // The interesting byte lands on the last byte of a 512-byte block, or on
    // the first of the next one.
    for (size_t at : {510u, 511u, 512u, 1023u, 1024u}) {
        // The head fills offsets 0 to at - 1, so the byte after it lies at offset `at`. With 511 a
        // CR is the last byte of the first block and its LF the first of the next, so the reader
        // has to remember the CR across the refill.
        std::string head(at, 'a');
        EXPECT_EQ(load(head + "\r\nb"), (lines{head, "b"})) << at;
        EXPECT_EQ(load(head + "\r" + "b"), (lines{head, "b"})) << at;
        EXPECT_EQ(load(head + "\n\rb"), (lines{head + "\n\rb"})) << at;
        EXPECT_EQ(load(head + "\x1A" + "b"), (lines{head})) << at;
        EXPECT_EQ(load(head + '\0' + "b\r\n"), (lines{head + "b"})) << at;
    }
}

TEST_F(PhoneFile, WritesEveryEntryWithCrLf) {
    // Entries longer than the buffer take the direct write for their
    // remainder; the bytes on the disk must not show it.
    for (size_t length : {0u, 12u, 510u, 511u, 512u, 1000u, 1024u, 1500u}) {
        std::string big(length, 'x');
        std::string expected;
        // The entries of a lone LF and of three NULs must come out unchanged, although loading
        // treats those bytes specially.
        lines content = {"555-000-0001", big, "\n", std::string(3, '\0'), big + "y"};
        for (const std::string& line : content) expected += line + "\r\n";
        reset();
        // With length 0 the new content is only 27 bytes, shorter than this text, so anything left
        // of the old file would show.
        write_file("old content that is longer than the new one, or not");
        captured_run run = capture([&] {
            for (const std::string& line : content) {
                // A failed assertion leaves only this lambda, and the checks after the capture
                // still run.
                ASSERT_TRUE(area_try_assign(named_string(run_string::line),
                                            reinterpret_cast<const uint8_t*>(line.data()),
                                            static_cast<uint16_t>(line.size())));
                append(named_string(run_string::line));
            }
            area_release(named_string(run_string::line));
            write_phone_file(addon_dir);
            // The file is closed before it is read back, so that nothing is still waiting in a
            // buffer.
            close_all_files();
        });
        EXPECT_FALSE(run.ended) << run.output;
        EXPECT_EQ(read_file(), expected) << length;
    }
}

TEST_F(PhoneFile, EmptyListLeavesAnEmptyFile) {
    // Gives the file a line that writing an empty list has to remove.
    write_file("111\r\n");
    captured_run run = capture([&] {
        write_phone_file(addon_dir);
        close_all_files();
    });
    EXPECT_FALSE(run.ended) << run.output;
    EXPECT_EQ(read_file(), "");
}

}  // namespace
