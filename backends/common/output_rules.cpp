/*
 * Turns the texts of a model's parameter members into enum values and back. One table per enum
 * serves both directions, so a text that can be parsed is also the one its name function returns.
 * ReadOutputRules looks the members up in the order layout, nms, resize, pad, and hands each one
 * present to its Parse function. The first failure ends the reading, so the reason speaks of one
 * member only.
 */
#include "output_rules.h"

#include <cmath>

#include "params/json.h"
#include "params/json_fields.h"

namespace tervix::backend {
namespace {

template <typename T>
struct Named {
    const char* name;
    T value;
};

constexpr Named<DetectionLayout> kLayouts[] = {
    {"boxes", DetectionLayout::kBoxes},
    {"yolo", DetectionLayout::kYolo},
    {"yolo-transposed", DetectionLayout::kYoloTransposed},
};
constexpr Named<Suppression> kSuppressions[] = {
    {"per-class", Suppression::kPerClass},
    {"agnostic", Suppression::kAgnostic},
};
constexpr Named<ResizeMode> kResizes[] = {
    {"stretch", ResizeMode::kStretch},
    {"letterbox", ResizeMode::kLetterbox},
};

// A value with no entry in the table gives an empty string, not null.
template <typename T, size_t N>
const char* NameOf(const Named<T> (&table)[N], T value) {
    for (const auto& entry : table) {
        if (entry.value == value) return entry.name;
    }
    return "";
}

// The match is exact, case included. On failure `value` keeps what it held and only `reason` is
// written.
template <typename T, size_t N>
bool ValueOf(const Named<T> (&table)[N], const char* member,
             const std::string& text, T& value, std::string& reason) {
    std::string names;
    for (size_t i = 0; i < N; ++i) {
        if (text == table[i].name) {
            value = table[i].value;
            return true;
        }
        // With three entries this gives "boxes", "yolo" or "yolo-transposed"; with two,
        // "per-class" or "agnostic".
        names += (i == 0 ? "" : i + 1 == N ? " or " : ", ");
        names += std::string("\"") + table[i].name + "\"";
    }
    reason = std::string("\"") + member + "\" is \"" + text +
             "\"; the values there are " + names;
    return false;
}

}  // namespace

const char* LayoutName(DetectionLayout layout) { return NameOf(kLayouts, layout); }
const char* SuppressionName(Suppression nms) { return NameOf(kSuppressions, nms); }
const char* ResizeName(ResizeMode resize) { return NameOf(kResizes, resize); }

bool ParseLayout(const std::string& text, DetectionLayout& layout,
                 std::string& reason) {
    return ValueOf(kLayouts, kLayoutMember, text, layout, reason);
}

bool ParseSuppression(const std::string& text, Suppression& nms,
                      std::string& reason) {
    return ValueOf(kSuppressions, kNmsMember, text, nms, reason);
}

bool ParseResize(const std::string& text, ResizeMode& resize,
                 std::string& reason) {
    return ValueOf(kResizes, kResizeMember, text, resize, reason);
}

bool ParsePadValue(double value, float& pad, std::string& reason) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. Both ends, 0 and 255, are accepted.
    if (!(value >= 0 && value <= 255)) {
        reason = std::string("\"") + kPadMember +
                 "\" must be a number from 0 to 255";
        return false;
    }
    pad = static_cast<float>(value);
    return true;
}

bool ReadOutputRules(const std::string& text, OutputRules& rules,
                     std::string& reason) {
    // Reset first, so nothing from an earlier read survives. After a failure, members read before
    // the bad one stay set and the later ones hold defaults.
    rules = OutputRules{};
    rapidjson::Document doc;
    json_fields::ParseText(doc, text);
    const rapidjson::Value* root = json_fields::RootObject(doc);
    if (root == nullptr) return true;

    // Returns 0 when the member is absent, 1 when its text is in `value`, and -1 when it is no
    // string, with `reason` set.
    auto string_member = [&](const char* name, std::string& value) -> int {
        const auto it = root->FindMember(name);
        if (it == root->MemberEnd()) return 0;
        if (!it->value.IsString()) {
            reason = std::string("\"") + name + "\" must be a string";
            return -1;
        }
        // Copied by length, so a text with an embedded zero byte is not cut to a valid name.
        value.assign(it->value.GetString(), it->value.GetStringLength());
        return 1;
    };
    std::string value;
    int found = string_member(kLayoutMember, value);
    // Parsing runs only when found is 1; an absent member leaves the default in place.
    if (found < 0 || (found > 0 && !ParseLayout(value, rules.layout, reason))) {
        return false;
    }
    found = string_member(kNmsMember, value);
    if (found < 0 || (found > 0 && !ParseSuppression(value, rules.nms, reason))) {
        return false;
    }
    found = string_member(kResizeMember, value);
    if (found < 0 || (found > 0 && !ParseResize(value, rules.resize, reason))) {
        return false;
    }
    const auto pad = root->FindMember(kPadMember);
    if (pad != root->MemberEnd()) {
        // Integers and fractions both pass here; GetDouble converts either.
        if (!pad->value.IsNumber()) {
            reason = std::string("\"") + kPadMember +
                     "\" must be a number from 0 to 255";
            return false;
        }
        if (!ParsePadValue(pad->value.GetDouble(), rules.pad_value, reason)) {
            return false;
        }
    }
    return true;
}

}  // namespace tervix::backend
