#include "platform/posix/dos_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/dos_services.h"

namespace fs = std::filesystem;

namespace {

// A name mapped as for a create: the error, and where it leads.
struct mapped_name {
    // Zero when the name could be mapped. When no descriptor came back, `directory` stays
    // zero-filled.
    uint16_t error;
    struct stat directory;  // when error is 0
    std::string name;
};

// Turns the descriptor from map_dos_name into a stat record and closes it at once, so a table of
// names leaves no descriptors open. A link in the last component is kept as the name itself. The
// length travels beside the pointer, so a name with a NUL in it reaches the mapper whole.
mapped_name map(std::string_view name) {
    dos::posix::host_name mapped = dos::posix::map_dos_name(name.data(), static_cast<uint16_t>(name.size()),
                                                            dos::posix::last_link::keep);
    mapped_name found{mapped.error, {}, mapped.name};
    // A refused name has no descriptor, so there is nothing to stat or close.
    if (mapped.directory >= 0) {
        EXPECT_EQ(fstat(mapped.directory, &found.directory), 0) << name;
        close(mapped.directory);
    }
    return found;
}

// Whether `directory` is the host directory at `path`.
bool is_directory(const struct stat& directory, const fs::path& path) {
    struct stat wanted;
    // Device and inode together identify a directory however its path is spelled. A path that
    // cannot be read gives false, which the caller reports with the name it was testing.
    return stat(path.c_str(), &wanted) == 0 && directory.st_dev == wanted.st_dev &&
           directory.st_ino == wanted.st_ino;
}

// Which entry a component means, given how the command line spelled it
// (none: a part the program forms, such as PHONES.DAT): "" below stands for
// a clash, nullopt for no entry.
TEST(DosNamesChoice, TakesTheOnlyMatchElseTheTypedOneElseRefuses) {
    using dos::posix::spelling_outcome;
    const std::string clash = "";
    struct row {
        std::vector<std::string> names;
        std::string wanted;
        std::optional<std::string> typed;
        std::optional<std::string> chosen;
    };
    const row rows[] = {
        // One entry without regard to case: taken, however it is spelled.
        {{"a.txt"}, "a.txt", std::nullopt, "a.txt"},
        {{"A.TXT"}, "a.txt", std::nullopt, "A.TXT"},
        {{"b.txt", "A.txt"}, "a.TXT", std::nullopt, "A.txt"},
        {{"tessaly"}, "TESSALY", "Tessaly", "tessaly"},
        // A clash, and the entry spelled as typed there.
        {{"TESSALY", "tessaly"}, "TESSALY", "tessaly", "tessaly"},
        {{"tessaly", "TESSALY"}, "TESSALY", "TESSALY", "TESSALY"},
        {{"dup.txt", "DUP.TXT", "Dup.txt"}, "DUP.TXT", "Dup.txt", "Dup.txt"},
        // A clash that nothing typed decides, the program's own names
        // included, even where one is spelled as the program spells it.
        {{"tessaly", "TESSALY"}, "TESSALY", "Tessaly", clash},
        {{"dup.txt", "Dup.txt", "DUP.TXT"}, "DUP.TXT", std::nullopt, clash},
        {{"phones.dat", "PHONES.DAT"}, "phones.dat", std::nullopt, clash},
        {{"mwork", "MWork"}, "mwork", std::nullopt, clash},
        {{"users.dat", "Users.Dat", "other"}, "users.dat", std::nullopt, clash},
        // None.
        {{"a.txt.bak", "b.txt"}, "a.txt", std::nullopt, std::nullopt},
        {{}, "a.txt", std::nullopt, std::nullopt},
        {{"TESSALY2"}, "TESSALY", "tessaly", std::nullopt},
        // Only A-Z fold: no folding of bytes 80h-FFh, nor of the
        // punctuation 20h away from them.
        {{"\xE4.txt"}, "\xC4.txt", std::nullopt, std::nullopt},
        {{"[x]"}, "{x}", std::nullopt, std::nullopt},
        {{"@"}, "`", std::nullopt, std::nullopt},
    };
    for (const row& r : rows) {
        const std::optional<std::string_view> typed =
            r.typed ? std::optional<std::string_view>(*r.typed) : std::nullopt;
        const dos::posix::spelling got = dos::posix::choose_spelling(r.names, r.wanted, typed);
        const spelling_outcome outcome = !r.chosen              ? spelling_outcome::missing
                                         : r.chosen->empty()    ? spelling_outcome::clash
                                                                : spelling_outcome::found;
        EXPECT_EQ(got.outcome, outcome) << r.wanted << " typed " << r.typed.value_or("-");
        if (outcome == spelling_outcome::found) EXPECT_EQ(got.name, *r.chosen) << r.wanted;
    }
}

class DosNames : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dovrik-names-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        previous = fs::current_path();
        fs::current_path(scratch);
        for (const char* file : {"lower.txt", "MiXeD.TxT", "sub/inner.txt", "Dup.txt", "DUP.TXT",
                                 "dup.txt", "Two.dat", "TWO.dat", "DIR/in.txt", "Dir/in.txt",
                                 "plain"}) {
            fs::create_directories(fs::path(file).parent_path().empty()
                                       ? fs::path(".")
                                       : fs::path(file).parent_path());
            std::ofstream(file) << "x";
        }
    }
    void TearDown() override {
        dos::posix::set_typed_words({});
        fs::current_path(previous);
        fs::remove_all(scratch);
    }

    fs::path scratch;
    fs::path previous;
};

