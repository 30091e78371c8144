/*
 * Runs the DOS-style file calls against real files and checks three things: the returned value or
 * error, the kept extended error, and what is left on disk. The fixture makes a scratch folder the
 * current directory, so DOS names and the host paths used by the helpers meet in the same place.
 * Handles and the last error are shared by the whole process, which is why teardown frees handles
 * 5 to 19. A replacement runs in a fixed order: open for writing, begin_replace, writes on the
 * handle it returns, then close_file to commit or discard_replace to drop it.
 */
#include "base/dos_services.h"
#include "platform/posix/dos_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The access part of an open mode. Tests add sharing bits on top: 0x42 is 0x40 plus read-write,
// and is judged by its access part like plain 0x02.
constexpr uint8_t mode_read = 0x00;
constexpr uint8_t mode_write = 0x01;
constexpr uint8_t mode_read_write = 0x02;

// The length travels with the pointer, so the view needs no terminating null. It is narrowed to 16
// bits, so a name must stay under 65536 bytes.
dos::result open_name(std::string_view name, uint8_t mode) {
    return dos::open_file(name.data(), static_cast<uint16_t>(name.size()), mode);
}

// Unlike an open for writing, this fails with error_file_exists when the name is taken, whatever
// stands there: file, folder, FIFO or link.
dos::result create_new_name(std::string_view name) {
    return dos::create_new_file(name.data(), static_cast<uint16_t>(name.size()), 0);
}

// An empty text would become a zero-byte write, which sets the file's size instead of adding
// nothing. Tests that want that call write_file directly to make it visible.
dos::result write_text(uint16_t handle, std::string_view text) {
    return dos::write_file(handle, text.data(), static_cast<uint16_t>(text.size()));
}

// The buffer starts at the full count and is cut to the number of bytes read, so a short read
// gives a shorter string and the end of the file gives "". A failed read is reported but does not
// stop the test.
std::string read_text(uint16_t handle, uint16_t count) {
    std::string buffer(count, '\0');
    const dos::result got = dos::read_file(handle, buffer.data(), count);
    EXPECT_TRUE(got.ok());
    buffer.resize(got.value);
    return buffer;
}

// The stream is a temporary, closed at the end of the statement, so the bytes can be read by other
// calls on return. An existing file is cut and rewritten in place, keeping its mode. Binary mode
// leaves "\r\n" alone.
void put(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file also gives "", so a check for existence needs listing or fs::exists instead.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names starting with a dot are included, which lets tests see a replacement's fresh file. The set
// makes comparisons independent of directory order.
std::set<std::string> listing(const fs::path& directory) {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(directory)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// Uses lstat, so a link is described itself rather than its target. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// Gives each test an empty folder of its own as the current directory. Since the current directory
// and the handle table belong to the process, these tests cannot run in parallel threads.
class DosFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dovrik-files-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX inside the string, so afterwards the pattern holds the
        // real folder name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        // Saved before the change of folder, because teardown needs somewhere to return to.
        previous = fs::current_path();
        fs::current_path(scratch);
    }
    void TearDown() override {
        // A failed expectation may leave handles open; later tests count on
        // the lowest free one.
        for (uint16_t h = 5; h < 20; ++h) dos::discard_replace(h);
        dos::take_critical_error();
        // Step out first, or the process would be left in a deleted folder and the next SetUp
        // could not read its current path.
        fs::current_path(previous);
        fs::remove_all(scratch);
    }

    // Opens PHONES.DAT for writing and starts its replacement, as the core's
    // rewrite does.
    uint16_t begin_rewrite() {
        // These checks use EXPECT because ASSERT returns without a value and so cannot stand in a
        // function that returns a handle.
        const dos::result opened = open_name("PHONES.DAT", mode_write);
        EXPECT_TRUE(opened.ok()) << opened.error;
        // Zero gives no final size in advance. From here on callers write to and close the
        // returned handle, not the opened one.
        const dos::result replacing = dos::begin_replace(static_cast<uint16_t>(opened.value), 0);
        EXPECT_TRUE(replacing.ok()) << replacing.error;
        return static_cast<uint16_t>(replacing.value);
    }

    fs::path scratch;
    fs::path previous;
};

