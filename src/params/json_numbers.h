// Numbers that RapidJSON 1.1.0 cannot read without overflowing its int
// exponent arithmetic, made harmless before it sees them.
//
// Its reader counts a number's decimal exponent in an int: the digits of
// the written exponent, less one for each fraction digit it reads (every
// leading zero of a fraction whose integer part is 0 included). A written
// exponent near the int's end (1.5e-2147483640), or a fraction with a run
// of leading zeros hundreds of millions long, overflows that count, which
// is undefined behaviour. Any exponent past a few hundred already gives 0
// or a number too big, so such a number is rewritten, in place and at the
// same length, to one that reads exactly as it would were the count
// unbounded: the same digits, the same sign, the leading zeros of the
// fraction moved into the exponent, and that exponent cut to at most 999
// either way.
#pragma once

#include <cstddef>
#include <string>

namespace tervix::json_numbers {

// A number whose exponent has more significant digits than this, or whose
// fraction (after an integer part of 0) starts with more zeros than that,
// is rewritten. Every number below both bounds is left byte for byte as it
// is, and RapidJSON reads it without overflow.
constexpr std::size_t kMaxExponentDigits = 4;
constexpr std::size_t kMaxLeadingZeros = 10000;

// Fills out with the text from begin to end, every such number outside
// strings rewritten; false, out untouched, when there is none. The text
// keeps its length and every byte outside those numbers, so offsets in it
// stay as they were.
bool BoundNumbers(const char* begin, const char* end, std::string& out);

}  // namespace tervix::json_numbers
