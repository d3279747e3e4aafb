// The members of the parameter text that only the shipped engines read
// (backends/common/output_rules.h): how a detector's output is laid out
// and suppressed, and how the image is fitted to the input. The library's
// records hold none of them, so the tool keeps them in the stored text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "params/json.h"

namespace tervix::tool {

// The member names, in the order they are stored.
const std::vector<std::string>& EngineMemberNames();

// A member and its value as JSON text, e.g. {"nms", "\"agnostic\""}.
using EngineMember = std::pair<std::string, std::string>;

// The JSON text of a member's value given as a command-line word: a
// quoted string, or for pad_value the number. False with a reason when
// the member takes no such value.
bool EngineMemberValue(const std::string& name, const std::string& word,
                       std::string& json, std::string& reason);

// Checks a member's value as a parameter text holds it; its JSON text, or
// false with a reason.
bool EngineMemberFromJson(const std::string& name, const rapidjson::Value& value,
                          std::string& json, std::string& reason);

// The members a parameter text holds, checked (false with a reason).
bool EngineMembersOfText(const std::string& text,
                         std::vector<EngineMember>& members,
                         std::string& reason);

// The text with each member set to its value (added at the end when
// absent); the text must be a JSON object.
std::string WithEngineMembers(const std::string& text,
                              const std::vector<EngineMember>& members);

// "detection_layout  yolo" lines for info: each member's value or its
// default, and whether the text gives it.
struct EngineMemberView {
    std::string name;
    std::string value;  // as shown: yolo, 114
    bool given;
};
std::vector<EngineMemberView> ViewEngineMembers(const std::string& text);

}  // namespace tervix::tool