// Walks a table of names and modes that must fail, then proves that none of the failures touched
// the folder.
TEST_F(DosFiles, RefusalsGiveDosErrors) {
    put("plain.txt", "plain");
    put("ro.txt", "kept");
    fs::permissions("ro.txt", fs::perms(0444));
    fs::create_directory("adir");
    // A plain open of a FIFO waits for a partner at the other end, so the FIFO rows also prove
    // that the refusal comes without waiting.
    ASSERT_EQ(mkfifo("fifo", 0666), 0);

    // The create flag chooses between create_new_name and open_name; the mode is unused when
    // creating.
    struct row {
        bool create;
        std::string name;
        uint8_t mode;
        uint16_t error;
    };
    // A missing last part gives error_file_not_found, while a missing folder, a file used as a
    // folder or a drive prefix gives error_path_not_found. So "missing.txt" and "nodir\\x.txt"
    // differ although neither exists. Access bits are checked below any sharing bits: 0x47 is
    // refused like 0x03.
    const row rows[] = {
        {false, "missing.txt", mode_read, dos::error_file_not_found},
        {false, "nodir\\x.txt", mode_read, dos::error_path_not_found},
        {false, "nodir\\sub\\x.txt", mode_read, dos::error_path_not_found},
        {false, "plain.txt\\x.txt", mode_read, dos::error_path_not_found},
        {false, "C:\\plain.txt", mode_read, dos::error_path_not_found},
        {false, "", mode_read, dos::error_file_not_found},
        {false, "ADIR", mode_read, dos::error_access_denied},
        {false, "adir", mode_read_write, dos::error_access_denied},
        {false, "adir\\", mode_read, dos::error_access_denied},
        {false, "fifo", mode_read, dos::error_access_denied},
        {false, "fifo", mode_write, dos::error_access_denied},
        // The read-only attribute binds every user, root included.
        {false, "RO.TXT", mode_write, dos::error_access_denied},
        {false, "ro.txt", mode_read_write, dos::error_access_denied},
        {false, "ro.txt", 0x41, dos::error_access_denied},
        {false, "ro.txt", 0x42, dos::error_access_denied},
        {false, "plain.txt", 0x03, dos::error_invalid_access},
        {false, "plain.txt", 0x47, dos::error_invalid_access},
        {true, "nodir\\new.txt", 0, dos::error_path_not_found},
        {true, "adir", 0, dos::error_file_exists},
        {true, "fifo", 0, dos::error_file_exists},
        {true, "C:new.txt", 0, dos::error_path_not_found},
    };
    // The same code must come back twice, in the result and from extended_error, and the value
    // must be zero so a caller cannot take it for a handle.
    for (const row& r : rows) {
        const dos::result got = r.create ? create_new_name(r.name) : open_name(r.name, r.mode);
        EXPECT_EQ(got.error, r.error) << r.name << " mode " << int(r.mode);
        EXPECT_EQ(got.value, 0u) << r.name;
        EXPECT_EQ(dos::extended_error(), r.error) << r.name;
    }
    EXPECT_EQ(contents("ro.txt"), "kept");
    // The exact listing shows that a refused create left no new.txt behind, in any folder it could
    // have reached here.
    EXPECT_EQ(listing("."), (std::set<std::string>{"adir", "fifo", "plain.txt", "ro.txt"}));
    EXPECT_TRUE(fs::is_empty("adir"));
}

TEST_F(DosFiles, OpensWhateverTheCaseAndSharingBits) {
    put("plain.txt", "plain");
    put("ro.txt", "kept");
    fs::permissions("ro.txt", fs::perms(0444));
    // 0x12 is 0x10 plus read-write, and RO.TXT opens with 0x40 because that still asks only for
    // reading.
    const std::pair<std::string, uint8_t> opens[] = {
        {"plain.txt", 0x00}, {"PLAIN.TXT", 0x01}, {"Plain.Txt", 0x02}, {"plain.txt", 0x40},
        {"plain.txt", 0x41}, {"plain.txt", 0x42}, {"plain.txt", 0x12}, {"RO.TXT", 0x40},
    };
    for (const auto& [name, mode] : opens) {
        const dos::result got = open_name(name, mode);
        // Stops on failure, since the value would not be a handle to close.
        ASSERT_TRUE(got.ok()) << name << " mode " << int(mode) << " error " << got.error;
        EXPECT_TRUE(dos::close_file(static_cast<uint16_t>(got.value)).ok());
    }
}

TEST_F(DosFiles, ExtendedErrorIsStaleAfterSuccess) {
    put("plain.txt", "plain");
    EXPECT_EQ(open_name("missing.txt", mode_read).error, dos::error_file_not_found);
    const dos::result opened = open_name("plain.txt", mode_read);
    ASSERT_TRUE(opened.ok());
    // Success does not clear the kept error. It stays until another failure replaces it, so
    // callers must look at the result first.
    EXPECT_EQ(dos::extended_error(), dos::error_file_not_found);
    EXPECT_TRUE(dos::close_file(static_cast<uint16_t>(opened.value)).ok());
    EXPECT_EQ(dos::extended_error(), dos::error_file_not_found);
    // The handle is already free, so the second close fails and becomes the new kept error.
    EXPECT_EQ(dos::close_file(static_cast<uint16_t>(opened.value)).error, dos::error_invalid_handle);
    EXPECT_EQ(dos::extended_error(), dos::error_invalid_handle);
}

