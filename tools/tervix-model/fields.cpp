/*
 * Turns the parameter records into ordered lists of named values and renders those lists as text,
 * as JSON or as a report of changes. The Describe functions choose a FieldValue alternative for
 * each record member, and the two visitors then pick the output form from that alternative, so a
 * field added to a list appears in the three outputs without further code. Fixed arrays are cut to
 * the part in use while the list is built, which means later steps need not know their capacity.
 */
#include "fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common.h"

namespace tervix::tool {
namespace {

// Bytes of a fixed text field up to its NUL, never past the field.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    const void* nul = std::memchr(field, '\0', N);
    return std::string(field, nul != nullptr
                                  ? static_cast<const char*>(nul) - field
                                  : N);
}

// Limits a count read from a record to the array it describes: -1 gives 0, 3 of 4 gives 3, and 9
// of 4 gives 4. The test for zero or less comes first, because a negative count cast to size_t
// would become huge and select the full capacity.
size_t InUse(int32_t count, size_t capacity) {
    return count <= 0 ? 0 : std::min(static_cast<size_t>(count), capacity);
}

// The channel count says how many of the four slots are in use, so a record with channel 1 lists
// one value. They are marked single because the array holds floats.
std::vector<Number> Floats(const float (&values)[4], int32_t channel) {
    std::vector<Number> numbers;
    for (size_t i = 0; i < InUse(channel, 4); ++i) {
        numbers.push_back(Number{values[i], true});
    }
    return numbers;
}

std::vector<std::string> Names(const char (&slots)[3][64], int32_t count) {
    std::vector<std::string> names;
    for (size_t i = 0; i < InUse(count, 3); ++i) {
        names.push_back(FieldText(slots[i]));
    }
    return names;
}

// A float widened to double carries digits it never had, so a single value is narrowed again
// before it is formatted.
std::string FormatNumber(const Number& n) {
    return n.single ? FormatFloat(static_cast<float>(n.value))
                    : FormatDouble(n.value);
}

void WriteNumber(JsonWriter& writer, const Number& n) {
    // JSON has no form for infinity or NaN, and RapidJSON's writer by default refuses them without
    // writing a value, which would leave the key with nothing after it.
    if (std::isfinite(n.value)) {
        writer.Double(n.value);
    } else {
        writer.Null();
    }
}

struct TextVisitor {
    std::string operator()(bool on) const { return on ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(const Number& n) const { return FormatNumber(n); }
    std::string operator()(const std::string& s) const {
        return s.empty() ? "\"\"" : s;
    }
    std::string operator()(const std::vector<Number>& list) const {
        std::vector<std::string> items;
        for (const Number& n : list) items.push_back(FormatNumber(n));
        return list.empty() ? "(none)" : Join(items, ",");
    }
    std::string operator()(const std::vector<std::string>& list) const {
        return list.empty() ? "(none)" : Join(list, ",");
    }
};

// Holds a reference to the writer, so the calls for one value continue the document that the
// caller has begun. Strings go through WriteString, which keeps the output valid UTF-8 whatever
// bytes the record holds.
struct JsonVisitor {
    JsonWriter& writer;
    void operator()(bool on) const { writer.Bool(on); }
    void operator()(int64_t i) const { writer.Int64(i); }
    void operator()(const Number& n) const { WriteNumber(writer, n); }
    void operator()(const std::string& s) const { WriteString(writer, s); }
    void operator()(const std::vector<Number>& list) const {
        writer.StartArray();
        for (const Number& n : list) WriteNumber(writer, n);
        writer.EndArray();
    }
    void operator()(const std::vector<std::string>& list) const {
        writer.StartArray();
        for (const std::string& s : list) WriteString(writer, s);
        writer.EndArray();
    }
};

}  // namespace

// The names become JSON keys as well as text labels, so renaming one changes what scripts read.
// The braces in int64_t{...} select the integer alternative outright and make the compiler refuse
// a narrowing conversion.
FieldList DescribeInferParam(const InferParam& p) {
    return {
        {"batch_size", int64_t{p.batch_size}},
        {"use_model_type", int64_t{p.use_model_type}},
        {"channel", int64_t{p.channel}},
        {"height", int64_t{p.height}},
        {"width", int64_t{p.width}},
        {"input_scale", Number{p.input_scale, false}},
        {"model_type", int64_t{p.model_type}},
        {"label_num", int64_t{p.label_num}},
        {"mean_values", Floats(p.mean_values, p.channel)},
        {"scale_values", Floats(p.scale_values, p.channel)},
        {"input_count", int64_t{p.input_count}},
        {"input_name", Names(p.input_name, p.input_count)},
        {"output_count", int64_t{p.output_count}},
        {"output_name", Names(p.output_name, p.output_count)},
        {"image_scale", Number{p.image_scale, false}},
    };
}

// DescribeChanges pairs fields by position, so the list must have the same entries for every
// record, whatever its values. The second member of Number follows this record: input_scale and
// image_scale are single here but not in DescribeInferParam.
FieldList DescribeTrainParam(const TrainParam& p) {
    return {
        {"flip", p.flip},
        {"blur", p.blur},
        {"hsv", p.hsv},
        {"transform", p.transform},
        {"crop", p.crop},
        {"train_size", int64_t{p.train_size}},
        {"kLogInterval", int64_t{p.kLogInterval}},
        {"save_model_iterval", int64_t{p.save_model_iterval}},
        {"batch_size", int64_t{p.batch_size}},
        {"use_model_type", int64_t{p.use_model_type}},
        {"channel", int64_t{p.channel}},
        {"height", int64_t{p.height}},
        {"width", int64_t{p.width}},
        {"data_file_root", FieldText(p.data_file_root)},
        {"val_data_file_root", FieldText(p.val_data_file_root)},
        {"harddata_file_root", FieldText(p.harddata_file_root)},
        {"input_scale", Number{p.input_scale, true}},
        {"learn_rate", Number{p.learn_rate, true}},
        {"pretrained_model_path", FieldText(p.pretrained_model_path)},
        {"save_model_path", FieldText(p.save_model_path)},
        {"train_iter", int64_t{p.train_iter}},
        {"save_interval_flag", p.save_interval_flag},
        {"vflip", p.vflip},
        {"max_rotate_angle", Number{p.max_rotate_angle, true}},
        {"loss_type", int64_t{p.loss_type}},
        {"image_scale", Number{p.image_scale, true}},
        {"infer_height", int64_t{p.infer_height}},
        {"infer_width", int64_t{p.infer_width}},
        {"label_smooth", Number{p.label_smooth, false}},
        {"in_memory_train", p.in_memory_train},
        {"model_type", int64_t{p.model_type}},
        {"with_prob", p.with_prob},
        {"crop_min_scale", Number{p.crop_min_scale, false}},
        {"crop_max_scale", Number{p.crop_max_scale, false}},
    };
}

std::string FormatValue(const FieldValue& value) {
    return std::visit(TextVisitor{}, value);
}

namespace {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        size_t extra = 0;
        // These bounds apply to the second byte alone; the lead byte may narrow them below, and
        // later bytes use the full range 80 to BF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
            // would be a surrogate.
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would
            // pass U+10FFFF, the last code point.
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The remaining size includes the lead byte, so it must exceed extra. With E2 82 at the
        // end, 2 bytes remain and extra is 2, so the cut-off sequence is refused before the loop
        // could read past the string.
        if (bytes.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

// JSON text must be UTF-8, but names and labels are bytes in whatever
// encoding the model's maker used. Those that are not UTF-8 are shown byte
// for byte as the characters U+0080 to U+00FF (read as Latin-1), so that
// the document always parses.
void WriteString(JsonWriter& writer, const std::string& bytes) {
    if (IsUtf8(bytes)) {
        writer.String(bytes.data(),
                      static_cast<rapidjson::SizeType>(bytes.size()));
        return;
    }
    std::string text;
    // Twice the size is the most that can be needed, since a byte becomes one or two.
    text.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            text += c;
        } else {
            // The upper two bits go into the first byte and the lower six into the second: E9
            // gives C0 | 3 = C3 and 80 | 29 = A9, the UTF-8 form of U+00E9.
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void WriteValue(JsonWriter& writer, const FieldValue& value) {
    std::visit(JsonVisitor{writer}, value);
}

void WriteFields(JsonWriter& writer, const FieldList& fields) {
    writer.StartObject();
    for (const Field& field : fields) {
        writer.Key(field.name);
        WriteValue(writer, field.value);
    }
    writer.EndObject();
}

std::vector<std::string> DescribeChanges(const FieldList& before,
                                         const FieldList& after) {
    std::vector<std::string> changes;
    // Stops at the end of the shorter list. Pairs are matched by index and named after the first
    // list, so both must come from the same Describe function.
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        const std::string old_text = FormatValue(before[i].value);
        const std::string new_text = FormatValue(after[i].value);
        // Compares the values as shown, so a difference too small to appear in the text is not
        // reported. A change of one field can bring others with it: channel going from 1 to 3 also
        // lengthens mean_values and scale_values.
        if (old_text != new_text) {
            changes.push_back(std::string(before[i].name) + " " + old_text +
                              " -> " + new_text);
        }
    }
    return changes;
}

}  // namespace tervix::tool
