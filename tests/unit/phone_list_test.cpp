#include "phones/phone_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/dos_services.h"
#include "report_sites.h"
#include "run_capture.h"

namespace {

using lines = std::vector<std::string>;

// Both append and insert_ordered take the id of a string, so each text is placed in this one
// first.
const string_id scratch = named_string(run_string::line);

// A failed assertion leaves only this function; the caller goes on but the test is marked as
// failed.
void put(const std::string& text) {
    ASSERT_TRUE(area_try_assign(scratch, reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<uint16_t>(text.size())));
}

// Adds the texts at the end in the order given, as loading a file does. The scratch string is
// released afterwards so that it does not count in the area's use.
void append_all(const lines& texts) {
    for (const std::string& t : texts) {
        put(t);
        append(scratch);
    }
    area_release(scratch);
}

// Puts each phone at its place in the list, one after the other, so later phones see the earlier
// ones.
void insert_all(const lines& phones) {
    for (const std::string& t : phones) {
        put(t);
        insert_ordered(scratch);
    }
    area_release(scratch);
}

// Copies the entries out of the area, so the result stays valid when the list is changed or reset.
// Each length is passed along because entries may hold NULs.
lines entries() {
    lines out;
    for (int16_t p = 1; p <= entry_count(); ++p) {
        bytes_view v = entry_at(p);
        out.emplace_back(reinterpret_cast<const char*>(v.data), v.length);
    }
    return out;
}

// Only points into `s`, so the string must outlive the view. A temporary made in a call's argument
// lasts until that call's full expression ends, which is enough here.
bytes_view view(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size())};
}

const std::string blanks12(12, ' ');
const std::string nuls12(12, '\0');

// Tests that go through several cases call SetUp again themselves, since the framework runs it
// only once per test.
class PhoneList : public ::testing::Test {
  protected:
    void SetUp() override {
        area_reset();
        create_phone_list();
    }
};

// Each pair is compared both ways round, so a comparison that gives the same sign whatever the
// order of its arguments cannot pass.
TEST(PhoneOrder, ComparesBytesUnsignedThenLength) {
    struct row {
        std::string lesser, greater;
    } table[] = {
        {"", "0"},
        {"555-123-4567", "555-123-4567 "},   // a prefix is the lesser
        {"z", "\xE9"},                       // bytes above 7Fh after ASCII
        {"555-123-4567", "5551234"},         // '-' (2Dh) before '1' (31h)
        {"10", "9"},                         // no numeric reading
        {"A", "a"},                          // no case folding
        {std::string(1, '\0'), " "},
        {" 1", "1"},                         // no trimming
    };
    for (const row& r : table) {
        EXPECT_LT(compare_phones(view(r.lesser), view(r.greater)), 0) << r.lesser << " < " << r.greater;
        EXPECT_GT(compare_phones(view(r.greater), view(r.lesser)), 0) << r.greater << " > " << r.lesser;
    }
    EXPECT_EQ(compare_phones(view("555"), view("555")), 0);
}

// Null are the empty entry, twelve blanks and twelve NULs. One byte more or less, or a mix of
// blanks and NULs, makes an ordinary entry.
TEST(PhoneOrder, NullValuesAreExactlyThree) {
    const std::pair<std::string, bool> table[] = {
        {"", true},
        {blanks12, true},
        {nuls12, true},
        {std::string(11, ' '), false},
        {std::string(13, ' '), false},
        {" ", false},
        {std::string(11, ' ') + '\0', false},
        {std::string("55512345") + std::string(4, '\0'), false},
        {std::string(13, '\0'), false},
    };
    // The size is printed because blanks and NULs would not be readable in the message.
    for (const auto& [entry, null] : table) EXPECT_EQ(is_null_value(view(entry)), null) << entry.size();
}

TEST_F(PhoneList, RoomGrowsInStepsOfTen) {
    // After n appends the room is the smallest multiple of ten above n.
    for (int n = 1; n <= 25; ++n) {
        // Each pass appends one more line to the same list, so it holds n entries when the room is
        // checked.
        append_all({"line " + std::to_string(n)});
        // The room grows as soon as an append fills it: after 9 appends it is 10, after the tenth
        // already 20.
        EXPECT_EQ(area_room(), (n / 10 + 1) * 10) << n;
    }
}