TEST_F(DosFiles, HandlesRunFromFiveToNineteen) {
    put("plain.txt", "plain");
    // Fifteen handles, given out lowest first. The exact numbers hold only if no earlier test left
    // one open.
    for (uint32_t expected = 5; expected < 20; ++expected) {
        const dos::result got = open_name("plain.txt", mode_read);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value, expected);
    }
    EXPECT_EQ(open_name("plain.txt", mode_read).error, dos::error_too_many_open_files);
    EXPECT_EQ(dos::extended_error(), dos::error_too_many_open_files);
    EXPECT_EQ(create_new_name("new.txt").error, dos::error_too_many_open_files);
    // The table must be found full before the file is made, or a failed create would leave an
    // empty file with no handle to it.
    EXPECT_FALSE(fs::exists("new.txt"));

    // A hole in the middle is filled before anything else: with 5 to 19 taken and 9 closed, the
    // next open gets 9.
    ASSERT_TRUE(dos::close_file(9).ok());
    EXPECT_EQ(open_name("plain.txt", mode_read).value, 9u);
    for (uint16_t h = 5; h < 20; ++h) EXPECT_TRUE(dos::close_file(h).ok()) << h;
    EXPECT_EQ(open_name("plain.txt", mode_read).value, 5u);
}

TEST_F(DosFiles, HandlesNotOpenAreInvalid) {
    char byte = 0;
    // 3 and 4 lie below the first file handle, 5 and 19 are the ends of the range but not open
    // here, and 20 and 0xFFFF lie beyond the table.
    for (uint16_t handle : {3, 4, 5, 19, 20, 0xFFFF}) {
        EXPECT_EQ(dos::close_file(handle).error, dos::error_invalid_handle) << handle;
        EXPECT_EQ(dos::read_file(handle, &byte, 1).error, dos::error_invalid_handle) << handle;
        EXPECT_EQ(dos::write_file(handle, &byte, 1).error, dos::error_invalid_handle) << handle;
        EXPECT_EQ(dos::seek_file(handle, 0, dos::seek_from_start).error, dos::error_invalid_handle);
        EXPECT_EQ(dos::begin_replace(handle, 0).error, dos::error_invalid_handle) << handle;
    }
}

TEST_F(DosFiles, ReadWriteAndSeek) {
    const dos::result created = create_new_name("Data.Bin");
    ASSERT_TRUE(created.ok());
    const auto h = static_cast<uint16_t>(created.value);
    EXPECT_TRUE(fs::exists(scratch / "Data.Bin"));  // named as the program spelled it

    EXPECT_EQ(write_text(h, "0123456789").value, 10u);
    EXPECT_EQ(dos::seek_file(h, 0, dos::seek_from_start).value, 0u);
    EXPECT_EQ(read_text(h, 4), "0123");
    EXPECT_EQ(dos::seek_file(h, 7, dos::seek_from_start).value, 7u);
    // Only three of the ten bytes asked for remain after position 7. A short count is a success,
    // and so is the zero count that follows.
    EXPECT_EQ(read_text(h, 10), "789");
    EXPECT_EQ(read_text(h, 10), "");
    // The core moves only from the start: the other methods are refused,
    // the pointer left where it was.
    for (uint8_t method : {1, 2, 3}) EXPECT_EQ(dos::seek_file(h, 0, method).error, 0x01) << int(method);
    EXPECT_EQ(read_text(h, 10), "");

    // Past the end is a position like any other; a write there fills the
    // gap with zeros.
    EXPECT_EQ(dos::seek_file(h, 14, dos::seek_from_start).value, 14u);
    EXPECT_EQ(read_text(h, 10), "");
    EXPECT_EQ(write_text(h, "x").value, 1u);
    EXPECT_TRUE(dos::close_file(h).ok());
    // Ten digits, four filled zeros and the x make 15 bytes. The length is given because the text
    // would otherwise end at its first null.
    EXPECT_EQ(contents("Data.Bin"), std::string("0123456789\0\0\0\0x", 15));
}

