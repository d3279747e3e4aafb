// pack and unpack: a trained model into a model file and back out.
#include "caffe_body.h"
#include "commands.h"
#include "modelfile/param_storage.h"
#include "params/json.h"
// After params/json.h, which sets how RapidJSON asserts.
#include "rapidjson/error/en.h"

namespace tervix::tool {

const char kPackHelp[] =
    "Usage: tervix-model pack --type CAFFE|TORCH|NVTRT|ONXRT\n"
    "                         --params PARAMS.json [--prototxt NET.prototxt]\n"
    "                         [--force] BODY OUT\n"
    "\n"
    "Makes the model file OUT: the type's magic, for CAFFE, NVTRT and ONXRT\n"
    "the current time stamp, the parameters of PARAMS.json in the compact\n"
    "form the library stores (read and written again by the library's own\n"
    "conversions: InferParam for CAFFE, NVTRT and ONXRT, the training\n"
    "parameters for TORCH; \"Label\" is kept), zeros up to byte 4096, then\n"
    "the bytes of BODY. A warning names each member of PARAMS.json that is\n"
    "dropped (no parameter of the type) or stored otherwise than given.\n"
    "\n"
    "  --force     replace OUT when it exists\n"
    "  --prototxt  (CAFFE) BODY is the caffemodel; the body stored is the\n"
    "              prototxt's length as a little-endian uint32, the prototxt,\n"
    "              then the caffemodel\n"
    "\n"
    "An ONNX model goes in as BODY of an ONXRT file as it is.\n"
    "\n"
    "Refuses a PARAMS.json that is no JSON object or whose stored form does\n"
    "not fit the header, an empty BODY, and an existing OUT without --force.\n"
    "Exit status: 0 on success, 1 when refused, 2 on a usage error.\n";

const char kUnpackHelp[] =
    "Usage: tervix-model unpack [--force] FILE OUT\n"
    "\n"
    "Writes the body of the model file FILE, everything from byte 4096 on,\n"
    "to OUT: the trained model as it was before packing.\n"
    "\n"
    "  --force   replace OUT when it exists\n"
    "\n"
    "Exit status: 0 on success, 1 when FILE is no model file, has no body or\n"
    "OUT cannot be written, 2 on a usage error.\n";

namespace {

struct PackOptions {
    ModelType type = kNoModelType;
    std::string params;
    std::string prototxt;
    bool force = false;
    Args files;
};

PackOptions ParsePackArgs(const Args& args, bool with_type_and_params) {
    PackOptions options;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool takes_value = with_type_and_params &&
                                 (arg == "--type" || arg == "--params" ||
                                  arg == "--prototxt");
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            options.files.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--force") {
            options.force = true;
        } else if (takes_value) {
            if (i + 1 == args.size()) ThrowUsage(arg + " needs a value");
            const std::string& value = args[++i];
            if (arg == "--params") {
                options.params = value;
            } else if (arg == "--prototxt") {
                options.prototxt = value;
            } else {
                options.type = ModelTypeFromName(value);
                if (options.type == kNoModelType) {
                    ThrowUsage("--type " + value +
                               ": the type is CAFFE, TORCH, NVTRT or ONXRT");
                }
            }
        } else {
            ThrowUsage("unknown option " + arg);
        }
    }
    if (options.files.size() != 2) {
        ThrowUsage("expected two files, got " +
                   std::to_string(options.files.size()));
    }
    return options;
}

bool IsDescriptionKey(const std::string& key) {
    return key == "mean_values" || key == "scale_values" ||
           key == "input_count" || key == "input_name" ||
           key == "output_count" || key == "output_name";
}

