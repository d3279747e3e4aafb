// TrainParamFromJson on any text: switches are 0 or 1, texts end inside
// their fields, every value the rules fix agrees with the text, and the
// written form is a fixed point of writing and reading.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "params/train_param.h"

namespace tervix::fuzz {
namespace {

// Put into the label list before the read. It must still be there when the text has no Label
// array, which tells a list left alone from one that was cleared.
const LabelList kUntouched = {"untouched", "list"};

// One row per switch, so that one loop can check them through member pointers. The fallback counts
// only for an absent key.
struct Switch {
    const char* key;
    bool TrainParam::*field;
    bool fallback;
};
// The last two fall back to true, so for them a present value of another type, such as
// "with_prob":[], must give false and not the fallback.
const Switch kSwitches[] = {
    {"flip", &TrainParam::flip, false},
    {"blur", &TrainParam::blur, false},
    {"hsv", &TrainParam::hsv, false},
    {"transform", &TrainParam::transform, false},
    {"crop", &TrainParam::crop, false},
    {"save_interval_flag", &TrainParam::save_interval_flag, false},
    {"vflip", &TrainParam::vflip, false},
    {"in_memory_train", &TrainParam::in_memory_train, true},
    {"with_prob", &TrainParam::with_prob, true},
};

struct Int {
    const char* key;
    int32_t TrainParam::*field;
    int32_t fallback;
};
// infer_height and infer_width are not listed, since their fallback is another field and not a
// constant. CheckAgainstText handles them by hand.
const Int kInts[] = {
    {"train_size", &TrainParam::train_size, 1000},
    {"kLogInterval", &TrainParam::kLogInterval, 10},
    {"save_model_iterval", &TrainParam::save_model_iterval, 10},
    {"batch_size", &TrainParam::batch_size, 0},
    {"use_model_type", &TrainParam::use_model_type, 0},
    {"channel", &TrainParam::channel, 0},
    {"height", &TrainParam::height, 0},
    {"width", &TrainParam::width, 0},
    {"train_iter", &TrainParam::train_iter, 0},
    {"loss_type", &TrainParam::loss_type, 0},
    {"model_type", &TrainParam::model_type, 0},
};

struct Float {
    const char* key;
    float TrainParam::*field;
    float fallback;
};
// A number too large for a float reads as absent: 1e39 for max_rotate_angle must give 15.
const Float kFloats[] = {
    {"input_scale", &TrainParam::input_scale, 1.0f},
    {"learn_rate", &TrainParam::learn_rate, 0.0f},
    {"max_rotate_angle", &TrainParam::max_rotate_angle, 15.0f},
    {"image_scale", &TrainParam::image_scale, 1.0f},
};

// CheckFixedPoint names the same fields in a list of its own; a new double belongs in both places.
struct Double {
    const char* key;
    double TrainParam::*field;
    double fallback;
};
const Double kDoubles[] = {
    {"label_smooth", &TrainParam::label_smooth, 0.0},
    {"crop_min_scale", &TrainParam::crop_min_scale, 0.5},
    {"crop_max_scale", &TrainParam::crop_max_scale, 2.0},
};

// No fallback here: a missing text only releases the reader from having to report success. The
// array type in the pointer keeps the size of 256, which is 255 bytes and the terminator.
struct Text {
    const char* key;
    char (TrainParam::*field)[256];
};
const Text kTexts[] = {
    {"data_file_root", &TrainParam::data_file_root},
    {"val_data_file_root", &TrainParam::val_data_file_root},
    {"harddata_file_root", &TrainParam::harddata_file_root},
    {"pretrained_model_path", &TrainParam::pretrained_model_path},
    {"save_model_path", &TrainParam::save_model_path},
};

// The byte behind a bool, read without trusting it to be 0 or 1.
uint8_t SwitchByte(const TrainParam& p, bool TrainParam::*field) {
    uint8_t byte = 0;
    std::memcpy(&byte, &(p.*field), 1);
    return byte;
}

// Has to run before CheckAgainstText, which reads the switches as bools and the texts as C
// strings.
void CheckInvariants(const TrainParam& p) {
    for (const Switch& s : kSwitches) FUZZ_CHECK(SwitchByte(p, s.field) <= 1);
    for (const Text& t : kTexts) FUZZ_CHECK(Terminated(p.*t.field, 256));
}

// For most keys an absent one must give the fallback, one of the fitting type its value, and one
// of another type is left to the reader. Duplicates count by their first member:
// "batch_size":1,"batch_size":2 must give 1.
void CheckAgainstText(const std::string& text, bool result,
                      const TrainParam& p, const LabelList& labels) {
    const Oracle o(text);

    std::vector<std::string> want_labels;
    const rapidjson::Value* label = o.Find("Label");
    if (label == nullptr || !label->IsArray()) {
        FUZZ_CHECK(labels == kUntouched);
    } else if (o.Strings("Label", want_labels)) {
        // An array with an element that is not a string gets no verdict, as Strings returns false
        // for it.
        FUZZ_CHECK(labels == want_labels);
    }

    // Without an object every key is missing: the fallbacks.
    for (const Switch& s : kSwitches) {
        const rapidjson::Value* v = o.Find(s.key);
        // Switches have no open case: whatever is present and not true must read as false, so
        // "flip":1 gives false.
        FUZZ_CHECK(p.*s.field == (v == nullptr ? s.fallback : v->IsTrue()));
    }
    int32_t i = 0;
    for (const Int& f : kInts) {
        if (!o.Has(f.key)) FUZZ_CHECK(p.*f.field == f.fallback);
        else if (o.Int(f.key, i)) FUZZ_CHECK(p.*f.field == i);
    }
    // The inference geometry falls back to the training one.
    if (!o.Has("infer_height")) FUZZ_CHECK(p.infer_height == p.height);
    else if (o.Int("infer_height", i)) FUZZ_CHECK(p.infer_height == i);
    // The text {"height":300} must give infer_height 300 and infer_width 0, the fallback of width.
    if (!o.Has("infer_width")) FUZZ_CHECK(p.infer_width == p.width);
    else if (o.Int("infer_width", i)) FUZZ_CHECK(p.infer_width == i);

    Number n{};
    for (const Float& f : kFloats) {
        if (!o.Has(f.key)) FUZZ_CHECK(p.*f.field == f.fallback);
        else if (o.Num(f.key, n))
            FUZZ_CHECK(n.MatchesFloat(p.*f.field, f.fallback));
    }
    for (const Double& f : kDoubles) {
        if (!o.Has(f.key)) FUZZ_CHECK(p.*f.field == f.fallback);
        else if (o.Num(f.key, n))
            FUZZ_CHECK(n.Matches(p.*f.field, f.fallback));
    }

    // Can only go from true to false. A false value demands nothing of result, so the reader may
    // accept or refuse a text whose paths are incomplete.
    bool texts_fit = o.is_object;
    for (const Text& t : kTexts) {
        const rapidjson::Value* v = o.Find(t.key);
        if (v == nullptr || !v->IsString()) {
            texts_fit = false;
            continue;
        }
        const std::string want(v->GetString());
        if (want.size() > 255) {
            texts_fit = false;
            continue;
        }
        FUZZ_CHECK(want == p.*t.field);
    }
    // A complete text is no reason to fail.
    if (texts_fit) FUZZ_CHECK(result);
}

// Writing a record the reader made, reading it and writing again gives
// the same text: exactly, once the three doubles, which may come back a
// few units in the last place off, are put back as they were written.
void CheckFixedPoint(const TrainParam& p, const LabelList& labels) {
    std::string first;
    FUZZ_CHECK(TrainParamToJson(p, labels, first));
    CheckWrittenText(first);

    auto again = std::make_unique<TrainParam>();
    // Starts empty, so the comparison below holds only if the writer put the labels into the text.
    LabelList again_labels;
    FUZZ_CHECK(TrainParamFromJson(first, *again, again_labels));
    CheckInvariants(*again);
    FUZZ_CHECK(again_labels == labels);
    for (double TrainParam::*field : {&TrainParam::label_smooth,
                                      &TrainParam::crop_min_scale,
                                      &TrainParam::crop_max_scale}) {
        FUZZ_CHECK(SameAfterText(p.*field, again.get()->*field));
        // Without this a last-place difference in a double could make the two texts differ. With
        // it, the comparison of the texts stays exact for all other fields.
        again.get()->*field = p.*field;
    }
    std::string second;
    FUZZ_CHECK(TrainParamToJson(*again, again_labels, second));
    FUZZ_CHECK(first == second);
}

}  // namespace
}  // namespace tervix::fuzz