TEST_F(DosNames, MapsOntoHostSpelling) {
    // Where each name leads: a directory (relative to the scratch folder)
    // and a name in it, as the host spells them.
    struct row {
        std::string name;
        uint16_t error;
        std::string directory;
        std::string host_name;
    };
    const row rows[] = {
        {"lower.txt", 0, ".", "lower.txt"},
        {"LOWER.TXT", 0, ".", "lower.txt"},
        {"mixed.txt", 0, ".", "MiXeD.TxT"},
        {"SUB\\INNER.TXT", 0, "sub", "inner.txt"},
        {"sub/inner.txt", 0, "sub", "inner.txt"},
        {"Sub\\\\Inner.txt", 0, "sub", "inner.txt"},
        {"SUB//\\/INNER.TXT", 0, "sub", "inner.txt"},
        {".\\LOWER.TXT", 0, ".", "lower.txt"},
        {"SUB\\..\\LOWER.TXT", 0, ".", "lower.txt"},
        {"SUB\\", 0, "sub", "."},
        // Several host names differing only in case, and nothing typed to
        // say which is meant: refused, also as the last component of a
        // create, where "not found" would make a file beside them.
        {"dup.txt", dos::error_access_denied, "", ""},
        {"DUP.TXT", dos::error_access_denied, "", ""},
        {"dUP.TXT", dos::error_access_denied, "", ""},
        {"two.dat", dos::error_access_denied, "", ""},
        {"dir\\IN.TXT", dos::error_access_denied, "", ""},
        {"Dir\\IN.TXT", dos::error_access_denied, "", ""},
        // What does not exist keeps the program's spelling.
        {"NEW.TXT", 0, ".", "NEW.TXT"},
        {"sub\\New.Txt", 0, "sub", "New.Txt"},
        {"..\\NoSuch", 0, "..", "NoSuch"},
        {std::string("lower.txt\0junk", 14), 0, ".", "lower.txt"},
        {"", dos::error_file_not_found, "", ""},
        {std::string("\0lower.txt", 10), dos::error_file_not_found, "", ""},
        {"nodir\\x.txt", dos::error_path_not_found, "", ""},
        {"nodir\\sub\\x.txt", dos::error_path_not_found, "", ""},
        {"plain\\x", dos::error_path_not_found, "", ""},
        {"LOWER.TXT\\", dos::error_path_not_found, "", ""},
        {"C:\\SUB\\INNER.TXT", dos::error_path_not_found, "", ""},
        {"c:lower.txt", dos::error_path_not_found, "", ""},
        {"Z:", dos::error_path_not_found, "", ""},
    };
    for (const row& r : rows) {
        const mapped_name mapped = map(r.name);
        EXPECT_EQ(mapped.error, r.error) << r.name;
        if (mapped.error != 0) continue;
        EXPECT_TRUE(is_directory(mapped.directory, scratch / r.directory)) << r.name;
        EXPECT_EQ(mapped.name, r.host_name) << r.name;
    }
}

