/*
 * Turns the four engine settings of a parameter text between command-line words, JSON values and
 * the lines that info shows. A word or a JSON value is checked by the backend's own parsers and
 * becomes a small piece of JSON text, and WithEngineMembers later parses such pieces and merges
 * them into the stored text. Reading runs the other way: EngineMembersOfText collects the checked
 * members a text holds, and ViewEngineMembers sets them beside the values the backend rules give.
 * There is no shared state apart from the constant list of names.
 */
#include "engine_members.h"

#include <cstdlib>

#include "output_rules.h"
#include "params/json_fields.h"

namespace tervix::tool {
namespace {

using backend::DetectionLayout;
using backend::ResizeMode;
using backend::Suppression;

// Runs the backend parser that belongs to the member and drops the parsed value, since the callers
// need just the verdict and the reason. A name that is neither the layout nor the nms member is
// checked as resize, so callers must deal with the pad member first.
bool CheckWord(const std::string& name, const std::string& word,
               std::string& reason) {
    if (name == backend::kLayoutMember) {
        DetectionLayout layout;
        return backend::ParseLayout(word, layout, reason);
    }
    if (name == backend::kNmsMember) {
        Suppression nms;
        return backend::ParseSuppression(word, nms, reason);
    }
    ResizeMode resize;
    return backend::ParseResize(word, resize, reason);
}

// Goes through the JSON writer rather than adding quotes by hand, so that a quote or backslash in
// the word is escaped.
std::string Quoted(const std::string& word) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(word.data(), static_cast<rapidjson::SizeType>(word.size()));
    return buffer.GetString();
}

std::string NumberText(double value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // A whole number is written as an integer, because Double would write 114 as 114.0; 0.5 fails
    // the comparison and stays 0.5. The cast needs a value within the range of int, so check the
    // range before calling.
    if (value == static_cast<int>(value)) {
        writer.Int(static_cast<int>(value));
    } else {
        writer.Double(value);
    }
    return buffer.GetString();
}

}  // namespace

// The order matters: EngineMembersOfText walks this list, so its result follows this order and not
// that of the text.
const std::vector<std::string>& EngineMemberNames() {
    static const std::vector<std::string> names = {
        backend::kLayoutMember, backend::kNmsMember, backend::kResizeMember,
        backend::kPadMember};
    return names;
}

bool EngineMemberValue(const std::string& name, const std::string& word,
                       std::string& json, std::string& reason) {
    if (name == backend::kPadMember) {
        char* end = nullptr;
        const double value = std::strtod(word.c_str(), &end);
        float pad;
        // The empty word needs its own test, as strtod would stop at its terminating NUL and it
        // would pass for a fully read number. A word such as 12x leaves end at the x and is
        // refused.
        if (word.empty() || end == nullptr || *end != '\0' ||
            !backend::ParsePadValue(value, pad, reason)) {
            // Replaces whatever reason the parser gave, so a word that is no number and one out of
            // range get the same message.
            reason = std::string("\"") + backend::kPadMember +
                     "\" must be a number from 0 to 255";
            return false;
        }
        // Written from the double and not from pad, so 0.1 is stored as 0.1 without the rounding a
        // float would add.
        json = NumberText(value);
        return true;
    }
    if (!CheckWord(name, word, reason)) return false;
    json = Quoted(word);
    return true;
}

// The counterpart of EngineMemberValue for a value already in JSON. The type is tested before the
// getters run, since RapidJSON's GetDouble and GetString require a value of the matching type.
bool EngineMemberFromJson(const std::string& name, const rapidjson::Value& value,
                          std::string& json, std::string& reason) {
    if (name == backend::kPadMember) {
        float pad;
        if (!value.IsNumber() ||
            !backend::ParsePadValue(value.GetDouble(), pad, reason)) {
            reason = std::string("\"") + backend::kPadMember +
                     "\" must be a number from 0 to 255";
            return false;
        }
        json = NumberText(value.GetDouble());
        return true;
    }
    if (!value.IsString()) {
        reason = "\"" + name + "\" must be a string";
        return false;
    }
    const std::string word(value.GetString(), value.GetStringLength());
    if (!CheckWord(name, word, reason)) return false;
    json = Quoted(word);
    return true;
}

bool EngineMembersOfText(const std::string& text,
                         std::vector<EngineMember>& members,
                         std::string& reason) {
    members.clear();
    rapidjson::Document doc;
    json_fields::ParseText(doc, text);
    const rapidjson::Value* root = json_fields::RootObject(doc);
    // A text without a root object holds no members, which counts as success with an empty list
    // and not as an error.
    if (root == nullptr) return true;
    for (const std::string& name : EngineMemberNames()) {
        const auto it = root->FindMember(name.c_str());
        // An absent member is skipped, which is how ViewEngineMembers can later tell a given value
        // from a default.
        if (it == root->MemberEnd()) continue;
        std::string json;
        if (!EngineMemberFromJson(name, it->value, json, reason)) return false;
        members.emplace_back(name, json);
    }
    return true;
}

std::string WithEngineMembers(const std::string& text,
                              const std::vector<EngineMember>& members) {
    rapidjson::Document doc;
    json_fields::ParseText(doc, text);
    // Text that is not a JSON object comes back as it was, so the members are then not stored.
    if (doc.HasParseError() || !doc.IsObject()) return text;
    auto& alloc = doc.GetAllocator();
    for (const auto& [name, json] : members) {
        rapidjson::Document value;
        value.Parse(json.c_str());
        if (value.HasParseError()) continue;
        // The copy must live in the memory of doc, because value and its own allocator are gone at
        // the end of this pass while doc is written out after the loop.
        rapidjson::Value copy(value, alloc);
        const auto it = doc.FindMember(name.c_str());
        if (it != doc.MemberEnd()) {
            // RapidJSON assignment moves the value, leaving copy null. The member keeps its place
            // in the object, whereas an absent one is added at the end.
            it->value = copy;
        } else {
            doc.AddMember(rapidjson::Value(name.c_str(), alloc), copy, alloc);
        }
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::vector<EngineMemberView> ViewEngineMembers(const std::string& text) {
    backend::OutputRules rules;
    std::string reason;
    std::vector<EngineMember> given;
    const bool ok = EngineMembersOfText(text, given, reason) &&
                    backend::ReadOutputRules(text, rules, reason);
    auto is_given = [&](const std::string& name) {
        for (const auto& member : given) {
            if (member.first == name) return true;
        }
        return false;
    };
    // One bad member resets the whole set, so the values shown come either from a text that passed
    // both checks or from the defaults, not from a half-filled record.
    if (!ok) rules = backend::OutputRules{};
    return {
        {backend::kLayoutMember, backend::LayoutName(rules.layout),
         is_given(backend::kLayoutMember)},
        {backend::kNmsMember, backend::SuppressionName(rules.nms),
         is_given(backend::kNmsMember)},
        {backend::kResizeMember, backend::ResizeName(rules.resize),
         is_given(backend::kResizeMember)},
        {backend::kPadMember, NumberText(rules.pad_value),
         is_given(backend::kPadMember)},
    };
}

}  // namespace tervix::tool