// Insertion differs from append here: it asks for more room only when the list is full before the
// new entry goes in.
TEST_F(PhoneList, InsertReservesOnlyWhenFull) {
    lines ten;
    // Ten phones ending in 0 to 9, already in order and all different, so that none is left out.
    for (int i = 0; i < 10; ++i) ten.push_back("555-000-000" + std::to_string(i));
    insert_all(ten);
    EXPECT_EQ(area_room(), 10);  // the tenth insert filled the room exactly
    // A phone equal to the entry before its place is not inserted, so a full
    // list takes no more room for it.
    insert_all({"555-000-0009", "555-000-0000"});
    EXPECT_EQ(area_room(), 10);
    EXPECT_EQ(entry_count(), 10);
    // A phone that is not yet there needs an eleventh place, so the full list grows by ten first.
    insert_all({"555-000-0010"});
    EXPECT_EQ(area_room(), 20);
    EXPECT_EQ(entry_count(), 11);
}

// The place is found by the first greater entry even when the list is not sorted, and only the
// entry just before that place is checked for equality. With 7, 5, 3 loaded, the phone 5 goes
// before the 7, where nothing precedes it, and so it is inserted although a 5 is already there.
// The 3 then goes before that new 5.
TEST_F(PhoneList, InsertGoesBeforeTheFirstGreaterEntry) {
    struct row {
        const char* name;
        lines loaded, inserted, expected;
    } table[] = {
        {"descending into empty", {}, {"3", "2", "1"}, {"1", "2", "3"}},
        {"equal to the entry before its place: left out", {"5", "7"}, {"5", "7", "7"}, {"5", "7"}},
        {"equal entries elsewhere do not count", {"7", "5", "3"}, {"5", "3"}, {"3", "5", "7", "5", "3"}},
        {"unsorted list", {"555-000-0002", "555-000-0001"}, {"555-000-0001"},
         {"555-000-0001", "555-000-0002", "555-000-0001"}},
        {"empty entry never stops", {"", "9"}, {"1"}, {"", "1", "9"}},
        {"greater than all", {"1", "2"}, {"3"}, {"1", "2", "3"}},
    };
    for (const row& r : table) {
        // Each row starts from an empty area and a new list.
        SetUp();
        append_all(r.loaded);
        insert_all(r.inserted);
        EXPECT_EQ(entries(), r.expected) << r.name;
    }
}

// Loaded lines all sort before the inserted phones, so they keep their places and the phones are
// ordered only among themselves.
TEST_F(PhoneList, LoadedLinesStayAndPhonesFollowInOrder) {
    // The sizes lie on both sides of the steps in which the room grows, and 50 covers several
    // steps.
    for (int n : {9, 10, 19, 20, 50}) {
        SetUp();
        lines loaded;
        for (int i = 0; i < n; ++i) loaded.push_back("100-" + std::to_string(1000 + i));
        append_all(loaded);
        insert_all({"900-0003", "900-0001", "900-0002"});
        lines expected = loaded;
        expected.insert(expected.end(), {"900-0001", "900-0002", "900-0003"});
        EXPECT_EQ(entries(), expected) << n;
    }
}

// The two stages are checked one after the other on the same list. Twelve blanks and twelve NULs
// are both null but not equal, so the first stage leaves them side by side; the second removes
// them.
TEST_F(PhoneList, CleaningStages) {
    struct row {
        const char* name;
        lines loaded, after_duplicates, after_nulls;
    } table[] = {
        {"runs shrink to one", {"a", "a", "a", "b", "b"}, {"a", "b"}, {"a", "b"}},
        {"only neighbours", {"a", "b", "a"}, {"a", "b", "a"}, {"a", "b", "a"}},
        {"equal entries a null kept apart become one", {"a", "", "a"}, {"a", "", "a"}, {"a"}},
        {"only those the nulls kept apart",
         {"a", "", "a", blanks12, nuls12, "a", "b", "", "b", "a"},
         {"a", "", "a", blanks12, nuls12, "a", "b", "", "b", "a"},
         {"a", "b", "a"}},
        {"nulls anywhere, several in a row",
         {"", blanks12, "x", nuls12, nuls12, "", "y", blanks12},
         {"", blanks12, "x", nuls12, "", "y", blanks12},
         {"x", "y"}},
        {"near-nulls stay",
         {std::string(11, ' '), std::string(13, ' '), " ", std::string("55512345") + std::string(4, '\0')},
         {std::string(11, ' '), std::string(13, ' '), " ", std::string("55512345") + std::string(4, '\0')},
         {std::string(11, ' '), std::string(13, ' '), " ", std::string("55512345") + std::string(4, '\0')}},
        {"empty list", {}, {}, {}},
    };
    for (const row& r : table) {
        SetUp();
        append_all(r.loaded);
        remove_duplicates();
        EXPECT_EQ(entries(), r.after_duplicates) << r.name;
        // Taking out a null can bring two equal entries together, so this call also has to remove
        // the duplicates that arise.
        remove_null_values();
        EXPECT_EQ(entries(), r.after_nulls) << r.name;
    }
}

