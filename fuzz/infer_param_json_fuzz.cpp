// InferParamFromJson on any text: the record keeps its invariants, agrees
// with the text on every value the rules fix, and the written form is a
// fixed point of writing and reading.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "params/infer_param_json.h"

namespace tervix::fuzz {
namespace {

using Slots = char[3][64];

InferParam g_default;  // what a text without keys gives

bool SameRecord(const InferParam& a, const InferParam& b) {
    return std::memcmp(&a, &b, sizeof(InferParam)) == 0;
}

void CheckInvariants(const InferParam& p, const LabelList& labels) {
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(Terminated(p.input_name[i], 64));
        FUZZ_CHECK(Terminated(p.output_name[i], 64));
    }
    for (uint8_t b : p.reserved) FUZZ_CHECK(b == 0);
    // Completion leaves no count at 0.
    FUZZ_CHECK(p.input_count != 0 && p.output_count != 0);
    FUZZ_CHECK(p.label_num == static_cast<int32_t>(labels.size()));
}

// A key the rules give a value for: absent means the fallback, an int is
// kept; any other type is the implementation's choice (nullopt).
std::optional<int32_t> IntKey(const Oracle& o, const char* key,
                              int32_t fallback) {
    int32_t v = 0;
    if (!o.Has(key)) return fallback;
    if (o.Int(key, v)) return v;
    return std::nullopt;
}

// Expected name slots as the text gives them, before completion.
void ExpectNames(const Oracle& o, const char* key,
                 std::optional<std::string> (&want)[3]) {
    for (auto& w : want) w = std::string();
    if (!o.Has(key)) return;
    std::vector<std::string> names;
    const rapidjson::Value* v = o.Find(key);
    if (!v->IsArray()) return;  // ignored: slots stay empty
    if (!o.Strings(key, names)) {
        for (auto& w : want) w.reset();
        return;
    }
    for (size_t i = 0; i < names.size() && i < 3; ++i) {
        // Longer names are the implementation's choice.
        if (names[i].size() <= 63) want[i] = names[i];
        else want[i].reset();
    }
}

// What each mean or scale entry must hold, as the text gives it: zero,
// a number of the text rounded to a float, or the implementation's choice
// (empty).
struct Entry {
    bool known = true;
    bool from_text = false;
    Number number{0.0, 0.0};