// Block reads go on from the file pointer as 3Fh does, come up short at
// the end, and are refused past the buffer or on a handle without read
// access.
TEST_F(DosFiles, BlockReadsFollowTheFilePointer) {
    // The buffer size is left to the platform. The test needs room for 512 bytes, and a multiple
    // of 256 also keeps size + 1 below within 16 bits.
    const uint16_t size = dos::block_buffer_size();
    ASSERT_GE(size, 512);
    ASSERT_EQ(size % 256, 0);
    std::string content;
    // Running numbers make a block from the wrong offset show up. The length leaves a last part
    // that fits one buffer: with a size of 512 the content is 1258 bytes, and 487 remain after
    // position 771.
    for (int i = 0; content.size() < size / 2u + 1000u; ++i) content += std::to_string(i) + ",";
    put("users.dat", content);
    const dos::result opened = open_name("USERS.DAT", mode_read_write);
    ASSERT_TRUE(opened.ok());
    const auto h = static_cast<uint16_t>(opened.value);
    // Copies out of the one shared block buffer, so it has to be called before the next read_block
    // replaces what is there.
    auto block = [](uint16_t offset, uint16_t count) {
        std::string bytes(count, '\0');
        dos::copy_from_block(offset, bytes.data(), count);
        return bytes;
    };

    EXPECT_EQ(dos::seek_file(h, 256, dos::seek_from_start).value, 256u);
    EXPECT_EQ(dos::read_block(h, 512).value, 512u);
    EXPECT_EQ(block(0, 512), content.substr(256, 512));
    // Offsets count from the start of the block, not the file: 300 in a block read at 256 is file
    // position 556.
    EXPECT_EQ(block(300, 5), content.substr(556, 5));
    // An ordinary read carries on at 768, where the block read stopped, and moves the shared
    // pointer to 771 for the next block.
    EXPECT_EQ(read_text(h, 3), content.substr(768, 3));
    EXPECT_EQ(dos::read_block(h, size).value, content.size() - 771);
    EXPECT_EQ(block(0, 256), content.substr(771, 256));
    EXPECT_EQ(dos::read_block(h, size).value, 0u);
    EXPECT_EQ(dos::read_block(h, static_cast<uint16_t>(size + 1)).error, 0x01);
    EXPECT_TRUE(dos::close_file(h).ok());

    // A second, write-only handle is needed, as the first could read as well.
    const dos::result writing = open_name("USERS.DAT", mode_write);
    ASSERT_TRUE(writing.ok());
    EXPECT_EQ(dos::read_block(static_cast<uint16_t>(writing.value), 256).error, dos::error_access_denied);
    EXPECT_TRUE(dos::close_file(static_cast<uint16_t>(writing.value)).ok());
}

TEST_F(DosFiles, ZeroByteWriteCutsAtThePosition) {
    struct row {
        std::size_t size;
        int32_t position;
        std::size_t cut_size;
    };
    // The position becomes the size in both directions: 10 bytes at 4 are cut to 4, while 4 bytes
    // at 8 grow to 8. At the exact end nothing changes.
    for (const row& r : {row{10, 4, 4}, row{10, 0, 0}, row{10, 10, 10}, row{4, 8, 8}}) {
        put("f.dat", std::string(r.size, 'a'));
        const dos::result opened = open_name("F.DAT", mode_write);
        ASSERT_TRUE(opened.ok());
        const auto h = static_cast<uint16_t>(opened.value);
        dos::seek_file(h, r.position, dos::seek_from_start);
        EXPECT_TRUE(dos::write_file(h, "", 0).ok());
        EXPECT_TRUE(dos::close_file(h).ok());
        EXPECT_EQ(fs::file_size("f.dat"), r.cut_size) << r.size << " at " << r.position;
    }
}

TEST_F(DosFiles, WriteComesUpShortWhenTheFileCannotGrow) {
    // A file size limit refuses bytes as a full disk does, without a disk.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards without privileges.
    limited.rlim_cur = 100;
    // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with an ordinary error.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Nothing is checked until the limit and the handler are restored: an early return would leave
    // both in force for later tests.
    const dos::result created = create_new_name("full.dat");
    const auto h = static_cast<uint16_t>(created.value);
    const dos::result first = write_text(h, std::string(150, 'a'));
    const dos::result second = write_text(h, "b");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_TRUE(created.ok());
    EXPECT_TRUE(first.ok());
    // Of 150 bytes, 100 fit under the limit. The shortage shows in the count alone, and the next
    // write reports success with a count of zero.
    EXPECT_EQ(first.value, 100u);
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(second.value, 0u);
    EXPECT_TRUE(dos::close_file(h).ok());
    EXPECT_EQ(fs::file_size("full.dat"), 100u);
}

TEST_F(DosFiles, AccessDirectionIsKept) {
    put("f.dat", "0123456789");
    const dos::result reading = open_name("f.dat", mode_read);
    ASSERT_TRUE(reading.ok());
    const auto r = static_cast<uint16_t>(reading.value);
    EXPECT_EQ(write_text(r, "x").error, dos::error_access_denied);
    // A zero-byte write needs write access too, since it would otherwise cut a file opened for
    // reading.
    EXPECT_EQ(dos::write_file(r, "", 0).error, dos::error_access_denied);
    EXPECT_TRUE(dos::close_file(r).ok());

    const dos::result writing = open_name("f.dat", mode_write);
    ASSERT_TRUE(writing.ok());
    char byte = 0;
    EXPECT_EQ(dos::read_file(static_cast<uint16_t>(writing.value), &byte, 1).error,
              dos::error_access_denied);
    EXPECT_TRUE(dos::close_file(static_cast<uint16_t>(writing.value)).ok());
    EXPECT_EQ(contents("f.dat"), "0123456789");
}

TEST_F(DosFiles, CreateNewGivesTheUmasksMode) {
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // new file must have mode 0644.
    const mode_t mask = umask(022);
    umask(mask);
    const dos::result fresh = create_new_name("new.dat");
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(dos::close_file(static_cast<uint16_t>(fresh.value)).ok());
    EXPECT_EQ(mode_of("new.dat"), 0666u & ~mask);
}