// Two copies of a and the empty entry go, so three of the five entries are removed.
TEST_F(PhoneList, RemovalsGiveRoomAndSpaceBack) {
    append_all({"a", "a", "a", "", "b"});
    remove_duplicates();
    remove_null_values();
    // Each removal takes one off the room, which therefore need not stay a multiple of ten.
    EXPECT_EQ(area_room(), 10 - 3);
    // Seven places and one more at 4 bytes each make 32 bytes, and the two strings left have one
    // byte each. The removed copies and the released scratch string must not be counted.
    EXPECT_EQ(area_used(), 4u * (7 + 1) + 2 * string_cost(1));
}

TEST_F(PhoneList, FillingTheAreaEndsTheRun) {
    // Distinct 12-byte phones, inserted until the area is full.  Each costs
    // 14 bytes of string and 4 of room, so about 3,280 fit.  The scratch
    // string is replaced in place, so only the list's requests can fail.
    int inserted = 0;
    captured_run run = capture([&] {
        for (int i = 0; i < 5000; ++i) {
            // Four characters of prefix and eight digits make 12, and the last byte is for the NUL
            // that snprintf adds.
            char phone[13];
            std::snprintf(phone, sizeof phone, "555-%08d", i);
            // A failure here would leave the lambda without ending the run, and the assertion
            // after the capture would then fail.
            if (!area_try_assign(scratch, reinterpret_cast<const uint8_t*>(phone), 12)) return;
            insert_ordered(scratch);
            // Counted only once the insertion has returned, so the phone that finds the area full
            // is not included.
            ++inserted;
        }
    });
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_NE(run.output.find("\r\nOut of string space in line No line number in module DOVRIK   at address " +
                              report_site("list.insert-copy") + "\r\n"),
              std::string::npos)
        << run.output;
    EXPECT_GE(inserted, 3200);
    // The upper bound follows from 18 bytes per phone: 3,280 phones take 59,040 bytes.
    EXPECT_LE(inserted, 3280);
    // Nothing was lost on the way: every entry that fitted is there, in order.
    EXPECT_EQ(entry_count(), inserted);
    // The phones were made in ascending order from number 0, so the first one must still be at
    // position 1.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry_at(1).data), 12), "555-00000000");
}

// The list's operations done the plain way: a scan from position 1 for the
// first greater entry, and removals one at a time.  With skip_equal false,
// insert is the insertion without the skip of an equal neighbour.
struct plain_list {
    lines items;
    // Mirrors the room the real list reports, starting with ten places.
    size_t room = 10;
    bool skip_equal = true;
    // Grows after the entry that fills the room, so ten appended lines leave a room of 20.
    void append(const std::string& text) {
        items.push_back(text);
        if (items.size() == room) room += 10;
    }
    // Comparing strings with < goes by unsigned bytes and then by length, which is the order the
    // real list must follow.
    void insert(const std::string& phone) {
        size_t k = 0;
        while (k < items.size() && !(phone < items[k])) ++k;
        // Returns before the room is looked at, so a phone that is left out never makes a full
        // list grow.
        if (skip_equal && k > 0 && items[k - 1] == phone) return;
        // Grows before the insertion and only when the list is full, so ten inserted phones leave
        // the room at 10.
        if (items.size() == room) room += 10;
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(k), phone);
    }
    // After a removal the index stays where it is, so the entry that moved up is compared with its
    // new neighbour and a run of three shrinks to one. The test on i + 1 also holds for an empty
    // list, where size() - 1 would wrap round.
    void remove_duplicates() {
        for (size_t i = 0; i + 1 < items.size();) {
            if (items[i] == items[i + 1]) {
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
                --room;
            } else
                ++i;
        }
    }
    void remove_null_values() {
        for (size_t i = 0; i < items.size();) {
            if (items[i].empty() || items[i] == blanks12 || items[i] == nuls12) {
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
                --room;
            } else
                ++i;
        }
        // Entries that only a null kept apart are neighbours now, so the duplicates are removed
        // once more.
        remove_duplicates();
    }
    // The same two stages, in the same order, that the tests run on the real list.
    void clean() {
        remove_duplicates();
        remove_null_values();
    }
};

