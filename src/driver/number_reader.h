// The number reader: the text of the level's word to a number, and that
// number to the level.
//
// The level is what the number written becomes as a double, correctly
// rounded, then rounded to a whole number, halves to the even one.  Near
// k + 1/2 the decision can hang on a digit hundreds of places down, and on
// whether the double lands on the halfway point or next to it, so the
// reader keeps every digit's effect and decides with integers alone.  The
// core holds no floating point, so the DOS program needs no coprocessor,
// and every host gives the same level for the same word.
//
// What it takes, from the first byte:
//  - blanks, TABs and line feeds before the number are skipped;
//  - "&H" and hexadecimal digits, "&O" or "&" and octal digits (H and O in
//    either case), a sign allowed after the prefix and nothing skipped
//    inside; at most 32 bits of digits, read as a two's-complement number,
//    of 16 bits when it fits them and no & suffix follows (&HFFFF is -1);
//  - otherwise a decimal number: a sign, digits with at most one point, an
//    exponent after E or D (either case) with its own sign; blanks, TABs,
//    CRs and line feeds are ignored anywhere among these;
//  - then a type suffix: % asks for a whole number (no point, no exponent)
//    within -32768 to 32767, & for one within -2^31 to 2^31 - 1; ! and #
//    ask for nothing.
// The number ends at the first byte that continues none of these; whatever
// follows is ignored.
//
// Each failure ends the run with the fatal-error report at an address of
// its own in segment 0C10 (tests/support/report_sites.txt names them).
#pragma once

#include <cstdint>

// A number as the reader found it, exact wherever a decision of the run
// depends on it: the sign, the whole part of the magnitude and the first 56
// bits of its fraction, and whether any bit below those is set.  That is
// all the level needs: it turns only halfway between k + 1/2 and the
// doubles next to it, and for every k below 65536 those points are
// multiples of 2^-54.
struct number_value {
    bool negative;
    bool beyond_levels;  // the magnitude is 65536 or more: no level
    uint16_t whole;      // the whole part of the magnitude, unless beyond
    uint64_t fraction;   // the fraction of the magnitude times 2^56, cut
    bool inexact;        // the fraction goes on below 2^-56
};

// Reads a number: &H hexadecimal, &O or & octal, otherwise decimal with an
// optional point and E or D exponent, then an optional type suffix % & ! #.
// Text that is no number gives 0.  The value is the number written, kept as
// number_value says, from all its digits and without floating point.  Does
// not return on failure: a value that would round to no finite double,
// hexadecimal or octal digits beyond 32 bits ("Overflow"), or a number its
// % or & suffix does not allow ("Type mismatch") end the run with the
// fatal-error report.
number_value parse_number(const uint8_t* text, uint16_t length);

// The whole number nearest to the double nearest the value, halves to the
// even one.  A result outside -32768 to 32767 ends the run with the
// fatal-error report for "Overflow".
int16_t round_to_int16(const number_value& value);

