/*
 * Checks the data area, one store of limited size that holds the named strings, the list's entries
 * and the list's room, by comparing its byte counts and its strings after each kind of change.
 * Most tests build a layout with holes in it and then reserve everything that is left, which can
 * succeed only if the area packs its strings together; the survivors must then still be found
 * through their owners with the same bytes. The area is shared state, so the fixture resets it
 * before each test, and the exact counts depend on that. The long insertion test runs the same
 * operations against a std::vector.
 */
#include "phones/data_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Entries count from 1. Position 0 exists too and takes room, but serves as the place where a new
// entry waits.
string_id slot(int16_t position) { return list_position(position); }

// Returns a copy, so the text stays as it was read when the area later moves its strings.
std::string text_of(string_id id) {
    bytes_view v = area_view(id);
    return std::string(reinterpret_cast<const char*>(v.data), v.length);
}

bool assign(string_id id, const std::string& text) {
    return area_try_assign(id, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint16_t>(text.size()));
}

class DataArea : public ::testing::Test {
  protected:
    void SetUp() override { area_reset(); }
};

TEST(DataAreaCost, LengthMadeEvenPlusTwo) {
    // An odd length is rounded up first: 3 becomes 4, plus 2 is 6, and 13 becomes 14, plus 2 is
    // 16. The empty string is the exception and costs nothing.
    const std::pair<uint32_t, uint32_t> table[] = {
        {0, 0}, {1, 4}, {2, 4}, {3, 6}, {12, 14}, {13, 16}, {512, 514}};
    for (auto [length, cost] : table) EXPECT_EQ(string_cost(length), cost) << length;
}

TEST_F(DataArea, CountsRoomAndStrings) {
    ASSERT_TRUE(area_try_set_room(10));
    // Each position takes 4 bytes, so a room of 10 costs 4 * 11 = 44, and the room of 3 below
    // costs 4 * 4 = 16.
    EXPECT_EQ(area_used(), 44);  // position 0 included
    ASSERT_TRUE(assign(slot(1), "555-123-4567"));
    ASSERT_TRUE(assign(slot(2), ""));
    ASSERT_TRUE(assign(named_string(run_string::line), "abc"));
    // The phone of 12 bytes costs 14, the empty entry nothing, and "abc" costs 4 + 2 = 6.
    EXPECT_EQ(area_used(), 44 + 14 + 0 + 6);
    area_release(slot(1));
    area_release(named_string(run_string::line));
    EXPECT_EQ(area_used(), 44);
    ASSERT_TRUE(area_try_set_room(3));
    EXPECT_EQ(area_used(), 16);
}

TEST_F(DataArea, RefusesExactlyPastTheLimit) {
    // One string that leaves exactly 4 bytes: a 1- or 2-byte string fits,
    // nothing more does, and a failed request changes nothing.
    const uint16_t length = data_area_size - 2 - 4;
    ASSERT_TRUE(area_try_reserve(named_string(run_string::line), length));
    EXPECT_EQ(area_free(), 4);
    // "abc" would cost 6 and a room of 1 would cost 4 * 2 = 8, both more than the 4 bytes left,
    // while "ab" costs exactly 4.
    EXPECT_FALSE(assign(named_string(run_string::phone), "abc"));
    EXPECT_FALSE(area_try_set_room(1));
    EXPECT_EQ(area_free(), 4);
    EXPECT_TRUE(assign(named_string(run_string::phone), "ab"));
    EXPECT_EQ(area_free(), 0);
    // A third byte would raise the cost of the phone from 4 to 6 with nothing free, so it is
    // refused and the two bytes stay.
    EXPECT_FALSE(area_try_append_byte(named_string(run_string::phone), 'c'));
    EXPECT_EQ(text_of(named_string(run_string::phone)), "ab");
}

