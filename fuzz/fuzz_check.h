// Shared by the fuzz targets: a failed invariant stops the run with a
// message, so libFuzzer keeps the input that broke it.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "params/json_fields.h"

namespace tervix::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                      \
    ((cond) ? (void)0 : ::tervix::fuzz::Fail(__FILE__, __LINE__, #cond))

// True when a fixed-size text field holds its terminator.
inline bool Terminated(const char* field, size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

// A number of the text as a reader may take it: RapidJSON's default
// conversion, or its exact one (the two differ in the last bit of some
// long numbers). A number that its field cannot hold (an infinity after
// the conversion, or after rounding to a float) reads as absent: the
// field's fallback.
struct Number {
    double normal;
    double exact;

    bool Matches(double got, double fallback) const {
        if (!std::isfinite(normal)) return got == fallback;
        return got == normal || got == exact;
    }

    bool MatchesFloat(float got, float fallback) const {
        const float nearest = static_cast<float>(normal);
        if (!std::isfinite(nearest)) return got == fallback;
        return got == nearest || got == static_cast<float>(exact);
    }
};

// A document of our own, parsed as the readers parse, to judge their
// results from outside.
struct Oracle {
    rapidjson::Document doc;
    rapidjson::Document exact;  // the same text, numbers kept as their text
    bool is_object = false;

    explicit Oracle(const std::string& text) {
        // The readers' own parse (the length-taking form of Parse reads a
        // stray BOM byte differently), numbers with exponents past
        // RapidJSON's count bounded as theirs are.
        json_fields::ParseText(doc, text);
        // Exact conversion by strtod, not by RapidJSON's full-precision
        // mode, which passes zero to clz for texts such as 0e308.
        exact.Parse<rapidjson::kParseNumbersAsStringsFlag>(text.c_str());
        is_object = !doc.HasParseError() && doc.IsObject();
    }

    // The first member of that name, or null.
    const rapidjson::Value* Find(const char* key) const {
        return Find(doc, key);
    }

    bool Has(const char* key) const { return Find(key) != nullptr; }

    // Fills out with the key's int; false when absent or not an int.
    bool Int(const char* key, int32_t& out) const {
        const rapidjson::Value* v = Find(key);
        if (v == nullptr || !v->IsInt()) return false;
        out = v->GetInt();
        return true;
    }

    // The key's number; false when absent or not a number.
    bool Num(const char* key, Number& out) const {
        const rapidjson::Value* v = Find(key);
        const rapidjson::Value* e = Find(exact, key);
        if (v == nullptr || !v->IsNumber() || e == nullptr) return false;
        out = {v->GetDouble(), Exact(*e)};
        return true;
    }

    // Element i of the key's array when it is a number.
    bool Element(const char* key, rapidjson::SizeType i, Number& out) const {
        const rapidjson::Value* v = Find(key);
        const rapidjson::Value* e = Find(exact, key);
        if (v == nullptr || e == nullptr || !v->IsArray() || i >= v->Size() ||
            !(*v)[i].IsNumber()) {
            return false;
        }
        out = {(*v)[i].GetDouble(), Exact((*e)[i])};
        return true;
    }

    // The array's strings up to their NUL, when every element is a string.
    bool Strings(const char* key, std::vector<std::string>& out) const {
        const rapidjson::Value* v = Find(key);
        if (v == nullptr || !v->IsArray()) return false;
        out.clear();
        for (const auto& e : v->GetArray()) {
            if (!e.IsString()) return false;
            out.emplace_back(e.GetString());  // stops at an embedded NUL
        }
        return true;
    }

private:
    static double Exact(const rapidjson::Value& number_text) {
        return number_text.IsString()
                   ? std::strtod(number_text.GetString(), nullptr)
                   : std::nan("");
    }

    const rapidjson::Value* Find(const rapidjson::Document& d,
                                 const char* key) const {
        if (!is_object || !d.IsObject()) return nullptr;
        auto it = d.FindMember(key);
        return it == d.MemberEnd() ? nullptr : &it->value;
    }
};

// What a writer makes must be one compact JSON object that reads back.
inline void CheckWrittenText(const std::string& text) {
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(!text.empty() && text.front() == '{' && text.back() == '}');
    Oracle oracle(text);
    FUZZ_CHECK(oracle.is_object);
}

// RapidJSON's default number conversion, which the readers use, is not
// exact for every long number: reading a double's written form may give a
// neighbour a few units in the last place away. Doubles that went through a
// text are compared with that allowance; floats come back exactly.
inline bool SameAfterText(double written, double read) {
    if (written == read) return true;
    if (!std::isfinite(written) || !std::isfinite(read)) return false;
    double step = written;
    for (int ulp = 0; ulp < 4; ++ulp) step = std::nextafter(step, read);
    return written < read ? read <= step : read >= step;
}

}  // namespace tervix::fuzz