// Entries that differ only in case, side by side: the words as typed decide
// where a component comes from them, and nothing else does.
TEST_F(DosNames, TypedSpellingDecidesAClash) {
    for (const char* file : {"tessaly/phones.dat", "TESSALY/phones.dat", "one/PHONES.DAT", "own/phones.dat",
                             "own/PHONES.DAT", "node/mwork/users.dat", "node/MWORK/users.dat",
                             "node2/mwork/users.dat", "node2/mwork/USERS.DAT", "deep/tessaly/phones.dat",
                             "DEEP/tessaly/phones.dat", "DEEP/TESSALY/phones.dat"}) {
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file) << "x";
    }
    struct row {
        std::vector<std::string> typed;
        std::string name;
        uint16_t error;
        std::string directory;  // relative to the scratch folder
        std::string host_name;
    };
    const uint16_t refused = dos::error_access_denied;
    const row rows[] = {
        {{"node1", "tessaly"}, "TESSALY\\phones.dat", 0, "tessaly", "phones.dat"},
        {{"node1", "TESSALY"}, "TESSALY\\phones.dat", 0, "TESSALY", "phones.dat"},
        {{"tessaly/"}, "TESSALY/\\phones.dat", 0, "tessaly", "phones.dat"},
        {{"./tessaly"}, "./TESSALY\\phones.dat", 0, "tessaly", "phones.dat"},
        {{"Tessaly"}, "TESSALY\\phones.dat", refused, "", ""},
        {{}, "TESSALY\\phones.dat", refused, "", ""},
        // A word the name does not start with, up to a separator.
        {{"tess"}, "TESSALY\\phones.dat", refused, "", ""},
        // Two words typed apart that the run reads as one: neither decides.
        {{"tessaly", "TESSALY"}, "TESSALY\\phones.dat", refused, "", ""},
        // The longest word the name starts with, component by component.
        {{"deep", "DEEP/tessaly"}, "DEEP/TESSALY\\phones.dat", 0, "DEEP/tessaly", "phones.dat"},
        // One entry without regard to case is found, however it was typed.
        {{"ONE"}, "ONE\\phones.dat", 0, "one", "PHONES.DAT"},
        // A clash on a name the program forms refuses, whatever was typed.
        {{"own"}, "OWN\\phones.dat", refused, "", ""},
        {{"node"}, "NODE\\mwork\\users.dat", refused, "", ""},
        {{"node2"}, "NODE2\\mwork\\users.dat", refused, "", ""},
    };
    for (const row& r : rows) {
        dos::posix::set_typed_words(r.typed);
        const std::string label = r.name + " typed " + (r.typed.empty() ? "-" : r.typed.back());
        for (dos::posix::last_link last : {dos::posix::last_link::follow, dos::posix::last_link::keep}) {
            dos::posix::host_name mapped =
                dos::posix::map_dos_name(r.name.data(), static_cast<uint16_t>(r.name.size()), last);
            EXPECT_EQ(mapped.error, r.error) << label;
            if (mapped.error != 0) continue;
            struct stat directory;
            EXPECT_EQ(fstat(mapped.directory, &directory), 0) << label;
            close(mapped.directory);
            EXPECT_TRUE(is_directory(directory, scratch / r.directory)) << label;
            EXPECT_EQ(mapped.name, r.host_name) << label;
            if (last == dos::posix::last_link::follow) EXPECT_TRUE(mapped.exists) << label;
        }
    }
}

// The scratch path is put in capitals with backslashes, so each component from the root down has
// to be found again by folding case.
TEST_F(DosNames, LeadingSeparatorStartsAtHostRoot) {
    std::string upper = scratch.string();
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '/') c = '\\';
    }
    const mapped_name mapped = map(upper + "\\SUB\\INNER.TXT");
    EXPECT_EQ(mapped.error, 0);
    EXPECT_TRUE(is_directory(mapped.directory, scratch / "sub"));
    EXPECT_EQ(mapped.name, "inner.txt");

    // A name made only of separators is the root directory itself, again with the name ".".
    for (const char* root : {"\\", "//"}) {
        const mapped_name at_root = map(root);
        EXPECT_EQ(at_root.error, 0) << root;
        EXPECT_TRUE(is_directory(at_root.directory, "/")) << root;
        EXPECT_EQ(at_root.name, ".") << root;
    }
}