TEST_F(DataArea, ReusesFreedSpaceAcrossHoles) {
    // Fill the area with small strings, free every other one, then ask for
    // one string as large as all the holes together: it must fit, and the
    // survivors must keep their bytes.
    const uint16_t positions = 2000;
    ASSERT_TRUE(area_try_set_room(positions));
    int16_t stored = 0;
    for (int16_t p = 1; p <= positions; ++p) {
        if (!assign(slot(p), "entry-" + std::to_string(p))) break;
        stored = p;
    }
    ASSERT_GT(stored, 1000);
    uint16_t freed = 0;
    // Every second string goes, so the holes lie between survivors and no two of them touch.
    for (int16_t p = 1; p <= stored; p += 2) {
        freed = static_cast<uint16_t>(freed + string_cost(area_length(slot(p))));
        area_release(slot(p));
    }
    // The 2 is the fixed part of a string's cost. As every cost is even, so is the free space, and
    // a string of this length takes all of it.
    uint16_t want = static_cast<uint16_t>(area_free() - 2);
    ASSERT_GT(area_free(), freed);
    ASSERT_TRUE(area_try_reserve(named_string(run_string::line), want));
    EXPECT_EQ(area_free(), 0);
    for (int16_t p = 2; p <= stored; p += 2) ASSERT_EQ(text_of(slot(p)), "entry-" + std::to_string(p));
}

TEST_F(DataArea, GrowsAStringThatIsNotLast) {
    ASSERT_TRUE(area_try_set_room(10));
    ASSERT_TRUE(assign(named_string(run_string::line), "ab"));
    ASSERT_TRUE(assign(slot(1), "first"));
    ASSERT_TRUE(assign(slot(2), "second"));
    area_release(slot(1));
    // The line lies before "second", so it cannot simply grow where it is. Old and new text
    // together are 6 bytes and cost 8, as "second" does, and the freed "first" no longer counts.
    ASSERT_TRUE(area_try_append(named_string(run_string::line), reinterpret_cast<const uint8_t*>("cdef"), 4));
    EXPECT_EQ(text_of(named_string(run_string::line)), "abcdef");
    EXPECT_EQ(text_of(slot(2)), "second");
    EXPECT_EQ(area_used(), 44 + string_cost(6) + string_cost(6));
}

TEST_F(DataArea, RoomGrowthKeepsEntriesAndMovesThemOnCompaction) {
    ASSERT_TRUE(area_try_set_room(10));
    for (int16_t p = 1; p <= 10; ++p) ASSERT_TRUE(assign(slot(p), std::string(static_cast<size_t>(p), 'x')));
    ASSERT_TRUE(area_try_set_room(20));
    for (int16_t p = 11; p <= 20; ++p) EXPECT_EQ(area_length(slot(p)), 0) << p;
    for (int16_t p = 1; p <= 10; ++p) EXPECT_EQ(text_of(slot(p)), std::string(static_cast<size_t>(p), 'x'));
    // The target comes first: position 15 takes over the string of position 3, which is left
    // empty.
    area_move(slot(15), slot(3));
    EXPECT_EQ(area_length(slot(3)), 0);
    area_release(slot(1));
    // Taking all the free space, including the hole of entry 1, forces the strings to move. The
    // moved string must then be found through position 15, its new owner.
    ASSERT_TRUE(area_try_reserve(named_string(run_string::line), static_cast<uint16_t>(area_free() - 2)));
    EXPECT_EQ(text_of(slot(15)), "xxx");
    EXPECT_EQ(text_of(slot(10)), std::string(10, 'x'));
}

TEST_F(DataArea, CopiesPartOfAnotherString) {
    ASSERT_TRUE(assign(named_string(run_string::record_buffer), std::string(78, 'r') + "555-123-4567X"));
    // The X after the phone would show up if the copy took one byte too many, and the r before it
    // if it started too early.
    ASSERT_TRUE(area_try_copy(named_string(run_string::phone), named_string(run_string::record_buffer), 78, 12));
    EXPECT_EQ(text_of(named_string(run_string::phone)), "555-123-4567");
}

