// Field-level reading and writing shared by both parameter texts. Every read
// checks the JSON type first, so a wrong type never trips RapidJSON and
// simply reads as if the key were absent.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "params/json.h"
#include "params/json_numbers.h"

namespace tervix {
namespace json_fields {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Parses a text up to its first NUL (so a header area's zero fill is
// ignored) with the default grammar and number conversion. Numbers whose
// exponent would overflow RapidJSON's count are bounded first, so that
// they read as they would without the overflow (json_numbers.h); every
// other number reads as RapidJSON reads it. RapidJSON's default parser
// recurses once per nesting level; a text that might nest deeper than a
// host thread's stack affords goes to its iterative parser, which reads
// the same grammar without recursing, but more slowly.
inline void ParseText(rapidjson::Document& doc, const std::string& text) {
    constexpr std::size_t kMaxRecursiveDepth = 256;
    const char* begin = text.c_str();
    const char* end = begin + std::strlen(begin);
    std::string bounded;
    if (json_numbers::BoundNumbers(begin, end, bounded)) {
        begin = bounded.c_str();
        end = begin + bounded.size();
    }
    std::size_t openers = 0;
    for (const char* p = begin; p != end; ++p) {
        openers += (*p == '[') | (*p == '{');
    }
    if (openers <= kMaxRecursiveDepth) {
        doc.Parse(begin);
    } else {
        doc.Parse<rapidjson::kParseIterativeFlag>(begin);
    }
}

// The root object of a parsed text, or null when the text does not parse
// or its root is not an object; every key of a null root is missing.
inline const rapidjson::Value* RootObject(const rapidjson::Document& doc) {
    return !doc.HasParseError() && doc.IsObject() ? &doc : nullptr;
}

// A reader lists its keys once, as X(name) for each, and makes of the list
// an index for each key and the table of their texts:
//   namespace key { enum : std::size_t { KEYS(TERVIX_KEY_INDEX) }; }
//   constexpr std::string_view kKeys[] = {KEYS(TERVIX_KEY_TEXT)};
#define TERVIX_KEY_INDEX(name) name,
#define TERVIX_KEY_TEXT(name) #name,

// The index of the key equal to name, or N when there is none.
template <std::size_t N>
std::size_t KeyIndex(const std::string_view (&keys)[N], std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == name) return i;
    }
    return N;
}

// For each of keys, the value of the first member named exactly so (the same
// length and the same bytes, as FindMember compares), or null; all null for
// a null root. One pass over the members, not one per key: each member is
// tried first against the key after the one matched last, then against all,
// so a text in the writer's order costs one comparison per member read.
template <std::size_t N>
std::array<const rapidjson::Value*, N> FindMembers(
    const rapidjson::Value* root, const std::string_view (&keys)[N]) {
    std::array<const rapidjson::Value*, N> values{};
    if (!root || !root->IsObject()) return values;
    std::size_t next = 0;
    for (auto m = root->MemberBegin(); m != root->MemberEnd(); ++m) {
        const std::string_view name(m->name.GetString(),
                                    m->name.GetStringLength());
        const std::size_t at =
            next < N && keys[next] == name ? next : KeyIndex(keys, name);
        if (at == N) continue;
        if (!values[at]) values[at] = &m->value;
        next = at + 1;
    }
    return values;
}

// A string's bytes up to its first NUL (an escaped \u0000 ends it).
inline std::string_view BytesToNul(const rapidjson::Value& v) {
    const char* s = v.GetString();
    const std::size_t n = v.GetStringLength();
    const void* nul = std::memchr(s, '\0', n);
    return std::string_view(s, nul ? static_cast<const char*>(nul) - s : n);
}

// The same bytes, owned.
inline std::string StringBytes(const rapidjson::Value& v) {
    return std::string(BytesToNul(v));
}

// A signed 32-bit integer, or fallback for anything else (fractions,
// exponents, larger integers, other types, absence).
inline int32_t IntOr(const rapidjson::Value* v, int32_t fallback) {
    return v && v->IsInt() ? v->GetInt() : fallback;
}

// Any JSON number as a double, or fallback. A number past the double
// range (which the reader may turn into an infinity) does not fit, like an
// integer past 32 bits: it reads as absent, and so does a float field's
// number past the float range. The writer has no form for infinities.
inline double NumberOr(const rapidjson::Value* v, double fallback) {
    if (!v || !v->IsNumber()) return fallback;
    const double d = v->GetDouble();
    return std::isfinite(d) ? d : fallback;
}

// Any JSON number rounded to the nearest float, or fallback.
inline float FloatOr(const rapidjson::Value* v, float fallback) {
    const float f = static_cast<float>(NumberOr(v, fallback));
    return std::isfinite(f) ? f : fallback;
}

// Only the literal true is on; any other present value is off.
inline bool SwitchOr(const rapidjson::Value* v, bool fallback) {
    return v ? v->IsTrue() : fallback;
}

// Copies a string value into a fixed field of capacity bytes, cut to
// capacity - 1 bytes and NUL-terminated. The field must already be zero;
// a missing or non-string value leaves it so.
inline void CopyText(const rapidjson::Value* v, char* field,
                     std::size_t capacity) {
    if (!v || !v->IsString()) return;
    const std::string_view bytes = BytesToNul(*v);
    const std::size_t n = bytes.size() < capacity ? bytes.size() : capacity - 1;
    std::memcpy(field, bytes.data(), n);
    field[n] = '\0';
}

// The bytes of a fixed field up to its first NUL, never past the field.
inline std::string FieldBytes(const char* field, std::size_t capacity) {
    const void* nul = std::memchr(field, '\0', capacity);
    return std::string(field,
                       nul ? static_cast<const char*>(nul) - field : capacity);
}

inline void WriteString(Writer& w, const std::string& bytes) {
    w.String(bytes.data(), static_cast<rapidjson::SizeType>(bytes.size()));
}

// Writer::Double refuses NaN and infinities after it has already placed a
// separator, which would leave broken JSON; such values go out as null, which
// every reader takes as absent.
inline void WriteDouble(Writer& w, double d) {
    if (std::isfinite(d)) {
        w.Double(d);
    } else {
        w.Null();
    }
}

inline std::string Finish(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace json_fields
}  // namespace tervix
