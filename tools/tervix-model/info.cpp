// info: what a model file holds, as text for people or JSON for scripts.
#include <algorithm>
#include <cstring>

#include "commands.h"
#include "engine_members.h"
#include "fields.h"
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
    "  --json   print one compact JSON document per file, one per line;\n"
    "           \"params\" is the InferParam an application gets (for TORCH\n"
    "           files too), \"train_params\" the training parameters\n"
    "\n"
    "Exit status: 0 when every file was shown, 1 when one could not be,\n"
    "2 on a usage error.\n";

namespace {

// Everything the two printers need, gathered by Inspect beforehand so that printing does not go
// back to the file. The defaults are not all meaningful on their own: timestamp counts only where
// HasStamp agrees, and train stays zeroed unless the type is TORCH.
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
};

// The type comes first because reading the header and the labels depends on it. The header text is
// then the source for the labels, the engine members and the training parameters, while the
// InferParam comes from the library itself.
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
        // TrainParamFromJson insists on a place for labels, but info.labels has already been
        // filled by LabelsOfText, which serves the other types too.
        LabelList unused;
        TrainParamFromJson(header.param_text, info.train, unused);
    }
    // The library opens the file by its path and returns 0 when it fails. This runs for TORCH
    // files too, since the JSON output shows the InferParam for them as well.
    if (Tervix_GetInferParamFormModelFile(path.c_str(), &info.param) == 0) {
        ThrowFailure(path, "the library cannot read its parameters");
    }
    return info;
}

int64_t BodySize(const ModelInfo& info) {
    // The subtraction is done in signed numbers and held at 0: a file 10 bytes shorter than the
    // header would otherwise show a body of -10 bytes.
    return std::max<int64_t>(0, info.file_size -
                                    static_cast<int64_t>(kHeaderSize));
}

bool HasStamp(const ModelInfo& info) {
    // Both conditions are needed: the type must be one that carries a stamp, and the file must be
    // long enough to hold a complete header.
    return IsStamped(info.type) && info.header_complete;
}

void PrintFieldLines(std::ostream& out, const FieldList& fields) {
    // A first pass finds the longest name so that the values line up two spaces after it. With
    // use_model_type as the longest at 14 characters, channel gets 14 + 2 - 7 = 9 spaces.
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
    // The text shows one record, the training parameters for TORCH and the InferParam otherwise,
    // whereas PrintJson writes the InferParam for both and adds the training parameters.
    if (info.type == TORCH) {
        out << "  training parameters\n";
        PrintFieldLines(out, DescribeTrainParam(info.train));
    } else {
        out << "  parameters\n";
        PrintFieldLines(out, DescribeInferParam(info.param));
    }
    out << "  engine members\n";
    for (const EngineMemberView& m : info.engine) {
        // The column fits detection_layout, 16 characters, and two spaces. A member name longer
        // than 18 would make the unsigned subtraction wrap to a huge count, so widen the column
        // before adding one.
        out << "    " << m.name << std::string(18 - m.name.size(), ' ') << m.value
            << (m.given ? "" : " (default)") << '\n';
    }
    out << "  labels (" << info.labels.size() << ")\n";
    for (size_t i = 0; i < info.labels.size(); ++i) {
        out << "    " << i << "  " << info.labels[i] << '\n';
    }
}

void PrintJson(std::ostream& out, const ModelInfo& info) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("file");
    // The path may hold bytes that are not UTF-8, so it goes through WriteString and not straight
    // to the writer.
    WriteString(w, ShownPath(info.path));
    w.Key("type");
    w.String(ModelTypeName(info.type));
    w.Key("file_size");
    w.Int64(info.file_size);
    w.Key("body_size");
    w.Int64(BodySize(info));
    w.Key("header_complete");
    w.Bool(info.header_complete);
    // The two keys are left out when there is no stamp, so a script must test for them and not
    // expect a zero.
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
        // The view holds its values as text, and this one alone is turned back into a number;
        // Double writes 114 as 114.0. The others are words and stay strings.
        if (m.name == "pad_value") {
            w.Double(std::stod(m.value));
        } else {
            w.String(m.value.c_str());
        }
    }
    w.EndObject();
    w.Key("labels");
    // The label list becomes the string-list alternative of FieldValue, so the names are written
    // as an array and pass through WriteString.
    WriteValue(w, info.labels);
    w.EndObject();
    // The compact writer puts no line breaks between tokens and escapes those inside strings, so
    // the document takes exactly one line.
    out << buffer.GetString() << '\n';
}

}  // namespace

// Reads the arguments completely before opening a file, so --json may follow the file names and
// still apply to them, and a usage error comes before any output.
int RunInfo(const Args& args, Streams& io) {
    bool json = false;
    Args files;
    bool options_done = false;
    for (const std::string& arg : args) {
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--json") {
            // A lone dash has size 1 and is taken as a file name, and so is anything after the
            // first --, such as a file called --json.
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
        // The try block sits inside the loop so that a failure ends the work on one file and the
        // rest are still shown. Inspect finishes before printing starts, so a file it rejects
        // leaves no partial output.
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
            // Later successes do not reset the status, so one failed file decides the exit status
            // of the run.
            status = kExitFailed;
        }
    }
    return status;
}

}  // namespace tervix::tool