using namespace tervix;
using namespace tervix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    auto param = std::make_unique<TrainParam>();
    // With every byte at zero, fallbacks such as 1000 or 15 can appear only if the reader stores
    // them.
    std::memset(static_cast<void*>(param.get()), 0, sizeof(TrainParam));
    LabelList labels = kUntouched;
    // The result is no failure by itself; CheckAgainstText demands success only when all five
    // paths are present and fit.
    const bool result = TrainParamFromJson(text, *param, labels);
    CheckInvariants(*param);
    CheckAgainstText(text, result, *param, labels);
    CheckFixedPoint(*param, labels);

    // The writer on a record of any bytes that keeps the record's own
    // invariants (real switches, terminated texts); floats may be NaN or
    // infinite.
    if (size >= sizeof(TrainParam)) {
        auto raw = std::make_unique<TrainParam>();
        std::memcpy(static_cast<void*>(raw.get()), data, sizeof(TrainParam));
        for (const Switch& s : kSwitches) {
            // Keeps the lowest bit, so 0xA5 becomes 1 and 0x5A becomes 0. The byte is copied in
            // and out because a bool holding another value must not be read as one.
            const uint8_t byte = SwitchByte(*raw, s.field) & 1;
            std::memcpy(&(raw.get()->*s.field), &byte, 1);
        }
        // Only the last byte is set, so a text that ends earlier stays as it is.
        for (const Text& t : kTexts) (raw.get()->*t.field)[255] = '\0';
        std::string written;
        FUZZ_CHECK(TrainParamToJson(*raw, labels, written));
        CheckWrittenText(written);
        auto back = std::make_unique<TrainParam>();
        LabelList back_labels;
        FUZZ_CHECK(TrainParamFromJson(written, *back, back_labels));
        CheckInvariants(*back);
        FUZZ_CHECK(back_labels == labels);
        // Checks the record read back and not raw, whose doubles may be NaN: SameAfterText never
        // accepts a NaN, not even against itself.
        CheckFixedPoint(*back, back_labels);
    }
    return 0;
}