// Phones from a few digits, so that equal phones and shared prefixes are
// common; now and then a null value or a line of another length.
std::string random_entry(std::mt19937& random, bool any_length) {
    std::uniform_int_distribution<int> digit(0, 3), kind(0, 19);
    // Without `any_length` the kind is fixed at 19, which gives a 12-byte phone and draws nothing
    // from the generator.
    int k = any_length ? kind(random) : 19;
    if (k == 0) return "";
    if (k == 1) return blanks12;
    if (k == 2) return nuls12;
    std::string phone = "555-";
    // Kind 3 gives a short entry of 5 bytes and kind 4 a long one of 14; the rest have the usual
    // 12.
    size_t length = k == 3 ? 5 : k == 4 ? 14 : 12;
    while (phone.size() < length) phone += static_cast<char>('0' + digit(random));
    return phone;
}

// Takes the real list and the model through the same steps, loading, inserting, both cleaning
// stages and inserting again, and compares entries and room along the way.
TEST_F(PhoneList, InsertFindsThePlaceOfAScanWhateverTheOrder) {
    // The last kind is sorted except for five entries at its end, so only the front of the list is
    // sure to be in order.
    enum class order { ascending, descending, shuffled, sorted_then_tail };
    for (order o : {order::ascending, order::descending, order::shuffled, order::sorted_then_tail}) {
        for (unsigned seed = 1; seed <= 8; ++seed) {
            SetUp();
            // The seed differs for each order and each pass, and the generator yields the same
            // numbers on every run, so a failure can be repeated.
            std::mt19937 random(seed * 31 + static_cast<unsigned>(o));
            // The size runs from 0 to 299, so the list may also start empty.
            lines loaded(static_cast<size_t>(random() % 300));
            for (std::string& l : loaded) l = random_entry(random, true);
            if (o == order::ascending || o == order::sorted_then_tail) std::sort(loaded.begin(), loaded.end());
            // Sorting through reverse iterators puts the greatest entry first.
            if (o == order::descending) std::sort(loaded.rbegin(), loaded.rend());
            if (o == order::sorted_then_tail)
                for (int i = 0; i < 5; ++i) loaded.push_back(random_entry(random, true));
            plain_list expected;
            for (const std::string& l : loaded) expected.append(l);
            append_all(loaded);

            lines phones(600);
            // Even seeds mix null values and other lengths into the phones; odd seeds use only
            // 12-byte phones.
            for (std::string& p : phones) p = random_entry(random, seed % 2 == 0);
            // Seeds 1 and 5 insert in ascending order, 3 and 7 in descending order, and the even
            // ones in the order drawn.
            if (seed % 4 == 1) std::sort(phones.begin(), phones.end());
            if (seed % 4 == 3) std::sort(phones.rbegin(), phones.rend());
            for (const std::string& p : phones) expected.insert(p);
            insert_all(phones);
            // Stops at the first difference, as the later stages start from this list. The message
            // names the order and seed that led to it.
            ASSERT_EQ(entries(), expected.items) << static_cast<int>(o) << " seed " << seed;
            EXPECT_EQ(area_room(), expected.room) << static_cast<int>(o) << " seed " << seed;

            remove_duplicates();
            expected.remove_duplicates();
            ASSERT_EQ(entries(), expected.items) << static_cast<int>(o) << " seed " << seed;
            remove_null_values();
            expected.remove_null_values();
            ASSERT_EQ(entries(), expected.items) << static_cast<int>(o) << " seed " << seed;
            EXPECT_EQ(area_room(), expected.room) << static_cast<int>(o) << " seed " << seed;

            // Removals shrink what is known to be in order; later inserts
            // must still find the place a scan would.
            lines more(200);
            for (std::string& p : more) p = random_entry(random, true);
            for (const std::string& p : more) expected.insert(p);
            insert_all(more);
            ASSERT_EQ(entries(), expected.items) << static_cast<int>(o) << " seed " << seed;
            EXPECT_EQ(area_room(), expected.room) << static_cast<int>(o) << " seed " << seed;
        }
    }
}