TEST_F(DataArea, ShiftsMoveStringsAsMovesDo) {
    ASSERT_TRUE(area_try_set_room(20));
    for (int16_t p = 1; p <= 10; ++p) ASSERT_TRUE(assign(slot(p), "entry-" + std::to_string(p)));
    ASSERT_TRUE(assign(named_string(run_string::line), "line"));
    const uint16_t used = area_used();
    auto entry = [](int p) { return "entry-" + std::to_string(p); };

    // Positions 3 to 10 move up by one to 4 to 11 and leave 3 empty; the shift back needs that
    // empty position and leaves 11 empty. Only owners change, so the bytes in use stay the same.
    area_shift_toward_end(3, 10);
    EXPECT_EQ(area_length(slot(3)), 0);
    for (int16_t p = 4; p <= 11; ++p) EXPECT_EQ(text_of(slot(p)), entry(p - 1)) << p;
    area_shift_toward_start(4, 11);
    EXPECT_EQ(area_length(slot(11)), 0);
    for (int16_t p = 1; p <= 10; ++p) EXPECT_EQ(text_of(slot(p)), entry(p)) << p;
    EXPECT_EQ(area_used(), used);

    // Compaction after the shifts: every string keeps its bytes and owner.
    area_release(slot(5));
    area_shift_toward_start(6, 10);  // entries 6 to 10 now at 5 to 9
    area_release(slot(1));
    ASSERT_TRUE(area_try_reserve(named_string(run_string::file_buffer), static_cast<uint16_t>(area_free() - 2)));
    EXPECT_EQ(area_free(), 0);
    EXPECT_EQ(text_of(slot(2)), entry(2));
    for (int16_t p = 5; p <= 9; ++p) EXPECT_EQ(text_of(slot(p)), entry(p + 1)) << p;
    EXPECT_EQ(area_length(slot(10)), 0);
    EXPECT_EQ(text_of(named_string(run_string::line)), "line");
    // Once more, after owners written afresh by that compaction, through
    // growing a string that is not last.
    area_release(named_string(run_string::file_buffer));
    area_shift_toward_end(2, 9);  // entries 2, 3, 4, 6 ... 10 now at 3 to 10
    ASSERT_TRUE(area_try_append(named_string(run_string::line), reinterpret_cast<const uint8_t*>("-longer"), 7));
    ASSERT_TRUE(area_try_reserve(named_string(run_string::file_buffer), static_cast<uint16_t>(area_free() - 2)));
    EXPECT_EQ(text_of(named_string(run_string::line)), "line-longer");
    EXPECT_EQ(area_length(slot(2)), 0);
    EXPECT_EQ(text_of(slot(3)), entry(2));
    EXPECT_EQ(text_of(slot(5)), entry(4));
    // Entry 5 is gone, and the last shift moved the later entries up by one again, so from 6 on
    // each entry is back at its own number.
    for (int16_t p = 6; p <= 10; ++p) EXPECT_EQ(text_of(slot(p)), entry(p)) << p;
}