// Links are followed in the walk, from directory descriptors: where each
// name leads, as (directory, name) or the DOS error that refuses it.
TEST_F(DosNames, FollowsTheRunningUsersLinks) {
    // Link targets are taken from the folder that holds the link, and they need not exist, so the
    // two halves of the loop can be made one after the other.
    fs::create_symlink("sub", "to-sub");
    fs::create_symlink("sub/inner.txt", "to-inner");
    fs::create_symlink("to-inner", "to-to-inner");
    fs::create_symlink((scratch / "sub").string(), "absolute-sub");
    fs::create_symlink("sub/", "to-sub-slash");
    fs::create_symlink("nothing.txt", "dangling");
    fs::create_symlink("loop-b", "loop-a");
    fs::create_symlink("loop-a", "loop-b");
    fs::create_symlink("SUB/inner.txt", "wrong-case");
    fs::create_symlink("lower.txt/x", "through-file");
    struct row {
        std::string name;
        uint16_t error;
        // False with error 0 is a valid result: the directory was found but the name in it is
        // missing, as for a new file.
        bool exists;
        std::string directory;  // relative to the scratch folder
        std::string host_name;
    };
    const row rows[] = {
        {"TO-SUB\\INNER.TXT", 0, true, "sub", "inner.txt"},
        {"ABSOLUTE-SUB\\INNER.TXT", 0, true, "sub", "inner.txt"},
        {"TO-INNER", 0, true, "sub", "inner.txt"},
        {"to-to-inner", 0, true, "sub", "inner.txt"},
        {"TO-SUB-SLASH", 0, true, "sub", "."},
        {"TO-SUB\\..\\LOWER.TXT", 0, true, ".", "lower.txt"},
        // A link to nothing leads to the name it gives, which is missing.
        {"DANGLING", 0, false, ".", "nothing.txt"},
        {"LOOP-A", dos::error_path_not_found, false, "", ""},
        {"loop-a\\x", dos::error_path_not_found, false, "", ""},
        // A link's target is the host's name: no folding of case there.
        {"WRONG-CASE", dos::error_path_not_found, false, "", ""},
        {"THROUGH-FILE", dos::error_path_not_found, false, "", ""},
    };
    for (const row& r : rows) {
        const std::string& name = r.name;
        // Calls the mapper directly because map() keeps a last link and drops `exists`. The loop
        // therefore has to close the descriptor itself.
        dos::posix::host_name mapped = dos::posix::map_dos_name(name.data(), static_cast<uint16_t>(name.size()),
                                                                dos::posix::last_link::follow);
        EXPECT_EQ(mapped.error, r.error) << name;
        if (mapped.error != 0) continue;
        EXPECT_EQ(mapped.exists, r.exists) << name;
        EXPECT_EQ(mapped.name, r.host_name) << name;
        struct stat directory;
        struct stat wanted;
        ASSERT_EQ(fstat(mapped.directory, &directory), 0) << name;
        ASSERT_EQ(stat((scratch / r.directory).c_str(), &wanted), 0) << name;
        EXPECT_EQ(directory.st_ino, wanted.st_ino) << name;
        close(mapped.directory);
    }
    // Kept as the last component, a link is the name itself.
    const mapped_name kept = map("DANGLING");
    EXPECT_EQ(kept.error, 0);
    EXPECT_TRUE(is_directory(kept.directory, scratch));
    // The link is found by folding case, and its own host spelling comes back rather than its
    // target.
    EXPECT_EQ(kept.name, "dangling");
}

// A foreign link is refused as a middle component, as the last one, when it dangles, and when it
// is reached through a link that is allowed.
TEST_F(DosNames, RefusesOtherUsersLinksAnywhere) {
    if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
    fs::create_symlink("sub", "their-sub");
    fs::create_symlink("lower.txt", "their-file");
    fs::create_symlink("nothing.txt", "their-dangling");
    // This link keeps its owner, so here the refusal has to come from the second step of the walk.
    fs::create_symlink("their-file", "mine-to-theirs");
    for (const char* link : {"their-sub", "their-file", "their-dangling"}) {
        // lchown changes the owner of the link itself; chown would follow it to the target.
        ASSERT_EQ(lchown(link, 1234, 1234), 0) << link;
    }
    for (std::string name : {"THEIR-SUB\\INNER.TXT", "their-file", "THEIR-DANGLING", "mine-to-theirs"}) {
        for (dos::posix::last_link last : {dos::posix::last_link::follow, dos::posix::last_link::keep}) {
            // With keep, a link in the last place is not followed, so the refusal applies only to
            // names with a folder part.
            if (last == dos::posix::last_link::keep && name.find('\\') == std::string::npos) continue;
            const dos::posix::host_name mapped =
                dos::posix::map_dos_name(name.data(), static_cast<uint16_t>(name.size()), last);
            EXPECT_EQ(mapped.error, dos::error_access_denied) << name;
            // A refusal must hand back no descriptor, as callers would not know to close it.
            EXPECT_EQ(mapped.directory, -1) << name;
        }
    }
    // Root's own links are followed in every run.
    fs::create_symlink("sub", "roots-sub");
    ASSERT_EQ(lchown("roots-sub", 0, 0), 0);
    const mapped_name mapped = map("ROOTS-SUB\\INNER.TXT");
    EXPECT_EQ(mapped.error, 0);
}

}  // namespace
