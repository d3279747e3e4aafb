// InferParam completion and its compact JSON text.
#include "params/infer_param_json.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "params/json_fields.h"

namespace tervix {
namespace {

using namespace json_fields;

constexpr int kMaxChannels = 4;
constexpr int kMaxNames = 3;
constexpr std::size_t kNameSize = sizeof(InferParam::input_name[0]);

// The keys read, in the writer's order ("label_num" is written, never read).
#define TERVIX_INFER_KEYS(X)                                            \
    X(batch_size) X(use_model_type) X(channel) X(height) X(width)        \
    X(input_scale) X(model_type) X(Label) X(mean_values) X(scale_values) \
    X(input_count) X(input_name) X(output_count) X(output_name)          \
    X(image_scale)

namespace key {
enum : std::size_t { TERVIX_INFER_KEYS(TERVIX_KEY_INDEX) };
}  // namespace key

constexpr std::string_view kKeys[] = {TERVIX_INFER_KEYS(TERVIX_KEY_TEXT)};

// A name goes in with its terminator; the rest of the slot keeps its bytes.
void PutName(char (&slot)[kNameSize], const char* name) {
    std::memcpy(slot, name, std::strlen(name) + 1);
}

// Reads a "Label" array into labels and returns its length; an element that
// is not a string keeps its place as an empty name. Anything but an array
// leaves labels alone and holds no names.
int32_t ReadLabels(const rapidjson::Value* v, LabelList& labels) {
    if (!v || !v->IsArray()) return 0;
    labels.clear();
    labels.reserve(v->Size());
    for (const auto& element : v->GetArray()) {
        labels.push_back(element.IsString() ? StringBytes(element)
                                            : std::string());
    }
    const std::size_t n = v->Size();
    return n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(n);
}

// Elements past the array's end or the entry count stay 0.0, as do
// elements that are not numbers or lie past the float range.
void ReadValues(const rapidjson::Value* v, float (&values)[kMaxChannels]) {
    if (!v || !v->IsArray()) return;
    const rapidjson::SizeType n =
        std::min<rapidjson::SizeType>(v->Size(), kMaxChannels);
    for (rapidjson::SizeType i = 0; i < n; ++i) {
        values[i] = FloatOr(&(*v)[i], 0.0f);
    }
}

// The slots are zero on entry; a non-string element leaves its slot so.
void ReadNames(const rapidjson::Value* v, char (&slots)[kMaxNames][kNameSize]) {
    if (!v || !v->IsArray()) return;
    const rapidjson::SizeType n =
        std::min<rapidjson::SizeType>(v->Size(), kMaxNames);
    for (rapidjson::SizeType i = 0; i < n; ++i) {
        CopyText(&(*v)[i], slots[i], kNameSize);
    }
}

void WriteValues(Writer& w, const float (&values)[kMaxChannels],
                 int32_t channel) {
    w.StartArray();
    const int n = std::clamp<int32_t>(channel, 0, kMaxChannels);
    for (int i = 0; i < n; ++i) WriteDouble(w, static_cast<double>(values[i]));
    w.EndArray();
}

void WriteNames(Writer& w, const char (&slots)[kMaxNames][kNameSize],
                int32_t count) {
    w.StartArray();
    const int n = std::clamp<int32_t>(count, 0, kMaxNames);
    for (int i = 0; i < n; ++i) WriteString(w, FieldBytes(slots[i], kNameSize));
    w.EndArray();
}

}  // namespace

void CompleteInferParam(InferParam& param) {
    if (param.input_count != 0 && param.output_count != 0) return;
    const int n = std::clamp<int32_t>(param.channel, 0, kMaxChannels);
    const bool two_outputs = param.model_type == 2;
    for (int i = 0; i < n; ++i) {
        param.mean_values[i] = two_outputs ? 127.5f : 0.0f;
        param.scale_values[i] = two_outputs ? 127.5f : 255.0f;
    }
    param.input_count = 1;
    PutName(param.input_name[0], "data");
    if (two_outputs) {
        param.output_count = 2;
        PutName(param.output_name[0], "argmax0_out");
        PutName(param.output_name[1], "softmax0_out");
    } else {
        param.output_count = 1;
        PutName(param.output_name[0], "softmax");
    }
}

bool InferParamFromJson(const std::string& text, InferParam& param,
                        LabelList& labels) {
    std::memset(&param, 0, sizeof param);

    rapidjson::Document doc;
    ParseText(doc, text);
    const auto value = FindMembers(RootObject(doc), kKeys);

    param.batch_size = IntOr(value[key::batch_size], 0);
    param.use_model_type = IntOr(value[key::use_model_type], 0);
    param.channel = IntOr(value[key::channel], 0);
    param.height = IntOr(value[key::height], 0);
    param.width = IntOr(value[key::width], 0);
    param.input_scale = NumberOr(value[key::input_scale], 1.0);
    param.model_type = IntOr(value[key::model_type], 0);
    // The count is that of the names present.
    param.label_num = ReadLabels(value[key::Label], labels);
    ReadValues(value[key::mean_values], param.mean_values);
    ReadValues(value[key::scale_values], param.scale_values);
    param.input_count = IntOr(value[key::input_count], 0);
    ReadNames(value[key::input_name], param.input_name);
    param.output_count = IntOr(value[key::output_count], 0);
    ReadNames(value[key::output_name], param.output_name);
    param.image_scale = NumberOr(value[key::image_scale], 1.0);

    CompleteInferParam(param);
    return true;
}

bool InferParamToJson(const InferParam& param, const LabelList& labels,
                      std::string& text) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("batch_size");
    w.Int(param.batch_size);
    w.Key("use_model_type");
    w.Int(param.use_model_type);
    w.Key("channel");
    w.Int(param.channel);
    w.Key("height");
    w.Int(param.height);
    w.Key("width");
    w.Int(param.width);
    w.Key("input_scale");
    WriteDouble(w, param.input_scale);
    w.Key("model_type");
    w.Int(param.model_type);
    // Written from the field as it stands, not from the list.
    w.Key("label_num");
    w.Int(param.label_num);
    w.Key("Label");
    w.StartArray();
    for (const std::string& name : labels) {
        WriteString(w, FieldBytes(name.data(), name.size()));
    }
    w.EndArray();
    w.Key("mean_values");
    WriteValues(w, param.mean_values, param.channel);
    w.Key("scale_values");
    WriteValues(w, param.scale_values, param.channel);
    w.Key("input_count");
    w.Int(param.input_count);
    w.Key("input_name");
    WriteNames(w, param.input_name, param.input_count);
    w.Key("output_count");
    w.Int(param.output_count);
    w.Key("output_name");
    WriteNames(w, param.output_name, param.output_count);
    w.Key("image_scale");
    WriteDouble(w, param.image_scale);
    w.EndObject();
    text = Finish(buffer);
    return true;
}

}  // namespace tervix