// The insertion of a phone: a copy above the phone's string, shifts, a move
// into place, the phone released below the copy (which then slides down
// into its place), mixed with removals; against a model, until the area is
// full and must compact.
TEST_F(DataArea, InsertionsAndRemovalsKeepEveryEntry) {
    std::vector<std::string> model;
    const string_id phone = named_string(run_string::phone);
    ASSERT_TRUE(area_try_set_room(10));
    // A fixed seed makes each run take the same steps. The result comes from the upper bits,
    // because the low bits of such a generator repeat after a short period.
    unsigned seed = 12345;
    auto next = [&seed](unsigned bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    auto check = [&model] {
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(text_of(slot(static_cast<int16_t>(i + 1))), model[i]) << i + 1;
    };
    for (int step = 0; step < 3000; ++step) {
        const int16_t count = static_cast<int16_t>(model.size());
        if (count > 20 && next(4) == 0) {
            const int16_t at = static_cast<int16_t>(1 + next(static_cast<unsigned>(count)));
            // The position is emptied before the entries after it shift down into it. For the last
            // entry there is nothing to shift.
            area_release(slot(at));
            if (at < count) area_shift_toward_start(static_cast<int16_t>(at + 1), count);
            model.erase(model.begin() + (at - 1));
            // Giving a position back straightens the ring of the room's slots.
            if (next(2) == 0) ASSERT_TRUE(area_try_set_room(static_cast<uint16_t>(area_room() - 1)));
            continue;
        }
        if (static_cast<uint16_t>(count) == area_room()) {
            // A refusal here or below ends the loop with the area full. The model has not yet been
            // given the new text, so it still matches the list.
            if (!area_try_set_room(static_cast<uint16_t>(area_room() + 10))) break;
        }
        const std::string text = "phone-" + std::to_string(step) + std::string(next(3), '+');
        if (!assign(phone, text)) break;
        // The copy waits in position 0 while the phone still holds its own string, so for a moment
        // both must fit.
        if (!area_try_copy(slot(0), phone, 0, area_length(phone))) {
            area_release(phone);
            break;
        }
        // From 1 to count + 1, where the last means adding at the end. The shift is then skipped,
        // but area_open_position is called even so and must cope with an empty range.
        const int16_t at = static_cast<int16_t>(1 + next(static_cast<unsigned>(count + 1)));
        // Either way, as the list inserts: the positions after, or before.
        if (next(2) == 0)
            area_open_position(at, count);
        else if (at <= count)
            area_shift_toward_end(at, count);
        // This empties position 0 again for the next insertion.
        area_move(slot(at), slot(0));
        area_release(phone);
        model.insert(model.begin() + (at - 1), text);
        if (step % 97 == 0) check();
    }
    check();
    ASSERT_GT(model.size(), 1000u);
    // One last compaction with the area completely full, after which each entry must still match
    // the model.
    ASSERT_TRUE(area_try_reserve(named_string(run_string::file_buffer), static_cast<uint16_t>(area_free() - 2)));
    EXPECT_EQ(area_free(), 0);
    check();
}

TEST_F(DataArea, AppendsPartOfAnotherString) {
    ASSERT_TRUE(area_try_set_room(10));
    ASSERT_TRUE(assign(named_string(run_string::file_buffer), "..555-123-4567.."));
    ASSERT_TRUE(assign(named_string(run_string::line), "x"));
    ASSERT_TRUE(assign(slot(1), "after the line"));  // the line is no longer last
    ASSERT_TRUE(area_try_append_from(named_string(run_string::line), named_string(run_string::file_buffer), 2, 12));
    EXPECT_EQ(text_of(named_string(run_string::line)), "x555-123-4567");
    EXPECT_EQ(text_of(named_string(run_string::file_buffer)), "..555-123-4567..");
    EXPECT_EQ(text_of(slot(1)), "after the line");
    EXPECT_EQ(area_used(), 44 + string_cost(16) + string_cost(13) + string_cost(14));
    // Refused whole, changing nothing, when the result would not fit.
    ASSERT_TRUE(area_try_reserve(named_string(run_string::phone), static_cast<uint16_t>(area_free() - 2 - 1)));
    EXPECT_FALSE(area_try_append_from(named_string(run_string::line), named_string(run_string::file_buffer), 0, 3));
    EXPECT_EQ(text_of(named_string(run_string::line)), "x555-123-4567");
    EXPECT_TRUE(area_try_append_from(named_string(run_string::line), named_string(run_string::file_buffer), 0, 1));
    EXPECT_EQ(text_of(named_string(run_string::line)), "x555-123-4567.");
}

}  // namespace
