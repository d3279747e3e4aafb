// TrainParam's JSON text, as TORCH model files keep it.
#include "params/train_param.h"

#include <cstring>
#include <string_view>
#include <type_traits>

#include "params/json_fields.h"

namespace tervix {
namespace {

using namespace json_fields;

// Turns a TrainParam and its label list into JSON text and back. Reading parses the text, looks up
// the whole key list in one call, then fills the fields from the resulting slots, each with its
// own fallback; writing emits the members one after another into a buffer and hands over the text
// at the end. The key list feeds both the slot indices and the key texts, but the writer spells
// its keys by hand, so a new field has to be added to the list, the reader and the writer. The
// assertion guards the memset that clears the record before a read.
static_assert(std::is_trivially_copyable<TrainParam>::value,
              "TrainParam is plain data");

// The keys read, in the writer's order.
#define TERVIX_TRAIN_KEYS(X)                                                 \
    X(flip) X(blur) X(hsv) X(transform) X(crop) X(train_size) X(kLogInterval) \
    X(save_model_iterval) X(batch_size) X(use_model_type) X(channel)          \
    X(height) X(width) X(data_file_root) X(val_data_file_root)                \
    X(harddata_file_root) X(input_scale) X(learn_rate)                        \
    X(pretrained_model_path) X(save_model_path) X(train_iter)                 \
    X(save_interval_flag) X(vflip) X(max_rotate_angle) X(loss_type)           \
    X(image_scale) X(infer_height) X(infer_width) X(label_smooth)             \
    X(in_memory_train) X(model_type) X(Label) X(with_prob) X(crop_min_scale)  \
    X(crop_max_scale)

namespace key {
// Label is in the list although TrainParam has no such field: its slot feeds the separate label
// list.
enum : std::size_t { TERVIX_TRAIN_KEYS(TERVIX_KEY_INDEX) };
}  // namespace key

// Expanded from the same list as the enum, so a slot's index and its text cannot drift apart: flip
// is first in both, blur second.
constexpr std::string_view kKeys[] = {TERVIX_TRAIN_KEYS(TERVIX_KEY_TEXT)};

// The field is zero on entry, as the whole record is.
template <std::size_t N>
void ReadText(const rapidjson::Value* v, char (&field)[N]) {
    // N is deduced from the array, 256 for the texts here, so the bound follows the declaration; a
    // plain pointer would not compile.
    CopyText(v, field, N);
}

template <std::size_t N>
void WriteText(Writer& w, const char* key, const char (&field)[N]) {
    // The writer takes names and values in turn, so each helper emits exactly one of each.
    w.Key(key);
    WriteString(w, FieldBytes(field, N));
}

void WriteSwitch(Writer& w, const char* key, bool on) {
    w.Key(key);
    w.Bool(on);
}

void WriteInt(Writer& w, const char* key, int32_t value) {
    w.Key(key);
    w.Int(value);
}

// Floats are widened exactly, so 0.1f goes out as 0.10000000149011612.
void WriteFloating(Writer& w, const char* key, double value) {
    w.Key(key);
    WriteDouble(w, value);
}

}  // namespace

// A text that fails to parse does not end the read early: root is null, the fields still get their
// fallbacks, and only the return value tells the caller.
bool TrainParamFromJson(const std::string& text, TrainParam& param,
                        LabelList& labels) {
    // Padding included, so nothing of an earlier record stays behind.
    std::memset(&param, 0, sizeof param);

    // Must outlive root and value, which point into it.
    rapidjson::Document doc;
    ParseText(doc, text);
    const rapidjson::Value* root = RootObject(doc);
    const auto value = FindMembers(root, kKeys);

    param.flip = SwitchOr(value[key::flip], false);
    param.blur = SwitchOr(value[key::blur], false);
    param.hsv = SwitchOr(value[key::hsv], false);
    param.transform = SwitchOr(value[key::transform], false);
    param.crop = SwitchOr(value[key::crop], false);
    param.train_size = IntOr(value[key::train_size], 1000);
    param.kLogInterval = IntOr(value[key::kLogInterval], 10);
    param.save_model_iterval = IntOr(value[key::save_model_iterval], 10);
    // A fallback of 0 cannot be told from a stored 0 afterwards.
    param.batch_size = IntOr(value[key::batch_size], 0);
    param.use_model_type = IntOr(value[key::use_model_type], 0);
    param.channel = IntOr(value[key::channel], 0);
    param.height = IntOr(value[key::height], 0);
    param.width = IntOr(value[key::width], 0);
    ReadText(value[key::data_file_root], param.data_file_root);
    ReadText(value[key::val_data_file_root], param.val_data_file_root);
    ReadText(value[key::harddata_file_root], param.harddata_file_root);
    param.input_scale = FloatOr(value[key::input_scale], 1.0f);
    param.learn_rate = FloatOr(value[key::learn_rate], 0.0f);
    ReadText(value[key::pretrained_model_path], param.pretrained_model_path);
    ReadText(value[key::save_model_path], param.save_model_path);
    param.train_iter = IntOr(value[key::train_iter], 0);
    param.save_interval_flag = SwitchOr(value[key::save_interval_flag], false);
    param.vflip = SwitchOr(value[key::vflip], false);
    param.max_rotate_angle = FloatOr(value[key::max_rotate_angle], 15.0f);
    param.loss_type = IntOr(value[key::loss_type], 0);
    param.image_scale = FloatOr(value[key::image_scale], 1.0f);
    // The inference size falls back to the training size just read.
    param.infer_height = IntOr(value[key::infer_height], param.height);
    // Both inference sizes must be read after height and width; earlier, they would fall back to
    // the zero left by memset. With width 320 and no infer_width, this gives 320.
    param.infer_width = IntOr(value[key::infer_width], param.width);
    param.label_smooth = NumberOr(value[key::label_smooth], 0.0);
    // On when the key is absent, as with_prob is, unlike the other switches; the zeroed record
    // alone would leave it off.
    param.in_memory_train = SwitchOr(value[key::in_memory_train], true);
    param.model_type = IntOr(value[key::model_type], 0);
    param.with_prob = SwitchOr(value[key::with_prob], true);
    param.crop_min_scale = NumberOr(value[key::crop_min_scale], 0.5);
    param.crop_max_scale = NumberOr(value[key::crop_max_scale], 2.0);

    // A non-string element keeps its place as an empty name, so class
    // indices stay aligned with the array.
    const rapidjson::Value* label = value[key::Label];
    // With no array here the caller's labels stay as they were, while an empty array clears them.
    if (label && label->IsArray()) {
        labels.clear();
        labels.reserve(label->Size());
        for (const auto& element : label->GetArray()) {
            // ["cat", 5, "dog"] becomes "cat", "", "dog", so dog keeps index 2.
            labels.push_back(element.IsString() ? StringBytes(element)
                                                : std::string());
        }
    }

    // A text that could not be read must not be replaced by a writer that
    // would lose what it held.
    return root != nullptr;
}

// Writes every field whatever its value, so reading the text back needs no fallback: an
// infer_height of 0 is stored as 0 and does not turn into height.
bool TrainParamToJson(TrainParam param, LabelList labels, std::string& text) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    WriteSwitch(w, "flip", param.flip);
    WriteSwitch(w, "blur", param.blur);
    WriteSwitch(w, "hsv", param.hsv);
    WriteSwitch(w, "transform", param.transform);
    WriteSwitch(w, "crop", param.crop);
    WriteInt(w, "train_size", param.train_size);
    WriteInt(w, "kLogInterval", param.kLogInterval);
    // The key's spelling is part of the stored format and must match the key list; changed on one
    // side only, the stored value would be missed and read as 10.
    WriteInt(w, "save_model_iterval", param.save_model_iterval);
    WriteInt(w, "batch_size", param.batch_size);
    WriteInt(w, "use_model_type", param.use_model_type);
    WriteInt(w, "channel", param.channel);
    WriteInt(w, "height", param.height);
    WriteInt(w, "width", param.width);
    WriteText(w, "data_file_root", param.data_file_root);
    WriteText(w, "val_data_file_root", param.val_data_file_root);
    WriteText(w, "harddata_file_root", param.harddata_file_root);
    WriteFloating(w, "input_scale", param.input_scale);
    WriteFloating(w, "learn_rate", param.learn_rate);
    WriteText(w, "pretrained_model_path", param.pretrained_model_path);
    WriteText(w, "save_model_path", param.save_model_path);
    WriteInt(w, "train_iter", param.train_iter);
    WriteSwitch(w, "save_interval_flag", param.save_interval_flag);
    WriteSwitch(w, "vflip", param.vflip);
    WriteFloating(w, "max_rotate_angle", param.max_rotate_angle);
    WriteInt(w, "loss_type", param.loss_type);
    WriteFloating(w, "image_scale", param.image_scale);
    WriteInt(w, "infer_height", param.infer_height);
    WriteInt(w, "infer_width", param.infer_width);
    WriteFloating(w, "label_smooth", param.label_smooth);
    WriteSwitch(w, "in_memory_train", param.in_memory_train);
    WriteInt(w, "model_type", param.model_type);
    w.Key("Label");
    w.StartArray();
    // List order is the class index, so an empty name is written too rather than skipped.
    for (const std::string& name : labels) {
        WriteString(w, FieldBytes(name.data(), name.size()));
    }
    w.EndArray();
    WriteSwitch(w, "with_prob", param.with_prob);
    WriteFloating(w, "crop_min_scale", param.crop_min_scale);
    WriteFloating(w, "crop_max_scale", param.crop_max_scale);
    w.EndObject();
    // Assigned only once the object is closed, so text never holds a partial record.
    text = Finish(buffer);
    return true;
}

}  // namespace tervix