// Leaving out a phone equal to the entry before its place must not change
// what the cleaning leaves: the list after it is that of the insertion
// without the skip, whatever the order of the list and the phones, with
// equal runs and null values among them.  The entries come from a small
// pool so that equal phones are the rule.
TEST_F(PhoneList, SkippingEqualNeighboursLeavesTheCleanedListAsItWas) {
    // Sixteen entries: the three null values and short phones, some of which are prefixes of
    // others, such as 555-1, 555-10 and 555-100.
    const lines pool = {"", blanks12, nuls12, "555-1", "555-10", "555-100", "555-2", "555-20", "555-3",
                        "555-300", "555-4", "555-5", "555-6", "555-7", "555-8", "555-9"};
    enum class order { ascending, descending, shuffled, sorted_then_tail };
    for (order o : {order::ascending, order::descending, order::shuffled, order::sorted_then_tail}) {
        for (unsigned seed = 1; seed <= 25; ++seed) {
            SetUp();
            std::mt19937 random(seed * 7919 + static_cast<unsigned>(o));
            // Both ends of the distribution are included, hence the size less one.
            std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
            // From 0 to 59 lines drawn from 16 entries, so repeats are frequent once the list is
            // longer.
            lines loaded(static_cast<size_t>(random() % 60));
            for (std::string& l : loaded) l = pool[pick(random)];
            if (o == order::ascending || o == order::sorted_then_tail) std::sort(loaded.begin(), loaded.end());
            if (o == order::descending) std::sort(loaded.rbegin(), loaded.rend());
            if (o == order::sorted_then_tail)
                for (int i = 0; i < 5; ++i) loaded.push_back(pool[pick(random)]);
            lines phones(static_cast<size_t>(random() % 80));
            for (std::string& p : phones) p = pool[pick(random)];
            // Every third seed inserts in ascending order, every third in descending order, and
            // the others as drawn.
            if (seed % 3 == 1) std::sort(phones.begin(), phones.end());
            if (seed % 3 == 2) std::sort(phones.rbegin(), phones.rend());

            plain_list unskipped;
            // Makes the model insert a phone even beside an equal one, so it holds all copies
            // until the cleaning.
            unskipped.skip_equal = false;
            for (const std::string& l : loaded) unskipped.append(l);
            for (const std::string& p : phones) unskipped.insert(p);
            // The lists may differ before this step, so they are compared only after both have
            // been cleaned.
            unskipped.clean();

            append_all(loaded);
            insert_all(phones);
            remove_duplicates();
            remove_null_values();
            ASSERT_EQ(entries(), unskipped.items) << static_cast<int>(o) << " seed " << seed;
            // No two neighbours may be equal in the cleaned result. The model was just found equal
            // to the real list, so this holds for both. Starting at 1 lets lists of no entries or
            // one entry pass without a comparison.
            for (size_t i = 1; i < unskipped.items.size(); ++i)
                ASSERT_NE(unskipped.items[i - 1], unskipped.items[i]) << "equal neighbours written";
        }
    }
}

// A night walked both ways: each phone gathered where gather_phone takes
// it, else copied into a string of the run and inserted, as the walk of
// USERS.DAT does; and each inserted, with no gather buffer.
struct walked_night {
    captured_run run;
    size_t copies_failed = 0;  // the walk's own copy of a phone did not fit
    lines list;
    uint16_t used = 0, room = 0;
};

