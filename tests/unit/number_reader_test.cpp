/*
 * Feeds tables of words to the number parser and to the rounding that makes a 16-bit level of its
 * result. The first table runs both steps inside an output capture, because a refused word ends
 * the run with a message and an exit code instead of returning a value. The second table stops
 * after the parser and compares the sign, whole part and binary fraction that the rounding works
 * from.
 */
#include "driver/number_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "report_sites.h"
#include "run_capture.h"
#include "test_text.h"

using namespace std::string_literals;

namespace {

// What the third word becomes: a level, or the fatal-error report with the
// message and the place that must name it.
struct outcome {
    const char* message;  // nullptr: the level below
    const char* site;  // its name in tests/support/report_sites.txt
    int16_t level;
};
// The null message marks a word that is accepted, and the test loop branches on it.
constexpr outcome gives(int16_t level) { return {nullptr, nullptr, level}; }
// Three of these outcomes share the message Overflow and two share Type mismatch, so only the site
// tells which check refused the word.
constexpr outcome too_large{"Overflow", "level.decimal", 0};
constexpr outcome too_many_digits{"Overflow", "level.digits", 0};
constexpr outcome not_percent{"Type mismatch", "level.percent", 0};
constexpr outcome not_ampersand{"Type mismatch", "level.ampersand", 0};
constexpr outcome out_of_range{"Overflow", "level.range", 0};

// Runs each word through parse_number and then round_to_int16, and expects either the level or one
// particular report. The rows also fix which check comes first: 1E400% is an overflow although
// 1E2% is a type mismatch, so the size of the number is judged before its suffix.
TEST(NumberReader, ThirdWordBecomesLevel) {
    // A leading & starts octal digits, or hexadecimal ones after H, so &144 is 64 + 32 + 4 = 100.
    // Values up to FFFFh are taken as 16-bit patterns, which makes &HFFFF -1. Larger ones are
    // taken as 32-bit patterns: &HFFFF8000 is -32768 and just fits, while &HFFFF7FFF is -32769 and
    // does not. With the & suffix &HFFFF stays 65535 and is out of range.
    struct level_case {
        // May hold line feeds and tabs. Line feeds inside a decimal number are skipped, so the row
        // with one after each character reads as -1.5E1, which is -15.
        std::string word;
        // The % suffix asks for a whole number in the 16-bit range and the & suffix for one in the
        // 32-bit range, both written without a point or exponent. Thus 40000% is a type mismatch,
        // while 40000& passes its suffix check and fails only as a level.
        outcome expected;
    };
    // Halves go to the even neighbour, so 10.5 gives 10 and 11.5 gives 12, and -32768.5 still fits
    // as -32768. The text counts as its nearest double. Near 12858 doubles are 2^-39 apart, about
    // 1.82E-12, so half a step is about 0.91E-12. The row 12858.5000000000009900094 lies 0.99E-12
    // above the half, becomes the next double up, and gives 12859 instead of the even 12858. Near
    // 10 the same happens with an excess of 1E-15, but not with one of 1E-25.
    const level_case cases[] = {
        // decimal
        {"", gives(0)},
        {"20", gives(20)},
        {"12ABC", gives(12)},
        {"ABC", gives(0)},
        {"$5", gives(0)},
        {"1,000", gives(1)},
        {"+5", gives(5)},
        {"-7", gives(-7)},
        {"-", gives(0)},
        {"+-5", gives(0)},
        {".", gives(0)},
        {"\"20\"", gives(0)},
        {"2.5.5", gives(2)},  // a second point ends the number
        {".5E1", gives(5)},
        {"7.", gives(7)},
        {"0000000000000000000000000000042", gives(42)},
        {"42.00000000000000000000000000009", gives(42)},
        {"\n\t 20", gives(20)},
        {"2\n0", gives(20)},
        {"-\n1\n.\n5\nE\n1", gives(-15)},
        // rounding, halves to even
        {"10.5", gives(10)},
        {"11.5", gives(12)},
        {"-2.5", gives(-2)},
        {"-3.5", gives(-4)},
        {"-0.5", gives(0)},
        {"0.5", gives(0)},
        {"0.4", gives(0)},
        {"0.6", gives(1)},
        {"-0.6", gives(-1)},
        {"2.5000000001", gives(3)},
        // exponents
        {"1E2", gives(100)},
        {"1D2", gives(100)},
        {"1e2", gives(100)},
        {"1d2", gives(100)},
        {"1E", gives(1)},
        {"2D", gives(2)},
        {"1E+", gives(1)},
        {"1E-", gives(1)},
        {"15E-1", gives(2)},
        {"1E-400", gives(0)},
        {"1E-99999999999999999999", gives(0)},
        {"0E400", gives(0)},
        {"0.0000000000000000000000000000000000000000000001E50", gives(10000)},
        // the 16-bit range
        {"32767", gives(32767)},
        {"32767.4", gives(32767)},
        {"32767.49999999", gives(32767)},
        {"32767.5", out_of_range},
        {"32768", out_of_range},
        {"99999", out_of_range},
        {"1E5", out_of_range},
        {"1E308", out_of_range},
        {"12345678901234567890123", out_of_range},
        {"-32768", gives(-32768)},
        {"-32768.5", gives(-32768)},
        {"-32768.50001", out_of_range},
        {"-32769", out_of_range},
        // the nearest double decides, not the digits: within half an ulp of
        // k + 1/2 the value is k + 1/2, and just beyond it is not
        {"10.500000000000001", gives(11)},
        {"10.5000000000000000000000001", gives(10)},
        {"11.4999999999999999999999999", gives(12)},
        {"0.50000000000000005551115123125782702118", gives(0)},
        {"0.50000000000000005551115123125782702119", gives(1)},
        {"0.49999999999999997224442438437108648940", gives(0)},
        {"0.49999999999999997224442438437108648941", gives(0)},
        {"1.49999999999999988897769753748434595763683319091796875", gives(2)},
        {"1.49999999999999988897769753748434595763683319091796874", gives(1)},
        {"12858.5000000000009900094", gives(12859)},
        {"32766.50000000000181901690666563808917999267578125", gives(32767)},
        {"32767.49999999999818100878110271878540515899658203125", gives(32767)},
        {"32767.4999999999981810087811027187854051589965820312", gives(32767)},
        {"32767.499999999998181010596454143524169921875", out_of_range},
        {"32767.499999999998181010596454143524169921874", gives(32767)},
        {"32766.500000000001818989403545856475830078125", gives(32766)},
        {"32766.500000000001818989403545856475830078126", gives(32767)},
        {"-32768.50000000000000000001", gives(-32768)},
        {"-32768.50000000000363797880709171295166015625", gives(-32768)},
        {"-32768.50000000000363797880709171295166015626", out_of_range},
        {"32766500000000001818989403545856475830078126E-39", gives(32767)},
        {"0.000000000327665000000000018189894035458564758300781250E14", gives(32766)},
        {"-3276849999999999636202119290828704833984375D-38", gives(-32768)},
        // beyond double range
        {"1E400", too_large},
        {"1.8E308", too_large},
        {"-1.8E308", too_large},
        {"1E99999999999999999999", too_large},
        {"1E400%", too_large},
        {"1.7976931348623158E308", out_of_range},
        {"1.7976931348623159E308", too_large},
        {"179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791.9999", out_of_range},
        {"179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792", too_large},
        {"0.0179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791E310", out_of_range},
        {"-17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447573027006985557136695962284291481986083493647529271907416844436551070434271155969950809304288017790417449779.2E1", too_large},
        // hexadecimal and octal
        {"&H64", gives(100)},
        {"&h64", gives(100)},
        {"&144", gives(100)},
        {"&O144", gives(100)},
        {"&o144", gives(100)},
        {"\n&H64", gives(100)},
        {"&HfF", gives(255)},
        {"&HFFFF", gives(-1)},
        {"&H8000", gives(-32768)},
        {"&H7FFF", gives(32767)},
        {"&H10000", out_of_range},
        {"&HFFFF&", out_of_range},
        {"&H-10", gives(-16)},
        {"&H+10", gives(16)},
        {"&-10", gives(-8)},
        {"&H--1", gives(0)},
        {"&H", gives(0)},
        {"&", gives(0)},
        {"&O", gives(0)},
        {"&H1G", gives(1)},
        {"&H\n10", gives(0)},  // nothing is skipped in this form
        {"&19", gives(1)},
        {"&H000000000064", gives(100)},
        {"&HFFFFFFFF", gives(-1)},
        {"&HFFFF8000", gives(-32768)},
        {"&HFFFF7FFF", out_of_range},
        {"&H80000000", out_of_range},
        {"&H-8000", gives(-32768)},
        {"&H-8001", out_of_range},
        {"&O37777777777", gives(-1)},
        {"&H100000000", too_many_digits},
        {"&O40000000000", too_many_digits},
        {"&H-100000000", too_many_digits},
        // type suffixes
        {"100%", gives(100)},
        {"-32768%", gives(-32768)},
        {"-%", gives(0)},
        {"1.5%", not_percent},
        {"1.0%", not_percent},
        {"5.%", not_percent},
        {"1E2%", not_percent},
        {"1E%", not_percent},
        {"40000%", not_percent},
        {"32768%", not_percent},
        {"-32769%", not_percent},
        {"1.5\n%", not_percent},  // the suffix follows the ignored line feed
        {"&HFFFF%", gives(-1)},
        {"&HFFFFFFFF%", gives(-1)},
        {"&H-8000%", gives(-32768)},
        {"&H10000%", not_percent},
        {"&H-8001%", not_percent},
        {"40000&", out_of_range},
        {"100&", gives(100)},
        {"2147483647&", out_of_range},
        {"-2147483648&", out_of_range},
        {"2147483648&", not_ampersand},
        {"-2147483649&", not_ampersand},
        {"1.5&", not_ampersand},
        {"1E2&", not_ampersand},
        {"&H7FFFFFFF&", out_of_range},
        {"&H-80000000&", out_of_range},
        {"&H80000000&", not_ampersand},
        {"&HFFFFFFFF&", not_ampersand},
        {"&H-80000001&", not_ampersand},
        {"&H10&", gives(16)},
        {"&&", gives(0)},
        {"20!", gives(20)},
        {"20#", gives(20)},
        {"1.5!", gives(2)},
        {"1.5E1#", gives(15)},
        {"20$", gives(20)},
        {"20%%", gives(20)},
    };
    for (const level_case& c : cases) {
        // Words with control characters are shown in readable form when a row fails.
        SCOPED_TRACE(visible(c.word));
        // No row expects 12345, so a level that was never assigned cannot pass for a result.
        int16_t level = 12345;
        // The capture notes whether the run was ended and collects what it printed, so the table
        // can go on after a refused word.
        captured_run run = capture([&] {
            // The parser takes a length of 16 bits; the longest word here has a few hundred
            // characters.
            level = round_to_int16(parse_number(bytes(c.word), static_cast<uint16_t>(c.word.size())));
        });
        if (c.expected.message == nullptr) {
            EXPECT_FALSE(run.ended);
            // An accepted word must print nothing.
            EXPECT_EQ(run.output, "");
            EXPECT_EQ(level, c.expected.level);
        } else {
            EXPECT_TRUE(run.ended);
            EXPECT_EQ(run.exit_code, 255);
            // The line end before the message and the words after it pin the whole message, so a
            // longer text that merely contains it does not match.
            EXPECT_NE(run.output.find("\r\n"s + c.expected.message + " in line"), std::string::npos)
                << visible(run.output);
            // The line end after the address keeps a longer address with the same beginning from
            // matching.
            EXPECT_NE(run.output.find(" at address "s + report_site(c.expected.site) + "\r\n"), std::string::npos)
                << visible(run.output);
        }
    }
}

// Looks at the parser's result before any rounding, where a wrong low bit shows directly instead
// of only in the rare word whose level it would change.
TEST(NumberReader, ValueIsExact) {
    // The magnitude's whole part and its fraction cut at 2^-56, as the
    // level needs them; beyond 65535 only the sign is kept.
    struct value_case {
        std::string text;
        // In the rows the members stand in the order negative, beyond_levels, whole, fraction,
        // inexact. The last one says that something other than zero was cut off below 2^-56, which
        // tells an exact half from one with a little more.
        number_value value;
    };
    // The fraction counts units of 2^-56. So 0.5 is 2^55 units and exact, while 0.4 repeats the
    // digit 6 without end and is marked inexact. For 1E-16 the count is about 7.2, kept as 7; for
    // 1E-17 it is about 0.72, kept as 0 but still inexact. The sign of -0 is kept, and &H8000 is
    // already negative here with a whole part of 32768.
    const value_case cases[] = {
        {"0.5", {false, false, 0, 0x80000000000000, false}},
        {"2.5E-1", {false, false, 0, 0x40000000000000, false}},
        {"0.4", {false, false, 0, 0x66666666666666, true}},
        {"0.3", {false, false, 0, 0x4CCCCCCCCCCCCC, true}},
        {"1.2.3E1", {false, false, 1, 0x33333333333333, true}},
        {"1.5D3", {false, false, 1500, 0, false}},
        {" \t- 1\r2", {true, false, 12, 0, false}},
        {"-0", {true, false, 0, 0, false}},
        {"1E-16", {false, false, 0, 7, true}},
        {"1E-17", {false, false, 0, 0, true}},
        {"1E-400", {false, false, 0, 0, true}},
        {"0.0000000000000000000000000001", {false, false, 0, 0, true}},
        {"12345.678901234567890123456789", {false, false, 12345, 0xADCC78A7AEE07A, true}},
        {"655.3599999E2", {false, false, 65535, 0xFFFF583A53B8E4, true}},
        {"65536", {false, true, 0, 0, false}},
        {"-1E300", {true, true, 0, 0, false}},
        {"&H-FFFFFFFF", {true, true, 0, 0, false}},
        {"&HFFFF&", {false, false, 65535, 0, false}},
        {"&H-80000000&", {true, true, 0, 0, false}},
        {"&H8000", {true, false, 32768, 0, false}},
        {"40000&", {false, false, 40000, 0, false}},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(visible(c.text));
        // Starts zeroed, so the comparisons below have defined values to read even if the parser
        // ends the run.
        number_value value{};
        captured_run run = capture([&] {
            value = parse_number(bytes(c.text), static_cast<uint16_t>(c.text.size()));
        });
        // None of these words may end the run, not even 65536 or -1E300: that a value does not fit
        // a level is reported by the rounding, not by the parser.
        EXPECT_FALSE(run.ended) << visible(run.output);
        EXPECT_EQ(value.negative, c.value.negative);
        EXPECT_EQ(value.beyond_levels, c.value.beyond_levels);
        // Beyond 65535 the other members carry no meaning, so they are not compared.
        if (!c.value.beyond_levels) {
            EXPECT_EQ(value.whole, c.value.whole);
            EXPECT_EQ(value.fraction, c.value.fraction);
            EXPECT_EQ(value.inexact, c.value.inexact);
        }
    }
}

}  // namespace
