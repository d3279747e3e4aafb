// Helpers shared by the parameter text suites.
#pragma once

#include <cstddef>
#include <string>

#include "params/json.h"

namespace tervix {

inline bool ParsesAsObject(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return !doc.HasParseError() && doc.IsObject();
}

// The raw value text of a top-level member of a compact object, as written;
// "<missing>" when the key does not occur.
inline std::string MemberText(const std::string& text, const std::string& key) {
    const std::string head = "\"" + key + "\":";
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return "<missing>";
    const std::size_t begin = at + head.size();
    std::size_t end = begin;
    int depth = 0;
    bool in_string = false;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (in_string) {
            if (c == '\\') {
                ++end;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace tervix