walked_night walk_night(const lines& loaded, const lines& phones, uint16_t gathered, int left_free) {
    area_reset();
    create_phone_list();
    limit_gathering(gathered);
    append_all(loaded);
    // Ballast in a string the list never touches.
    if (left_free >= 0 && area_free() > left_free + 2)
        EXPECT_TRUE(area_try_reserve(named_string(run_string::word_1),
                                     static_cast<uint16_t>(area_free() - left_free - 2)));
    walked_night w;
    w.run = capture([&] {
        for (const std::string& p : phones) {
            if (gather_phone(reinterpret_cast<const uint8_t*>(p.data()))) continue;
            if (!area_try_assign(scratch, reinterpret_cast<const uint8_t*>(p.data()), 12)) {
                ++w.copies_failed;
                return;
            }
            insert_ordered(scratch);
            area_release(scratch);
        }
        merge_gathered();
    });
    w.list = entries();
    w.used = area_used();
    w.room = area_room();
    return w;
}

std::string numbered(unsigned n) {
    char phone[16];
    std::snprintf(phone, sizeof phone, "555-%03u-%04u", n / 10000 % 1000, n % 10000);
    return phone;
}

// Gathering and merging must leave what the insertions leave, on every
// night: the list, the room, the string space, and where the space runs
// out, the same report at the same request after the same phones.  The
// boards near the limit are walked with every amount of free space over a
// range, so that the end falls on the walk's copy, on a room step and on
// the list's copy in turn.
TEST_F(PhoneList, GatheringLeavesWhatInsertionsLeave) {
    struct night {
        const char* name;
        unsigned loaded;      // ascending phones loaded, 0, 7, 14, ...
        bool break_order;     // one entry out of order at the end of the list
        unsigned phones;      // drawn at random from `pool` numbers (0, 1, 2, ...)
        unsigned pool;
        uint16_t buffer;      // phones gathered between merges at most; 0: the platform's room
        int free_from, free_to;  // free space left after the load; -1: no ballast
    } nights[] = {
        {"typical", 200, false, 3000, 3200, 0, -1, -1},
        {"already listed", 3000, false, 3000, 2800, 0, -1, -1},
        {"more than fit", 100, false, 4000, 40000, 0, -1, -1},
        {"near the limit", 300, false, 400, 1500, 0, 1000, 1140},
        {"near the limit, listed", 300, false, 400, 600, 0, 300, 400},
        {"near the limit, small buffer", 300, false, 400, 1500, 3, 1000, 1060},
        {"buffer of one", 50, false, 500, 400, 1, -1, -1},
        {"buffer of seven", 50, false, 500, 400, 7, -1, -1},
        {"out of order", 200, true, 1000, 3200, 0, -1, -1},
        {"out of order near the limit", 300, true, 400, 1500, 0, 1000, 1040},
        {"empty list", 0, false, 300, 50, 0, -1, -1},
    };
    for (const night& n : nights) {
        lines loaded;
        for (unsigned i = 0; i < n.loaded; ++i) loaded.push_back(numbered(7 * i));
        if (n.break_order) loaded.push_back(numbered(1));
        if (n.loaded == 0) loaded = {"", blanks12, "1"};  // nulls in order
        std::mt19937 random(n.loaded * 31 + n.phones);
        lines phones(n.phones);
        for (std::string& p : phones) p = random() % 50 == 0 ? nuls12 : numbered(random() % n.pool);
        uint16_t limit = n.buffer == 0 ? dos::gather_capacity() : n.buffer;
        for (int left = n.free_from; left <= n.free_to; left += 2) {
            walked_night inserted = walk_night(loaded, phones, 0, left);
            walked_night gathered = walk_night(loaded, phones, limit, left);
            const std::string what = std::string(n.name) + ", " + std::to_string(left) + " bytes free";
            ASSERT_EQ(gathered.run.ended, inserted.run.ended) << what;
            ASSERT_EQ(gathered.run.output, inserted.run.output) << what;
            ASSERT_EQ(gathered.copies_failed, inserted.copies_failed) << what;
            ASSERT_EQ(gathered.list, inserted.list) << what;
            ASSERT_EQ(gathered.used, inserted.used) << what;
            ASSERT_EQ(gathered.room, inserted.room) << what;
        }
    }
}

}  // namespace
