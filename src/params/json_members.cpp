#include "params/json_members.h"

#include <cstddef>
#include <cstring>
#include <set>
#include <vector>

#include "params/json_fields.h"

namespace tervix {
namespace {

struct RawMember {
    std::string key;    // as decoded
    std::size_t begin;  // the key's opening quote
    std::size_t end;    // just past the value
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string literal whose opening quote is at `at`.
std::size_t SkipString(const std::string& text, std::size_t at) {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
    }
    return at + 1;
}

// Past the value that starts at `at`: a string, an object or array to its
// matching closer (strings inside minded), or a scalar to its end.
std::size_t SkipValue(const std::string& text, std::size_t at) {
    if (text[at] == '"') return SkipString(text, at);
    if (text[at] == '{' || text[at] == '[') {
        std::size_t depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = SkipString(text, at);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return at + 1;
            ++at;
        }
        return at;
    }
    while (at < text.size() && !IsSpace(text[at]) && text[at] != ',' &&
           text[at] != '}' && text[at] != ']') {
        ++at;
    }
    return at;
}

std::size_t SkipSpace(const std::string& text, std::size_t at) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    return at;
}

// The top-level members of an object text as written, or false when the
// text is no object that parses (as the records read it: up to a NUL).
// Only a text RapidJSON accepts is scanned, so the scan may trust its form.
bool TopLevelMembers(const std::string& given, std::vector<RawMember>& out) {
    const std::string text(given.c_str());
    rapidjson::Document doc;
    json_fields::ParseText(doc, text);
    if (json_fields::RootObject(doc) == nullptr) return false;

    std::size_t at = SkipSpace(text, 0);
    if (at >= text.size() || text[at] != '{') return false;
    at = SkipSpace(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        const std::size_t key_end = SkipString(text, at);
        rapidjson::Document key;
        key.Parse(text.c_str() + at, key_end - at);
        if (key.HasParseError() || !key.IsString()) return false;
        RawMember member{std::string(key.GetString(), key.GetStringLength()),
                         at, 0};
        at = SkipSpace(text, key_end);
        if (at >= text.size() || text[at] != ':') return false;
        at = SkipSpace(text, at + 1);
        if (at >= text.size()) return false;
        member.end = SkipValue(text, at);
        out.push_back(member);
        at = SkipSpace(text, member.end);
        if (at < text.size() && text[at] == ',') at = SkipSpace(text, at + 1);
    }
    return true;
}

}  // namespace

void KeepOtherMembers(const std::string& stored, std::string& written) {
    std::vector<RawMember> kept;
    std::vector<RawMember> own;
    if (!TopLevelMembers(stored, kept) || kept.empty()) return;
    if (!TopLevelMembers(written, own) || written.empty() ||
        written.back() != '}') {
        return;
    }
    std::set<std::string> written_keys;
    for (const RawMember& member : own) written_keys.insert(member.key);

    std::string extra;
    for (const RawMember& member : kept) {
        if (written_keys.count(member.key) != 0) continue;
        extra += ',';
        extra.append(stored, member.begin, member.end - member.begin);
    }
    if (extra.empty()) return;
    written.pop_back();  // the closing brace
    if (own.empty()) extra.erase(0, 1);
    written += extra;
    written += '}';
}

}  // namespace tervix