// Whether a given value survives the library's conversions: numbers agree
// when they are the same float, as fields narrowed to float keep them.
bool Agrees(const rapidjson::Value& given, const rapidjson::Value& stored) {
    if (given.IsNumber() && stored.IsNumber()) {
        const double a = given.GetDouble();
        const double b = stored.GetDouble();
        return a == b || static_cast<float>(a) == static_cast<float>(b);
    }
    if (given.IsArray() && stored.IsArray()) {
        if (given.Size() != stored.Size()) return false;
        for (rapidjson::SizeType i = 0; i < given.Size(); ++i) {
            if (!Agrees(given[i], stored[i])) return false;
        }
        return true;
    }
    return given == stored;
}

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Tells about every member that the stored form drops or reads otherwise,
// so that a typing slip in a hand-written file does not pass unseen.
void WarnAboutChanges(const std::string& path, const rapidjson::Value& given,
                      const std::string& stored_text, ModelType type,
                      Streams& io) {
    rapidjson::Document stored;
    stored.Parse(stored_text.c_str());
    if (stored.HasParseError() || !stored.IsObject()) return;
    const char* prefix = "tervix-model pack: warning: ";
    for (const auto& member : given.GetObject()) {
        const std::string name(member.name.GetString(),
                               member.name.GetStringLength());
        const auto it = stored.FindMember(member.name);
        if (it == stored.MemberEnd()) {
            io.err << prefix << path << ": \"" << name << "\" is no "
                   << ModelTypeName(type) << " parameter and is dropped.\n";
        } else if (!Agrees(member.value, it->value)) {
            io.err << prefix << path << ": \"" << name << "\" is stored as "
                   << Compact(it->value) << ", not as given";
            if (IsStamped(type) && IsDescriptionKey(name)) {
                io.err << ", because without a non-zero input_count and "
                          "output_count the library fills in its default "
                          "tensor description";
            }
            io.err << ".\n";
        }
    }
}

// PARAMS.json as the library would store it.
std::string CanonicalText(const std::string& path, const std::string& json,
                          ModelType type, Streams& io) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError()) {
        ThrowFailure(path, std::string("not valid JSON: ") +
                               rapidjson::GetParseError_En(doc.GetParseError()) +
                               " (at byte " +
                               std::to_string(doc.GetErrorOffset()) + ")");
    }
    if (!doc.IsObject()) ThrowFailure(path, "not a JSON object");

    std::string text;
    LabelList labels;
    if (type == TORCH) {
        TrainParam param{};
        TrainParamFromJson(json, param, labels);
        TrainParamToJson(param, labels, text);
    } else {
        InferParam param{};
        InferParamFromJson(json, param, labels);
        InferParamToJson(param, labels, text);
    }
    WarnAboutChanges(path, doc, text, type, io);
    return text;
}

void RequireNewOutput(const std::string& out, bool force) {
    if (!force && FileExists(out)) {
        ThrowFailure(out, "it exists already; use --force to replace it");
    }
}

}  // namespace

int RunPack(const Args& args, Streams& io) {
    const PackOptions options = ParsePackArgs(args, true);
    if (options.type == kNoModelType) ThrowUsage("--type is required");
    if (options.params.empty()) ThrowUsage("--params is required");
    const std::string& body_path = options.files[0];
    const std::string& out_path = options.files[1];
    RequireNewOutput(out_path, options.force);

    const std::string json = ReadWholeFile(options.params);
    std::string body = ReadWholeFile(body_path);
    if (body.empty()) ThrowFailure(body_path, "the model body is empty");
    if (!options.prototxt.empty()) {
        if (options.type != CAFFE) ThrowUsage("--prototxt is for CAFFE files");
        body = MakeCaffeBody(options.prototxt, ReadWholeFile(options.prototxt),
                             body);
    }

    ModelFileHeader header;
    header.magic = ModelTypeName(options.type);
    header.param_text =
        CanonicalText(options.params, json, options.type, io);
    if (IsStamped(options.type)) header.timestamp = CurrentFileTime();

    HeaderBlock block;
    if (!BuildHeaderBlock(header, options.type == TORCH, block)) {
        ThrowFailure(options.params,
                     "its stored form takes " +
                         std::to_string(header.param_text.size()) +
                         " bytes, more than the " +
                         std::to_string(TextCapacity(options.type)) +
                         " that fit the header of a " +
                         ModelTypeName(options.type) + " file");
    }
    const std::string head(block.begin(), block.end());
    WriteNewFile(out_path, {&head, &body});
    io.out << out_path << ": " << ModelTypeName(options.type) << " model, "
           << header.param_text.size() << " bytes of parameters, "
           << body.size() << " bytes of body\n";
    return kExitOk;
}

int RunUnpack(const Args& args, Streams& io) {
    const PackOptions options = ParsePackArgs(args, false);
    const std::string& model_path = options.files[0];
    const std::string& out_path = options.files[1];

    RequireModelType(model_path);
    if (FileSize(model_path) <= static_cast<int64_t>(kHeaderSize)) {
        ThrowFailure(model_path, "it has no body after its " +
                                     std::to_string(kHeaderSize) +
                                     "-byte header");
    }
    if (SameFile(model_path, out_path)) {
        ThrowFailure(out_path, "it is the model file itself");
    }
    RequireNewOutput(out_path, options.force);
    const int64_t body = CopyTail(model_path, kHeaderSize, out_path);
    io.out << out_path << ": " << body << " bytes of body\n";
    return kExitOk;
}

}  // namespace tervix::tool
