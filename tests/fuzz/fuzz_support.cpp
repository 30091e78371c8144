/*
 * Gives the fuzz targets their common ground: one-time process setup, a scratch directory with
 * whole-file helpers, readings of captured runs, and plain reference models of the phone list. The
 * models work on vectors of strings, so a target can compare their results with what list_entries
 * copies out of the real list. A failed check or helper ends in fail, which prints the reason and
 * aborts. The scratch path is shared state: scratch_dir creates it on first use, and it is removed
 * at normal exit or by fail.
 */
#include "fuzz_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "phones/phone_list.h"

namespace fuzz {

void prepare_process() {
    // The fuzzer's entry point calls this for every input, but the console is set up only once per
    // process.
    static bool done = false;
    if (done) return;
    done = true;
    set_test_console(false, false);
    init_console();
}

namespace {

// Empty until scratch_dir has made the directory, then its path with a closing slash, so callers
// append file names directly.
std::string scratch;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Only files of ours lie there: the inputs, the mwork directory and any
// fresh file a failed rewrite left.
void remove_scratch() {
    // FTW_DEPTH visits a directory after its contents, since remove needs it empty. FTW_PHYS keeps
    // the walk from following symbolic links out of the tree.
    if (nftw(scratch.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS) != 0)
        std::fprintf(stderr, "could not remove %s\n", scratch.c_str());
}

}  // namespace

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what.c_str());
    // abort skips the exit handlers.
    if (!scratch.empty()) remove_scratch();
    std::abort();
}

const std::string& scratch_dir() {
    if (!scratch.empty()) return scratch;
    struct stat status;
    const char* base = stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) &&
                               access("/dev/shm", W_OK) == 0
                           ? "/dev/shm"
                           : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    // mkdtemp overwrites the six X characters in place, so it needs a writable, named string.
    std::string pattern = std::string(base) + "/dovrik-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) fail("cannot make a scratch directory under " + std::string(base));
    scratch = pattern + "/";
    std::atexit(remove_scratch);
    return scratch;
}

void write_file(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from the count already put.
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) fail("cannot write " + path);
        done += static_cast<size_t>(put);
    }
    close(fd);
}

std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
    std::string bytes;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) fail("cannot read " + path);
        if (got == 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return bytes;
}

bool file_exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

void remove_file(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove " + path);
}

// The message stays empty unless the run ended with code 255 and the output has the report's form.
// "\r\nOverflow in line No line number in module ..." yields "Overflow".
ending ending_of(const captured_run& run) {
    ending e{run.ended, run.exit_code, ""};
    // The report: an empty line, then "MESSAGE in line No line number ...".
    const std::string lead = "\r\n";
    const size_t end = run.output.find(" in line No line number in module ");
    if (run.ended && run.exit_code == 255 && run.output.compare(0, lead.size(), lead) == 0 &&
        end != std::string::npos && end >= lead.size())
        e.message = run.output.substr(lead.size(), end - lead.size());
    return e;
}

void require_fatal(const ending& e, const char* message) {
    if (!e.ended) fail(std::string("expected the report for ") + message + ", but the run went on");
    if (e.exit_code != 255 || e.message != message)
        fail(std::string("expected the report for ") + message + ", got exit code " +
             std::to_string(e.exit_code) + " and \"" + e.message + "\"");
}

std::string text_of(bytes_view v) { return std::string(reinterpret_cast<const char*>(v.data), v.length); }

void assign(string_id id, const std::string& text) {
    if (!area_try_assign(id, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size())))
        fail("no room for a string the harness needs");
}

lines list_entries() {
    lines out;
    for (int16_t p = 1; p <= entry_count(); ++p) out.push_back(text_of(entry_at(p)));
    return out;
}

void leave_free(uint16_t left) {
    const uint16_t now = area_free();
    // With 1000 bytes free and left 100, the ballast is 898 long, costs 900 and leaves 100. With
    // 1001 free, length 899 costs 902 and leaves 99, one less than asked.
    if (now <= static_cast<uint32_t>(left) + 2u) return;
    // A string of length n costs n made even, plus 2.
    uint16_t length = static_cast<uint16_t>(now - left - 2u);
    if (!area_try_reserve(named_string(run_string::word_1), length)) fail("ballast does not fit");
}

// Bytes compare as unsigned, so 80h and above sort after ASCII. A proper prefix sorts first: "AB"
// comes before "ABC".
int compare(const std::string& a, const std::string& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        unsigned x = static_cast<unsigned char>(a[i]);
        unsigned y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool is_null(const std::string& s) {
    return s.empty() || s == std::string(12, ' ') || s == std::string(12, '\0');
}

// The scan passes equal entries, so in a sorted list a duplicate stands just before the stopping
// place. In an unsorted list, an equal entry beyond the first greater one goes unnoticed and the
// phone is inserted.
bool insert_before_first_greater(lines& list, const std::string& phone) {
    size_t at = 0;
    while (at < list.size() && compare(phone, list[at]) >= 0) ++at;
    if (at > 0 && list[at - 1] == phone) return false;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), phone);
    return true;
}

namespace {
lines without_equal_neighbours(const lines& list) {
    lines distinct;
    for (const std::string& s : list)
        if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
    return distinct;
}
}  // namespace

// Dropping nulls can bring equal entries together, hence the second pass: "A", "", "A" survives
// the first, becomes "A", "A", and ends as a single "A".
lines cleaned(const lines& list) {
    lines out;
    for (const std::string& s : without_equal_neighbours(list))
        if (!is_null(s)) out.push_back(s);
    return without_equal_neighbours(out);
}

// Appending grows the room as soon as the count reaches it, inserting only when the next entry
// finds it full. Ten appended entries give 20, ten inserted ones 10, and an eleventh insertion 20.
uint32_t room_after(uint32_t appended, uint32_t inserted) {
    uint32_t room = 10;
    uint32_t n = 0;
    for (uint32_t i = 0; i < appended; ++i)
        if (++n == room) room += 10;
    for (uint32_t i = 0; i < inserted; ++i) {
        if (n == room) room += 10;
        ++n;
    }
    return room;
}

}  // namespace fuzz
