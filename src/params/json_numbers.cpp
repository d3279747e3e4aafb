#include "params/json_numbers.h"

#include <cstdint>

namespace tervix::json_numbers {
namespace {

constexpr int64_t kExponentBound = 999;
// More significant exponent digits than this cannot be counted in 64 bits.
constexpr std::size_t kCountableDigits = 18;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One number as RapidJSON's grammar takes it, as offsets into the text:
// [-] int [. frac] [(e|E) [+|-] exp].
struct Number {
    std::size_t int_begin = 0, int_end = 0;
    std::size_t frac_begin = 0, frac_end = 0;  // empty without a fraction
    bool has_fraction = false;
    std::size_t exp_begin = 0, exp_end = 0;    // the exponent's digits
    bool has_exponent = false;
    bool exp_minus = false;
    std::size_t end = 0;
};

// Reads the number that starts at i. False where the grammar breaks: the
// reader stops with an error there, so nothing after it matters. next is
// where the scan goes on either way.
bool ReadNumber(const char* s, std::size_t n, std::size_t i, Number& number,
                std::size_t& next) {
    std::size_t j = i;
    if (s[j] == '-') ++j;
    next = j;
    if (j == n || !IsDigit(s[j])) return false;
    number.int_begin = j;
    if (s[j] == '0') {
        ++j;
    } else {
        while (j < n && IsDigit(s[j])) ++j;
    }
    number.int_end = j;
    if (j < n && s[j] == '.') {
        number.has_fraction = true;
        number.frac_begin = ++j;
        while (j < n && IsDigit(s[j])) ++j;
        number.frac_end = j;
        if (number.frac_end == number.frac_begin) {
            next = j;
            return false;
        }
    }
    if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        number.has_exponent = true;
        ++j;
        if (j < n && (s[j] == '+' || s[j] == '-')) {
            number.exp_minus = s[j] == '-';
            ++j;
        }
        number.exp_begin = j;
        while (j < n && IsDigit(s[j])) ++j;
        number.exp_end = j;
        if (number.exp_end == number.exp_begin) {
            next = j;
            return false;
        }
    }
    number.end = next = j;
    return true;
}

std::size_t LeadingZeros(const char* s, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end && s[i] == '0') ++i;
    return i - begin;
}

// The written exponent, signed; false when it has too many digits to be
// counted, which is past any bound in either direction.
bool Exponent(const char* s, const Number& number, int64_t& value) {
    value = 0;
    if (!number.has_exponent) return true;
    const std::size_t first =
        number.exp_begin + LeadingZeros(s, number.exp_begin, number.exp_end);
    if (number.exp_end - first > kCountableDigits) return false;
    for (std::size_t i = first; i < number.exp_end; ++i) {
        value = value * 10 + (s[i] - '0');
    }
    if (number.exp_minus) value = -value;
    return true;
}

int64_t Bounded(int64_t exponent) {
    if (exponent > kExponentBound) return kExponentBound;
    if (exponent < -kExponentBound) return -kExponentBound;
    return exponent;
}

// Writes the digits of magnitude at the end of [at, end) of out, zeros
// before them.
void WriteDigits(std::string& out, std::size_t at, std::size_t end,
                 uint64_t magnitude) {
    std::size_t i = end;
    do {
        out[--i] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && i > at);
    while (i > at) out[--i] = '0';
}

std::size_t DigitCount(uint64_t magnitude) {
    std::size_t count = 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++count;
    }
    return count;
}