TEST_F(DosFiles, WritesReachStandardOutput) {
    // Output still buffered by stdio would otherwise be flushed into out.txt once descriptor 1
    // points there.
    std::fflush(stdout);
    const int saved = dup(1);
    const int file = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    close(file);
    const dos::result wrote = write_text(dos::stdout_handle, "to stdout\r\n");
    // Restored before the checks, so that a failure message reaches the real output. As out.txt is
    // read without a flush, the write must not leave its bytes in a stdio buffer.
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(wrote.value, 11u);
    EXPECT_EQ(contents("out.txt"), "to stdout\r\n");
}

TEST_F(DosFiles, ReplacementShowsOnlyAtClose) {
    put("phones.dat", "old\r\n");
    // A mode that a newly created file would not normally get, so finding it after the close shows
    // it was carried over from the old file.
    fs::permissions("phones.dat", fs::perms(0640));
    const uint16_t h = begin_rewrite();
    EXPECT_EQ(dos::write_file(h, "", 0).value, 0u);
    EXPECT_EQ(write_text(h, "555-1234\r\n").value, 10u);
    // Readers of the name still see the whole old file, although the write has already reported
    // success.
    EXPECT_EQ(contents("phones.dat"), "old\r\n");
    EXPECT_EQ(listing(".").size(), 2u);  // the fresh file, beside the old one

    EXPECT_TRUE(dos::close_file(h).ok());
    EXPECT_EQ(contents("phones.dat"), "555-1234\r\n");
    EXPECT_EQ(mode_of("phones.dat"), 0640u);
    EXPECT_EQ(listing("."), std::set<std::string>{"phones.dat"});
}

// The fresh file gets its content in one write once the size begin_replace
// was given is there; a full disk then shows as that write's short count.
TEST_F(DosFiles, ReplacementIsWrittenWhenComplete) {
    const std::string block(100, 'x');
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full disk" : "room");
        put("phones.dat", "old\r\n");
        const dos::result opened = open_name("PHONES.DAT", mode_write);
        ASSERT_TRUE(opened.ok());
        const dos::result replacing = dos::begin_replace(static_cast<uint16_t>(opened.value), 300);
        ASSERT_TRUE(replacing.ok());
        const auto h = static_cast<uint16_t>(replacing.value);
        // The fresh file's name is not returned, so it is found as the one entry that is not
        // phones.dat.
        std::set<std::string> names = listing(".");
        names.erase("phones.dat");
        ASSERT_EQ(names.size(), 1u);
        const fs::path fresh = *names.begin();

        EXPECT_EQ(dos::write_file(h, "", 0).value, 0u);
        EXPECT_EQ(write_text(h, block).value, 100u);
        EXPECT_EQ(write_text(h, block).value, 100u);
        // 200 of the 300 announced bytes are in and reported as written, but none has reached the
        // file yet.
        EXPECT_EQ(fs::file_size(fresh), 0u);

        rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        // The limit covers only the last write, the one that puts all 300 bytes on disk. At 250,
        // the earlier 200 were already reported, so this write can own up to only 50.
        limited.rlim_cur = full ? 250 : saved.rlim_cur;
        const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const dos::result last = write_text(h, block);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous_handler);

        EXPECT_TRUE(last.ok());
        EXPECT_EQ(last.value, full ? 50u : 100u);
        EXPECT_EQ(fs::file_size(fresh), full ? 250u : 300u);
        if (full) {
            // After a short count the caller drops the replacement; a close would commit a file
            // cut at 250 bytes.
            dos::discard_replace(h);
            EXPECT_EQ(contents("phones.dat"), "old\r\n");
        } else {
            EXPECT_TRUE(dos::close_file(h).ok());
            EXPECT_EQ(contents("phones.dat"), block + block + block);
        }
        EXPECT_EQ(listing("."), std::set<std::string>{"phones.dat"});
    }
}

// The content kept for the commit may share the block reads' buffer: a
// block read half way through leaves both intact.
TEST_F(DosFiles, ReplacementKeepsItsContentAcrossBlockReads) {
    put("users.dat", std::string(512, 'u'));
    put("phones.dat", "old\r\n");
    const dos::result users = open_name("USERS.DAT", mode_read);
    ASSERT_TRUE(users.ok());
    const dos::result opened = open_name("PHONES.DAT", mode_write);
    ASSERT_TRUE(opened.ok());
    // The announced 12 bytes are the three writes of 5, 5 and 2, so the block read below falls
    // while the content is still held in memory.
    const dos::result replacing = dos::begin_replace(static_cast<uint16_t>(opened.value), 12);
    ASSERT_TRUE(replacing.ok());
    const auto h = static_cast<uint16_t>(replacing.value);

    EXPECT_EQ(write_text(h, "555-1").value, 5u);
    EXPECT_EQ(dos::read_block(static_cast<uint16_t>(users.value), 256).value, 256u);
    EXPECT_EQ(write_text(h, "234\r\n").value, 5u);
    std::string block(256, '\0');
    // The block is copied only after another write to the replacement, which would show if kept
    // content had overwritten it.
    dos::copy_from_block(0, block.data(), 256);
    EXPECT_EQ(block, std::string(256, 'u'));
    EXPECT_EQ(write_text(h, "\r\n").value, 2u);
    EXPECT_TRUE(dos::close_file(h).ok());
    EXPECT_EQ(contents("phones.dat"), "555-1234\r\n\r\n");
    EXPECT_TRUE(dos::close_file(static_cast<uint16_t>(users.value)).ok());
}

