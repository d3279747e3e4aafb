// info: what a model file holds, as text for people or JSON for scripts.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "engine_members.h"
#include "fields.h"
#include "params/json_fields.h"
#include "system_text.h"

namespace tervix::tool {

const char kInfoHelp[] =
    "Usage: tervix-model info [--json] FILE...\n"
    "\n"
    "Shows each model file's type, file and body size, the time stamp of\n"
    "CAFFE, NVTRT and ONXRT files (raw FILETIME value and ISO-8601 UTC), the\n"
    "parameters, the members the shipped engines read beside them\n"
    "(detection_layout, nms, resize, pad_value; a default marked so) and\n"
    "the label names. For CAFFE, NVTRT and ONXRT files the\n"
    "parameters are the InferParam fields exactly as the library reads them;\n"
    "for TORCH files they are the stored training parameters.\n"
    "\n"
    "Then the preprocessing the shipped engines apply: the input's name and\n"
    "size, the pixel order the network gets, (x - mean) / scale per channel\n"
    "as it will be used (after the library's completion, which replaces the\n"
    "mean and scale values and the names when no input_count and\n"
    "output_count are stored), the output names, and what the completion\n"
    "replaced.\n"
    "\n"
    "  --json   print one compact JSON document per file, one per line;\n"
    "           \"params\" is the InferParam an application gets (for TORCH\n"
    "           files too), \"train_params\" the training parameters,\n"
    "           \"preprocessing\" the preprocessing\n"
    "\n"
    "Exit status: 0 when every file was shown, 1 when one could not be,\n"
    "2 on a usage error.\n";

namespace {

struct ModelInfo {
    std::string path;
    ModelType type = kNoModelType;
    int64_t file_size = 0;
    bool header_complete = false;
    int64_t timestamp = 0;
    size_t text_bytes = 0;
    bool text_parses = false;
    InferParam param{};        // as Tervix_GetInferParamFormModelFile gives it
    TrainParam train{};        // TORCH files only
    LabelList labels;
    std::vector<EngineMemberView> engine;  // what the shipped engines read
    // Stamped files: whether the completion filled in the description, and
    // which stored members it replaced.
    bool completed = false;
    std::vector<std::string> replaced;
};

// The completion applies when the stored text gives no non-zero
// input_count or output_count; it replaces what the text stored of the
// description.
void FindCompletion(const std::string& text, ModelInfo& info) {
    rapidjson::Document doc;
    json_fields::ParseText(doc, text);
    const rapidjson::Value* root = json_fields::RootObject(doc);
    auto count = [&](const char* key) {
        if (root == nullptr) return 0;
        const auto it = root->FindMember(key);
        return it != root->MemberEnd() && it->value.IsInt() ? it->value.GetInt()
                                                            : 0;
    };
    info.completed = count("input_count") == 0 || count("output_count") == 0;
    if (!info.completed || root == nullptr) return;
    for (const char* key : {"mean_values", "scale_values", "input_name",
                            "output_name"}) {
        if (root->HasMember(key)) info.replaced.push_back(key);
    }
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// What the engines do with an image, channel by channel.
struct Preprocessing {
    std::string input;        // empty: the network's first
    int32_t width = 0, height = 0, channels = 0;  // 0: the network's own
    std::string pixel_order;
    std::vector<std::pair<double, double>> normalise;  // mean, scale
    std::vector<std::string> outputs;
};

Preprocessing PreprocessingOf(const ModelInfo& info) {
    Preprocessing p;
    const bool torch = info.type == TORCH;
    p.width = torch ? info.train.infer_width : info.param.width;
    p.height = torch ? info.train.infer_height : info.param.height;
    p.channels = torch ? info.train.channel : info.param.channel;
    p.pixel_order = p.channels == 1   ? "gray"
                    : p.channels == 4 ? "RGBA (BGRA images reordered)"
                                      : "RGB (BGR images reordered)";
    const int n = std::clamp<int32_t>(p.channels, 0, 4);
    for (int c = 0; c < n; ++c) {
        if (torch) {
            p.normalise.emplace_back(0.0, 255.0);
        } else {
            p.normalise.emplace_back(info.param.mean_values[c],
                                     info.param.scale_values[c]);
        }
    }
    if (!torch) {
        if (info.param.input_count > 0) p.input = info.param.input_name[0];
        for (int i = 0; i < std::clamp<int32_t>(info.param.output_count, 0, 3);
             ++i) {
            p.outputs.push_back(info.param.output_name[i]);
        }
    }
    return p;
}

std::string Size(int32_t value) {
    return value > 0 ? std::to_string(value) : "the network's";
}

void PrintPreprocessing(std::ostream& out, const ModelInfo& info) {
    const Preprocessing p = PreprocessingOf(info);
    out << "  preprocessing (as the engines apply it)\n"
        << "    input       "
        << (p.input.empty() ? "the network's first" : "\"" + p.input + "\"")
        << ", "
        << (p.width > 0 && p.height > 0
                ? std::to_string(p.width) + " x " + std::to_string(p.height)
                : std::string("the network's own size where the parameters "
                              "give 0 (") +
                      std::to_string(p.width) + " x " +
                      std::to_string(p.height) + ")")
        << ", " << Size(p.channels) << " channels\n"
        << "    pixels      " << p.pixel_order << '\n';
    // How the image is fitted to the input, from the engines' members.
    std::string resize, pad;
    for (const EngineMemberView& m : info.engine) {
        if (m.name == "resize") resize = m.value;
        if (m.name == "pad_value") pad = m.value;
    }
    if (!resize.empty()) {
        out << "    resize      " << resize
            << (resize == "stretch" || pad.empty() ? "" : ", padded with " + pad)
            << '\n';
    }
    for (size_t c = 0; c < p.normalise.size(); ++c) {
        out << "    channel " << c << "   (x - " << Number(p.normalise[c].first)
            << ") / " << Number(p.normalise[c].second) << '\n';
    }
    out << "    outputs     ";
    if (p.outputs.empty()) out << "the network's";
    for (size_t i = 0; i < p.outputs.size(); ++i) {
        out << (i ? ", \"" : "\"") << p.outputs[i] << '"';
    }
    out << '\n';
    if (info.type == TORCH) {
        out << "    completion  none: TORCH files always take (x - 0) / 255\n";
    } else if (!info.completed) {
        out << "    completion  none: the stored counts are used\n";
    } else if (info.replaced.empty()) {
        out << "    completion  no input_count and output_count stored: the "
               "defaults above are filled in\n";
    } else {
        out << "    completion  no input_count and output_count stored: the "
               "stored ";
        for (size_t i = 0; i < info.replaced.size(); ++i) {
            out << (i == 0 ? "" : i + 1 == info.replaced.size() ? " and " : ", ")
                << info.replaced[i];
        }
        out << " are replaced by the defaults above\n";
    }
}

void WritePreprocessing(JsonWriter& w, const ModelInfo& info) {
    const Preprocessing p = PreprocessingOf(info);
    w.StartObject();
    w.Key("input_name");
    WriteString(w, p.input);
    w.Key("width");
    w.Int(p.width);
    w.Key("height");
    w.Int(p.height);
    w.Key("channels");
    w.Int(p.channels);
    w.Key("pixel_order");
    w.String(p.pixel_order.c_str());
    w.Key("mean");
    w.StartArray();
    for (const auto& ms : p.normalise) w.Double(ms.first);
    w.EndArray();
    w.Key("scale");
    w.StartArray();
    for (const auto& ms : p.normalise) w.Double(ms.second);
    w.EndArray();
    w.Key("output_names");
    w.StartArray();
    for (const std::string& name : p.outputs) WriteString(w, name);
    w.EndArray();
    w.Key("completed");
    w.Bool(info.type != TORCH && info.completed);
    w.Key("replaced");
    w.StartArray();
    for (const std::string& key : info.replaced) w.String(key.c_str());
    w.EndArray();
    w.EndObject();
}

ModelInfo Inspect(const std::string& path) {
    ModelInfo info;
    info.path = path;
    info.type = RequireModelType(path);
    info.file_size = FileSize(path);
    info.header_complete =
        info.file_size >= static_cast<int64_t>(kHeaderSize);

    const ModelFileHeader header = RequireHeader(path, info.type);
    info.timestamp = header.timestamp;
    info.text_bytes = header.param_text.size();
    info.text_parses = ParsesAsObject(header.param_text);
    info.labels = LabelsOfText(header.param_text, info.type);
    info.engine = ViewEngineMembers(header.param_text);
    if (info.type == TORCH) {
        LabelList unused;
        TrainParamFromJson(header.param_text, info.train, unused);
    } else {
        FindCompletion(header.param_text, info);
    }
    if (Tervix_GetInferParamFormModelFile(path.c_str(), &info.param) == 0) {
        ThrowFailure(path, "the library cannot read its parameters");
    }
    return info;
}

int64_t BodySize(const ModelInfo& info) {
    return std::max<int64_t>(0, info.file_size -
                                    static_cast<int64_t>(kHeaderSize));
}

bool HasStamp(const ModelInfo& info) {
    return IsStamped(info.type) && info.header_complete;
}

void PrintFieldLines(std::ostream& out, const FieldList& fields) {
    size_t width = 0;
    for (const Field& f : fields) width = std::max(width, std::strlen(f.name));
    for (const Field& f : fields) {
        out << "    " << f.name << std::string(width + 2 - std::strlen(f.name), ' ')
            << FormatValue(f.value) << '\n';
    }
}

void PrintText(std::ostream& out, const ModelInfo& info) {
    out << ShownPath(info.path) << '\n'
        << "  type        " << ModelTypeName(info.type) << '\n'
        << "  file size   " << info.file_size << " bytes\n"
        << "  body size   " << BodySize(info) << " bytes\n";
    if (!info.header_complete) {
        out << "  header      incomplete: the file is shorter than "
            << kHeaderSize << " bytes\n";
    }
    if (HasStamp(info)) {
        out << "  time stamp  " << info.timestamp << " ("
            << FileTimeToIso8601(info.timestamp) << ")\n";
    }
    out << "  param text  " << info.text_bytes << " bytes"
        << (info.text_parses ? "" : ", not a JSON object: fallbacks shown")
        << '\n';
    if (info.type == TORCH) {
        out << "  training parameters\n";
        PrintFieldLines(out, DescribeTrainParam(info.train));
    } else {
        out << "  parameters\n";
        PrintFieldLines(out, DescribeInferParam(info.param));
    }
    out << "  engine members\n";
    for (const EngineMemberView& m : info.engine) {
        out << "    " << m.name << std::string(18 - m.name.size(), ' ') << m.value
            << (m.given ? "" : " (default)") << '\n';
    }
    out << "  labels (" << info.labels.size() << ")\n";
    for (size_t i = 0; i < info.labels.size(); ++i) {
        out << "    " << i << "  " << info.labels[i] << '\n';
    }
    PrintPreprocessing(out, info);
}

void PrintJson(std::ostream& out, const ModelInfo& info) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("file");
    WriteString(w, ShownPath(info.path));
    w.Key("type");
    w.String(ModelTypeName(info.type));
    w.Key("file_size");
    w.Int64(info.file_size);
    w.Key("body_size");
    w.Int64(BodySize(info));
    w.Key("header_complete");
    w.Bool(info.header_complete);
    if (HasStamp(info)) {
        w.Key("timestamp");
        w.Int64(info.timestamp);
        w.Key("time");
        w.String(FileTimeToIso8601(info.timestamp).c_str());
    }
    w.Key("param_text_bytes");
    w.Uint64(info.text_bytes);
    w.Key("param_text_valid");
    w.Bool(info.text_parses);
    // What an application gets from the library, for every type.
    w.Key("params");
    WriteFields(w, DescribeInferParam(info.param));
    if (info.type == TORCH) {
        w.Key("train_params");
        WriteFields(w, DescribeTrainParam(info.train));
    }
    w.Key("engine");
    w.StartObject();
    for (const EngineMemberView& m : info.engine) {
        w.Key(m.name.c_str());
        if (m.name == "pad_value") {
            w.Double(std::stod(m.value));
        } else {
            w.String(m.value.c_str());
        }
    }
    w.EndObject();
    w.Key("labels");
    WriteValue(w, info.labels);
    w.Key("preprocessing");
    WritePreprocessing(w, info);
    w.EndObject();
    out << buffer.GetString() << '\n';
}

}  // namespace

int RunInfo(const Args& args, Streams& io) {
    bool json = false;
    Args files;
    bool options_done = false;
    for (const std::string& arg : args) {
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--json") {
            json = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            ThrowUsage("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) ThrowUsage("no model file given");

    int status = kExitOk;
    for (size_t i = 0; i < files.size(); ++i) {
        try {
            const ModelInfo info = Inspect(SystemPath(files[i]));
            if (json) {
                PrintJson(io.out, info);
            } else {
                if (i > 0) io.out << '\n';
                PrintText(io.out, info);
            }
        } catch (const Failure& failure) {
            ReportFailure(io, "info", failure);
            status = kExitFailed;
        }
    }
    return status;
}

}  // namespace tervix::tool