    bool Matches(float got) const {
        if (!known) return true;
        if (from_text) return number.MatchesFloat(got, 0.0f);
        return got == static_cast<float>(number.normal);
    }
};

void ExpectValues(const Oracle& o, const char* key, Entry (&want)[4]) {
    for (Entry& w : want) w = Entry();
    const rapidjson::Value* v = o.Find(key);
    if (v == nullptr || !v->IsArray()) return;
    for (rapidjson::SizeType i = 0; i < v->Size() && i < 4; ++i) {
        if (o.Element(key, i, want[i].number)) {
            want[i].from_text = true;
        } else {
            want[i].known = false;
        }
    }
}

void CheckAgainstText(const std::string& text, const InferParam& p,
                      const LabelList& labels) {
    const Oracle o(text);
    if (!o.is_object) {
        FUZZ_CHECK(SameRecord(p, g_default));
        FUZZ_CHECK(labels.empty());
        return;
    }

    struct IntField {
        const char* key;
        int32_t InferParam::*field;
    };
    static const IntField kInts[] = {
        {"batch_size", &InferParam::batch_size},
        {"use_model_type", &InferParam::use_model_type},
        {"channel", &InferParam::channel},
        {"height", &InferParam::height},
        {"width", &InferParam::width},
        {"model_type", &InferParam::model_type},
    };
    for (const IntField& f : kInts) {
        const auto want = IntKey(o, f.key, 0);
        if (want) FUZZ_CHECK(p.*f.field == *want);
    }

    Number n{};
    if (!o.Has("input_scale")) FUZZ_CHECK(p.input_scale == 1.0);
    else if (o.Num("input_scale", n)) FUZZ_CHECK(n.Matches(p.input_scale, 1.0));
    if (!o.Has("image_scale")) FUZZ_CHECK(p.image_scale == 1.0);
    else if (o.Num("image_scale", n)) FUZZ_CHECK(n.Matches(p.image_scale, 1.0));

    std::vector<std::string> want_labels;
    const rapidjson::Value* label = o.Find("Label");
    if (label == nullptr || !label->IsArray()) {
        FUZZ_CHECK(labels.empty());
    } else if (o.Strings("Label", want_labels)) {
        FUZZ_CHECK(labels == want_labels);
    }

    // The description as the text gives it, then the completion over it.
    std::optional<std::string> in[3], out[3];
    Entry mean[4], scale[4];
    ExpectNames(o, "input_name", in);
    ExpectNames(o, "output_name", out);
    ExpectValues(o, "mean_values", mean);
    ExpectValues(o, "scale_values", scale);

    const auto in_count = IntKey(o, "input_count", 0);
    const auto out_count = IntKey(o, "output_count", 0);
    const auto model_type = IntKey(o, "model_type", 0);
    const auto channel = IntKey(o, "channel", 0);
    if (!in_count || !out_count || !model_type || !channel) return;

    int32_t want_in = *in_count, want_out = *out_count;
    if (want_in == 0 || want_out == 0) {
        const int n = *channel < 0 ? 0 : (*channel > 4 ? 4 : *channel);
        const bool two = *model_type == 2;
        for (int i = 0; i < n; ++i) {
            mean[i] = Entry();
            mean[i].number.normal = two ? 127.5 : 0.0;
            scale[i] = Entry();
            scale[i].number.normal = two ? 127.5 : 255.0;
        }
        want_in = 1;
        in[0] = "data";
        if (two) {
            want_out = 2;
            out[0] = "argmax0_out";
            out[1] = "softmax0_out";
        } else {
            want_out = 1;
            out[0] = "softmax";
        }
    }
    FUZZ_CHECK(p.input_count == want_in);
    FUZZ_CHECK(p.output_count == want_out);
    for (int i = 0; i < 3; ++i) {
        if (in[i]) FUZZ_CHECK(*in[i] == p.input_name[i]);
        if (out[i]) FUZZ_CHECK(*out[i] == p.output_name[i]);
    }
    for (int i = 0; i < 4; ++i) {
        FUZZ_CHECK(mean[i].Matches(p.mean_values[i]));
        FUZZ_CHECK(scale[i].Matches(p.scale_values[i]));
    }
}

// Writing a record the reader made, reading it and writing again gives
// the same text: exactly, once the two doubles, which may come back a few
// units in the last place off, are put back as they were written.
void CheckFixedPoint(const InferParam& p, const LabelList& labels) {
    std::string first;
    FUZZ_CHECK(InferParamToJson(p, labels, first));
    CheckWrittenText(first);

    auto again = std::make_unique<InferParam>();
    LabelList again_labels;
    FUZZ_CHECK(InferParamFromJson(first, *again, again_labels));
    FUZZ_CHECK(again_labels == labels);
    FUZZ_CHECK(SameAfterText(p.input_scale, again->input_scale));
    FUZZ_CHECK(SameAfterText(p.image_scale, again->image_scale));
    again->input_scale = p.input_scale;
    again->image_scale = p.image_scale;
    std::string second;
    FUZZ_CHECK(InferParamToJson(*again, again_labels, second));
    FUZZ_CHECK(first == second);
}

}  // namespace
}  // namespace tervix::fuzz

using namespace tervix;
using namespace tervix::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    LabelList none;
    InferParamFromJson(std::string(), g_default, none);
    // The completed default record.
    FUZZ_CHECK(g_default.input_scale == 1.0 && g_default.image_scale == 1.0);
    FUZZ_CHECK(g_default.input_count == 1 && g_default.output_count == 1);
    FUZZ_CHECK(std::strcmp(g_default.input_name[0], "data") == 0);
    FUZZ_CHECK(std::strcmp(g_default.output_name[0], "softmax") == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Exactly 472 bytes on the heap, so any access past the record shows.
    auto param = std::make_unique<InferParam>();
    std::memset(param.get(), 0xA5, sizeof(InferParam));
    LabelList labels;
    FUZZ_CHECK(InferParamFromJson(text, *param, labels));
    CheckInvariants(*param, labels);
    CheckAgainstText(text, *param, labels);
    CheckFixedPoint(*param, labels);

    // The writer on a record of any bytes (names without NUL, counts out
    // of range, NaN): valid text, and from its first reading on a fixed
    // point.
    if (size >= sizeof(InferParam)) {
        auto raw = std::make_unique<InferParam>();
        std::memcpy(raw.get(), data, sizeof(InferParam));
        std::string written;
        FUZZ_CHECK(InferParamToJson(*raw, labels, written));
        CheckWrittenText(written);
        auto back = std::make_unique<InferParam>();
        LabelList back_labels;
        FUZZ_CHECK(InferParamFromJson(written, *back, back_labels));
        CheckInvariants(*back, back_labels);
        CheckFixedPoint(*back, back_labels);
    }
    return 0;
}