TEST_F(DosFiles, ReplacementPutsBackAFileDeletedAfterItsOpen) {
    put("phones.dat", "old\r\n");
    fs::permissions("phones.dat", fs::perms(0640));
    const dos::result opened = open_name("PHONES.DAT", mode_write);
    ASSERT_TRUE(opened.ok()) << opened.error;
    // The name is gone but the open handle still reaches the old file, the only place left from
    // which mode 0640 can be taken.
    fs::remove("phones.dat");
    const dos::result replacing = dos::begin_replace(static_cast<uint16_t>(opened.value), 0);
    ASSERT_TRUE(replacing.ok()) << replacing.error;
    const uint16_t h = static_cast<uint16_t>(replacing.value);
    EXPECT_EQ(write_text(h, "555-1234\r\n").value, 10u);
    EXPECT_TRUE(dos::close_file(h).ok());
    EXPECT_EQ(listing("."), std::set<std::string>{"phones.dat"});
    EXPECT_EQ(contents("phones.dat"), "555-1234\r\n");
    EXPECT_EQ(mode_of("phones.dat"), 0640u);
}

TEST_F(DosFiles, ReplacementKeepsOwnerAndSetIdBits) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    put("phones.dat", "old\r\n");
    // The owner is set before the mode because chown may clear the set-id bits. The replacement
    // faces the same order when it copies both.
    ASSERT_EQ(chown("phones.dat", 1234, 5678), 0);
    ASSERT_EQ(chmod("phones.dat", 06750), 0);
    const uint16_t h = begin_rewrite();
    EXPECT_EQ(write_text(h, "new\r\n").value, 5u);
    EXPECT_TRUE(dos::close_file(h).ok());

    struct stat status;
    ASSERT_EQ(stat("phones.dat", &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    EXPECT_EQ(status.st_mode & 07777, 06750u);
    EXPECT_EQ(contents("phones.dat"), "new\r\n");
}

TEST_F(DosFiles, ReplacementOfALinkReplacesItsTarget) {
    fs::create_directory("real");
    put("real/target.dat", "old\r\n");
    fs::create_symlink("real/target.dat", "phones.dat");
    const uint16_t h = begin_rewrite();
    EXPECT_EQ(write_text(h, "new\r\n").value, 5u);
    // The fresh file stands beside the target rather than the link, so the final rename stays
    // inside one folder and leaves the link alone.
    EXPECT_EQ(listing("real").size(), 2u);
    EXPECT_TRUE(dos::close_file(h).ok());

    EXPECT_TRUE(fs::is_symlink("phones.dat"));
    EXPECT_EQ(fs::read_symlink("phones.dat"), "real/target.dat");
    EXPECT_EQ(contents("real/target.dat"), "new\r\n");
    EXPECT_EQ(listing("."), (std::set<std::string>{"phones.dat", "real"}));
    EXPECT_EQ(listing("real"), std::set<std::string>{"target.dat"});
}

// The fresh file, the rename and the sync go to the folder the open found,
// by its descriptor: a name swapped in for the folder since then is never
// walked again.
TEST_F(DosFiles, ReplacementStaysInTheFolderTheOpenFound) {
    fs::create_directory("tessaly");
    put("tessaly/phones.dat", "old\r\n");
    const dos::result opened = open_name("TESSALY\\PHONES.DAT", mode_write);
    ASSERT_TRUE(opened.ok()) << opened.error;
    struct stat before;
    ASSERT_EQ(stat("tessaly/phones.dat", &before), 0);
    // A second folder with the same name and file now stands where the open looked. A replacement
    // that resolved the path again would change that one.
    fs::rename("tessaly", "moved");
    fs::create_directory("tessaly");
    put("tessaly/phones.dat", "other\r\n");
    const dos::result replacing = dos::begin_replace(static_cast<uint16_t>(opened.value), 0);
    ASSERT_TRUE(replacing.ok()) << replacing.error;
    const auto h = static_cast<uint16_t>(replacing.value);
    EXPECT_EQ(write_text(h, "new\r\n").value, 5u);
    EXPECT_TRUE(dos::close_file(h).ok());
    EXPECT_EQ(contents("moved/phones.dat"), "new\r\n");
    struct stat after;
    ASSERT_EQ(stat("moved/phones.dat", &after), 0);
    // The fresh file and the old one exist at the same time, so they cannot share an inode number;
    // an equal number would mean the old file was overwritten.
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place, not replaced";
    EXPECT_EQ(contents("tessaly/phones.dat"), "other\r\n");
    EXPECT_EQ(listing("moved"), std::set<std::string>{"phones.dat"});
    EXPECT_EQ(listing("tessaly"), std::set<std::string>{"phones.dat"});
}

TEST_F(DosFiles, HardLinkedFileIsRewrittenInPlace) {
    put("phones.dat", "old content\r\n");
    fs::create_hard_link("phones.dat", "other.dat");
    const dos::result opened = open_name("PHONES.DAT", mode_write);
    ASSERT_TRUE(opened.ok());
    const dos::result replacing = dos::begin_replace(static_cast<uint16_t>(opened.value), 0);
    ASSERT_TRUE(replacing.ok());
    // Renaming a fresh file over the name would split the pair and leave other.dat with the old
    // content. So begin_replace hands back the opened handle and makes no fresh file.
    EXPECT_EQ(replacing.value, opened.value);
    const auto h = static_cast<uint16_t>(replacing.value);
    EXPECT_EQ(listing("."), (std::set<std::string>{"other.dat", "phones.dat"}));

    // In place, the cut is needed: the old content has 13 bytes and the new one 5, so 8 old bytes
    // would otherwise stay at the end.
    EXPECT_TRUE(dos::write_file(h, "", 0).ok());
    EXPECT_EQ(write_text(h, "new\r\n").value, 5u);
    EXPECT_TRUE(dos::close_file(h).ok());
    EXPECT_EQ(contents("phones.dat"), "new\r\n");
    EXPECT_EQ(contents("other.dat"), "new\r\n");
    EXPECT_EQ(fs::hard_link_count("phones.dat"), 2u);
}

TEST_F(DosFiles, DiscardLeavesTheOldFile) {
    put("phones.dat", "old\r\n");
    const uint16_t h = begin_rewrite();
    EXPECT_EQ(write_text(h, "new\r\n").value, 5u);
    dos::discard_replace(h);
    EXPECT_EQ(contents("phones.dat"), "old\r\n");
    EXPECT_EQ(listing("."), std::set<std::string>{"phones.dat"});
    // Discarding also frees the handle, so it must not be closed afterwards.
    EXPECT_EQ(dos::close_file(h).error, dos::error_invalid_handle);
}

TEST_F(DosFiles, DiscardForSignalRemovesFreshFiles) {
    put("phones.dat", "old\r\n");
    const uint16_t h = begin_rewrite();
    EXPECT_EQ(write_text(h, "new\r\n").value, 5u);
    // Takes no handle, as a signal can arrive with several replacements under way. The handle
    // itself is left for teardown to release.
    discard_all_replacements_for_signal();
    EXPECT_EQ(listing("."), std::set<std::string>{"phones.dat"});
    EXPECT_EQ(contents("phones.dat"), "old\r\n");
}

TEST_F(DosFiles, FreshFileNeverUsesALeftover) {
    // What killed runs of a process with our pid could have left: a file,
    // and a link planted to take our writes elsewhere.
    const std::string stem = ".phones.dat.dovrik-" + std::to_string(getpid()) + "-";
    put("phones.dat", "old\r\n");
    put("victim.dat", "victim");
    // The stem has to follow the names given to fresh files; if that pattern changes, the
    // leftovers no longer stand in the way and the test proves little.
    put(stem + "0", "stale");
    fs::create_symlink("victim.dat", stem + "1");

    const uint16_t h = begin_rewrite();
    EXPECT_EQ(write_text(h, "new\r\n").value, 5u);
    EXPECT_TRUE(dos::close_file(h).ok());
    EXPECT_EQ(contents("phones.dat"), "new\r\n");
    EXPECT_EQ(contents(stem + "0"), "stale");
    EXPECT_EQ(fs::read_symlink(stem + "1"), "victim.dat");
    EXPECT_EQ(contents("victim.dat"), "victim");
    // phones.dat, victim.dat and the two leftovers: the fresh file has taken over the name
    // phones.dat and adds no fifth entry.
    EXPECT_EQ(listing(".").size(), 4u);
}

TEST_F(DosFiles, FailedCommitRemovesTheFreshFile) {
    put("phones.dat", "old\r\n");
    const uint16_t h = begin_rewrite();
    EXPECT_EQ(write_text(h, "new\r\n").value, 5u);
    // Something the rename cannot replace now stands under the name.
    fs::rename("phones.dat", "phones.bak");
    fs::create_directory("phones.dat");
    // The entry makes the folder non-empty, so no kind of rename may put a file in its place.
    put("phones.dat/keep", "");

    const dos::result closed = dos::close_file(h);
    // A commit can fail as late as the close, so a caller must check its result. The fresh file is
    // removed and the handle freed all the same.
    EXPECT_EQ(closed.error, dos::error_access_denied);
    EXPECT_EQ(listing("."), (std::set<std::string>{"phones.bak", "phones.dat"}));
    EXPECT_EQ(contents("phones.bak"), "old\r\n");
    EXPECT_EQ(dos::close_file(h).error, dos::error_invalid_handle);
}

// 5Bh, where the core creates a file it found missing: a file back under the
// name by then is never cut (found by tests/fault: a create after a vanished
// open wiped USERS.DAT).
TEST_F(DosFiles, CreateNewLeavesAnExistingFileAlone) {
    put("users.dat", "records");
    put("ro.dat", "kept");
    fs::permissions("ro.dat", fs::perms(0444));
    // The read-only file gives error_file_exists too: that the name is taken counts before any
    // question of access.
    for (std::string_view name : {"USERS.DAT", "ro.dat"}) {
        const dos::result refused = dos::create_new_file(name.data(), static_cast<uint16_t>(name.size()), 0);
        EXPECT_EQ(refused.error, dos::error_file_exists) << name;
        EXPECT_EQ(dos::extended_error(), dos::error_file_exists) << name;
    }
    EXPECT_EQ(contents("users.dat"), "records");
    EXPECT_EQ(contents("ro.dat"), "kept");

    const dos::result created = dos::create_new_file("NEW.DAT", 7, 0);
    ASSERT_TRUE(created.ok()) << created.error;
    EXPECT_EQ(write_text(static_cast<uint16_t>(created.value), "x").value, 1u);
    EXPECT_TRUE(dos::close_file(static_cast<uint16_t>(created.value)).ok());
    EXPECT_EQ(contents("NEW.DAT"), "x");

    // Nothing is created through a link, even one to nothing yet, and even
    // the running user's own.
    fs::create_symlink("target.dat", "link.dat");
    EXPECT_EQ(dos::create_new_file("LINK.DAT", 8, 0).error, dos::error_file_exists);
    // An open does follow the user's own link, but its target is missing, and opening for
    // read-write must not create it.
    EXPECT_EQ(open_name("LINK.DAT", mode_read_write).error, dos::error_file_not_found);
    EXPECT_FALSE(fs::exists("target.dat"));
}

// A root run's new file would otherwise be root's, and the BBS, whose
// folder it is, could no longer write it.
TEST_F(DosFiles, RootCreatesFilesForTheFoldersOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    fs::create_directory("bbs");
    ASSERT_EQ(chown("bbs", 1234, 5678), 0);
    const std::string name = "BBS\\users.dat";
    // The file is made by root, yet both its owner and group must come from the folder, not from
    // the running process.
    const dos::result created = create_new_name(name);
    ASSERT_TRUE(created.ok()) << name << " " << created.error;
    EXPECT_TRUE(dos::close_file(static_cast<uint16_t>(created.value)).ok());
    struct stat status;
    ASSERT_EQ(stat("bbs/users.dat", &status), 0);
    EXPECT_EQ(status.st_uid, 1234u) << name;
    EXPECT_EQ(status.st_gid, 5678u) << name;
}

// Another user's link refuses the name, wherever it stands, before
// anything is opened or created.
TEST_F(DosFiles, OtherUsersLinksAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
    put("secret.dat", "secret");
    fs::create_directory("real");
    fs::create_symlink("secret.dat", "phones.dat");
    fs::create_symlink("real", "dir");
    fs::create_symlink("gone.dat", "users.dat");
    // lchown changes the links themselves. Their targets stay root's, so the owner of the link is
    // the only ground for refusal.
    for (const char* link : {"phones.dat", "dir", "users.dat"}) ASSERT_EQ(lchown(link, 1234, 1234), 0);
    // A link as the last part, a link as a folder and a link to nothing. The last two would give
    // error_file_not_found if followed, so error_access_denied shows the link was judged first.
    for (std::string_view name : {"PHONES.DAT", "DIR\\NEW.DAT", "USERS.DAT"}) {
        EXPECT_EQ(open_name(name, mode_read).error, dos::error_access_denied) << name;
        EXPECT_EQ(open_name(name, mode_write).error, dos::error_access_denied) << name;
    }
    EXPECT_EQ(dos::create_new_file("DIR\\NEW.DAT", 11, 0).error, dos::error_access_denied);
    // As the last part of a create, the link simply means the name is taken, the same answer as
    // for the user's own link. Only a link on the way to the name gives error_access_denied.
    EXPECT_EQ(dos::create_new_file("USERS.DAT", 9, 0).error, dos::error_file_exists);
    EXPECT_EQ(contents("secret.dat"), "secret");
    EXPECT_TRUE(fs::is_empty("real"));
    EXPECT_FALSE(fs::exists("gone.dat"));
}

}  // namespace