// The number rewritten in out, a copy of the text at the same offsets.
//
// RapidJSON reads the digits into a significand d and scales it by 10^p,
// p being the written exponent less the fraction digits it counted; it
// refuses the number (too big) when an exponent written without '-' gives
// p > 308. After an integer part of 0, the leading zeros of the fraction
// add nothing to d and count only in p, so moving them into the written
// exponent keeps d, p and the refusal as they were. Past an exponent of
// 999 (with at most a few dozen fraction digits counted besides those
// zeros) the result is 0, or a refusal, either way, so the bound keeps them
// too. The sign and the integer part stay; a non-zero integer part keeps
// its fraction and has only its exponent bounded.
void Rewrite(const char* s, const Number& number, std::string& out) {
    const bool zero_integer = number.int_end - number.int_begin == 1 &&
                              s[number.int_begin] == '0';
    if (!zero_integer || !number.has_fraction) {
        // Only an exponent of more than kMaxExponentDigits digits, which
        // the bound replaces with the same sign.
        WriteDigits(out, number.exp_begin, number.exp_end, kExponentBound);
        return;
    }
    const std::size_t zeros =
        LeadingZeros(s, number.frac_begin, number.frac_end);
    const std::size_t rest = number.frac_begin + zeros;  // the other digits
    // A fraction of zeros alone keeps one.
    const std::size_t moved = rest == number.frac_end ? zeros - 1 : zeros;
    // A text holds far fewer than 10^18 zeros, so an exponent too long to
    // count stays past the bound after they are moved.
    int64_t written = 0;
    const int64_t exponent =
        Exponent(s, number, written)
            ? Bounded(written - static_cast<int64_t>(moved))
            : (number.exp_minus ? -kExponentBound : kExponentBound);
    const uint64_t magnitude =
        static_cast<uint64_t>(exponent < 0 ? -exponent : exponent);

    // ".", the digits kept, "e", the sign, then the exponent's digits.
    const std::size_t kept = number.frac_end - (number.frac_begin + moved);
    const std::size_t exponent_at = number.int_end + 1 + kept;
    // Never short: Extreme() picks only numbers whose zeros or exponent
    // digits leave room for "e", a sign and three digits.
    if (exponent_at + 2 + DigitCount(magnitude) > number.end) return;
    std::size_t at = number.int_end;
    out[at++] = '.';
    for (std::size_t i = number.frac_begin + moved; i < number.frac_end; ++i) {
        out[at++] = s[i];
    }
    out[at++] = 'e';
    out[at++] = exponent < 0 ? '-' : '+';
    WriteDigits(out, at, number.end, magnitude);
}

bool Extreme(const char* s, const Number& number) {
    if (number.has_exponent) {
        const std::size_t digits =
            number.exp_end - number.exp_begin -
            LeadingZeros(s, number.exp_begin, number.exp_end);
        if (digits > kMaxExponentDigits) return true;
    }
    const bool zero_integer = number.int_end - number.int_begin == 1 &&
                              s[number.int_begin] == '0';
    return zero_integer && number.has_fraction &&
           LeadingZeros(s, number.frac_begin, number.frac_end) >
               kMaxLeadingZeros;
}

// Whether an exponent of more than kMaxExponentDigits digits may start at
// s[i], an 'e' or 'E' after a digit.
bool LongExponentAt(const char* s, std::size_t n, std::size_t i) {
    std::size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t digits = 0;
    while (j + digits < n && IsDigit(s[j + digits]) &&
           digits <= kMaxExponentDigits) {
        ++digits;
    }
    return digits > kMaxExponentDigits;
}

// 1 where a digit is followed by 'e' or 'E', else 0. Byte-wide and
// branch-free, so that the compiler tests many bytes at once.
inline unsigned char DigitThenE(const unsigned char* s, std::size_t i) {
    const unsigned char before = static_cast<unsigned char>(s[i - 1] - '0');
    const unsigned char letter = static_cast<unsigned char>(s[i] | 0x20);
    return static_cast<unsigned char>((before < 10) & (letter == 'e'));
}

// Whether the text may hold a number to bound, cheaply: a long exponent
// starts with 'e' or 'E' after a digit, which the keys of a parameter text
// never hold, and a long run of zeros needs a text longer than it.
bool MayHoldOne(const char* s, std::size_t n) {
    if (n > kMaxLeadingZeros) return true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s);
    unsigned char any = 0;
    for (std::size_t i = 1; i < n; ++i) any |= DigitThenE(bytes, i);
    if (any == 0) return false;
    for (std::size_t i = 1; i < n; ++i) {
        if (DigitThenE(bytes, i) && LongExponentAt(s, n, i)) return true;
    }
    return false;
}

}  // namespace

bool BoundNumbers(const char* begin, const char* end, std::string& out) {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (!MayHoldOne(begin, n)) return false;
    bool rewritten = false;
    bool in_string = false;
    std::size_t i = 0;
    while (i < n) {
        const char c = begin[i];
        if (in_string) {
            // An escape takes the byte after it, a quote among them.
            if (c == '\\') {
                i += 2;
                continue;
            }
            in_string = c != '"';
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (c != '-' && !IsDigit(c)) {
            ++i;
            continue;
        }
        Number number;
        std::size_t next = i + 1;
        if (ReadNumber(begin, n, i, number, next) && Extreme(begin, number)) {
            if (!rewritten) out.assign(begin, end);
            rewritten = true;
            Rewrite(begin, number, out);
        }
        i = next > i ? next : i + 1;
    }
    return rewritten;
}

}  // namespace tervix::json_numbers
