// pack and unpack: a trained model into a model file and back out.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "caffe_body.h"
#include "commands.h"
#include "engine_members.h"
#include "modelfile/param_storage.h"
#include "params/json.h"
#include "params/json_fields.h"
#include "system_text.h"
// After params/json.h, which sets how RapidJSON asserts.
#include "rapidjson/error/en.h"

namespace tervix::tool {

// Handles the two commands that convert between a trained model's own bytes and a model file with
// a parameter header in front. Packing sends PARAMS.json through the library's own read and write
// conversions, compares the result with what was given, and puts the resulting header block ahead
// of the body. Unpacking copies what follows the header. Both share one argument parser and check
// the output path before writing to it. Refusals are thrown from wherever they are found, while
// warnings are gathered in a list and printed only once the header is known to fit.
const char kPackHelp[] =
    "Usage: tervix-model pack --type CAFFE|TORCH|NVTRT|ONXRT\n"
    "                         --params PARAMS.json [--prototxt NET.prototxt]\n"
    "                         [--detection-layout boxes|yolo|yolo-transposed]\n"
    "                         [--nms per-class|agnostic]\n"
    "                         [--resize stretch|letterbox] [--pad-value V]\n"
    "                         [--force] BODY OUT\n"
    "\n"
    "Makes the model file OUT: the type's magic, for CAFFE, NVTRT and ONXRT\n"
    "the current time stamp, the parameters of PARAMS.json in the compact\n"
    "form the library stores (read and written again by the library's own\n"
    "conversions: InferParam for CAFFE, NVTRT and ONXRT, the training\n"
    "parameters for TORCH; \"Label\" is kept), zeros up to byte 4096, then\n"
    "the bytes of BODY. A warning names each member of PARAMS.json that is\n"
    "dropped (no parameter of the type) or stored otherwise than given, and\n"
    "says why; another names width, height, channel or label_num when it\n"
    "ends up 0.\n"
    "\n"
    "  --force     replace OUT when it exists\n"
    "  --prototxt  (CAFFE) BODY is the caffemodel; the body stored is the\n"
    "              prototxt's length as a little-endian uint32, the prototxt,\n"
    "              then the caffemodel\n"
    "\n"
    "What the shipped engines read beside the record (docs/engines.md); each\n"
    "option sets its member of the stored text, over a value PARAMS.json\n"
    "gives, and an absent member means its default:\n"
    "  --detection-layout  \"detection_layout\": boxes (N rows x1, y1, x2,\n"
    "              y2, score, class; the default), yolo (1 x N x (5 + K): cx,\n"
    "              cy, w, h, objectness, K class scores) or yolo-transposed\n"
    "              (1 x (4 + K) x N: cx, cy, w, h, K class scores)\n"
    "  --nms       \"nms\": per-class (the default) or agnostic suppression\n"
    "  --resize    \"resize\": stretch (the default) or letterbox (scaled by\n"
    "              one factor to fit, centred, the rest padded)\n"
    "  --pad-value \"pad_value\": the letterbox's pixel value, 0 to 255\n"
    "              (default 114), on every channel before normalisation\n"
    "\n"
    "An ONNX model goes in as BODY of an ONXRT file as it is.\n"
    "\n"
    "OUT is written as a new file beside it and renamed into place only when\n"
    "it is whole, so a failed write leaves an existing OUT as it was.\n"
    "Refuses a PARAMS.json that is no JSON object or whose stored form does\n"
    "not fit the header, an empty BODY, an existing OUT without --force, and\n"
    "an OUT that is not a regular file or is BODY or PARAMS.json itself.\n"
    "Exit status: 0 on success, 1 when refused, 2 on a usage error.\n";

const char kUnpackHelp[] =
    "Usage: tervix-model unpack [--force] FILE OUT\n"
    "\n"
    "Writes the body of the model file FILE, everything from byte 4096 on,\n"
    "to OUT: the trained model as it was before packing.\n"
    "\n"
    "  --force   replace OUT when it exists\n"
    "\n"
    "OUT is written as a new file beside it and renamed into place only when\n"
    "it is whole, so a failed write leaves an existing OUT as it was; an OUT\n"
    "that is not a regular file, or is FILE itself, is refused.\n"
    "\n"
    "Exit status: 0 on success, 1 when FILE is no model file, has no body or\n"
    "OUT cannot be written, 2 on a usage error.\n";

namespace {

// Result of ParsePackArgs for both commands; unpack fills only force and files. After a successful
// parse, files holds exactly two paths, the input first and the output second.
struct PackOptions {
    ModelType type = kNoModelType;
    // Empty means the option was not given. The parser refuses empty values, so the two cases
    // cannot be confused.
    std::string params;
    std::string prototxt;
    bool force = false;
    Args files;
    // Kept in command-line order, and an option given twice is appended twice.
    std::vector<EngineMember> members;  // set by the engine options
};

// The engine member an option sets, or null.
const char* MemberOfOption(const std::string& option) {
    // Names are compared whole, so a shortened option is not recognised. The result points at a
    // string literal and stays valid for the whole run.
    if (option == "--detection-layout") return "detection_layout";
    if (option == "--nms") return "nms";
    if (option == "--resize") return "resize";
    if (option == "--pad-value") return "pad_value";
    return nullptr;
}

// Walks the arguments once, so options and files may come in any order. With with_type_and_params
// false, --force is the only option known and the others end as unknown. A repeated --type,
// --params or --prototxt replaces the earlier value, while the engine options accumulate.
PackOptions ParsePackArgs(const Args& args, bool with_type_and_params) {
    PackOptions options;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or an empty argument is too short to be an option and counts as a file. After
        // "--" everything does, so a body named -net.onnx can be given as "-- -net.onnx out".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            options.files.push_back(arg);
            continue;
        }
        // Only the first "--" is swallowed. A second one meets the test above with options_done
        // set and becomes a file name.
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // --name=value is --name value.
        const size_t equals = arg.compare(0, 2, "--") == 0
                                  ? arg.find('=')
                                  : std::string::npos;
        // Without an equals sign the position is npos and substr yields the whole argument. For
        // --type=CAFFE it is 6, giving the name --type and, further down, the value CAFFE. The
        // split is at the first sign, so a value may itself contain one.
        const std::string name = arg.substr(0, equals);
        const char* member =
            with_type_and_params ? MemberOfOption(name) : nullptr;
        const bool takes_value = with_type_and_params &&
                                 (name == "--type" || name == "--params" ||
                                  name == "--prototxt" || member != nullptr);
        if (name == "--force") {
            if (equals != std::string::npos) ThrowUsage("--force takes no value");
            options.force = true;
        } else if (takes_value) {
            // This must come before args[++i] below, which would otherwise read past the end when
            // the option is the last argument.
            if (equals == std::string::npos && i + 1 == args.size()) {
                ThrowUsage(name + " needs a value");
            }
            // The separate form moves i on, so the loop does not meet the value again as a file.
            // The next argument is taken whatever it looks like: in "--params --force" the
            // parameter file is named --force.
            const std::string value =
                equals != std::string::npos ? arg.substr(equals + 1) : args[++i];
            // Catches --params= as well as an empty separate argument, which keeps an empty string
            // free to mean "not given" in PackOptions.
            if (value.empty()) ThrowUsage(name + " needs a value");
            if (member != nullptr) {
                std::string json, reason;
                // The value is checked and turned into JSON text here, so a bad one is a usage
                // error raised before a file is touched.
                if (!EngineMemberValue(member, value, json, reason)) {
                    ThrowUsage(name + " " + value + ": " + reason);
                }
                options.members.emplace_back(member, json);
            } else if (name == "--params") {
                options.params = value;
            } else if (name == "--prototxt") {
                options.prototxt = value;
            } else {
                // An unknown name is refused at once, so a type still unset after parsing can only
                // mean that --type was absent. RunPack relies on that.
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
    // Both commands index files[0] and files[1] without a further check, so this count has to be
    // exact.
    if (options.files.size() != 2) {
        ThrowUsage("expected two files, got " +
                   std::to_string(options.files.size()));
    }
    return options;
}

// The keys whose changed values are explained by the default tensor description instead of by
// their own kind or size.
bool IsDescriptionKey(const std::string& key) {
    return key == "mean_values" || key == "scale_values" ||
           key == "input_count" || key == "input_name" ||
           key == "output_count" || key == "output_name";
}

// Whether a given value survives the library's conversions: numbers agree
// when they are the same float, as fields narrowed to float keep them.
bool Agrees(const rapidjson::Value& given, const rapidjson::Value& stored) {
    // The double 0.1 and the 0.10000000149 read back from a float field differ as doubles but
    // narrow to the same float, so no warning is due. An integer and a double can agree too: 2.0
    // matches a stored 2.
    if (given.IsNumber() && stored.IsNumber()) {
        const double a = given.GetDouble();
        const double b = stored.GetDouble();
        return a == b || static_cast<float>(a) == static_cast<float>(b);
    }
    if (given.IsArray() && stored.IsArray()) {
        // Items are compared in order and by recursion, so nested arrays get the same tolerance
        // for floats. A missing or extra item is a difference by itself.
        if (given.Size() != stored.Size()) return false;
        for (rapidjson::SizeType i = 0; i < given.Size(); ++i) {
            if (!Agrees(given[i], stored[i])) return false;
        }
        return true;
    }
    // Everything else needs RapidJSON's equality. Values of different kinds, such as the string
    // "3" and the number 3, never agree.
    return given == stored;
}

// Gives the value as JSON without added white space, for quoting in a warning. The writer escapes
// control characters, so a zero byte inside a string does not cut the text short.
std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// What kind of JSON value it is, with its article.
const char* KindOf(const rapidjson::Value& value) {
    // Callers compare these words with strcmp to tell whether two values are of one kind, so each
    // kind needs its own wording. Integers and fractions count as one kind, as do true and false.
    if (value.IsString()) return "a string";
    if (value.IsNumber()) return "a number";
    if (value.IsBool()) return "true or false";
    if (value.IsArray()) return "an array";
    if (value.IsObject()) return "an object";
    return "null";
}

// Why a given value is stored otherwise, where the two values tell it.
std::string WhyStoredOtherwise(const std::string& name,
                               const rapidjson::Value& given,
                               const rapidjson::Value& stored,
                               ModelType type) {
    // Called only for values that already disagree, and the first cause that applies wins. The
    // description keys go first because their values are replaced together, so a difference in
    // kind or size would be a misleading reason. An empty result means that no cause is known.
    if (IsStamped(type) && IsDescriptionKey(name)) {
        return "without a non-zero input_count and output_count the library "
               "fills in its default tensor description";
    }
    if (std::strcmp(KindOf(given), KindOf(stored)) != 0) {
        return std::string("it is ") + KindOf(given) + ", not " +
               KindOf(stored);
    }
    if (given.IsNumber()) {
        // Stands before the range tests because the stored count comes from the list of names,
        // whatever number was given.
        if (name == "label_num") {
            return "it is always the number of names in \"Label\"";
        }
        // Applies to 2.5, which has a fraction, and to 3000000000, which exceeds the signed 32-bit
        // maximum of 2147483647. A given 2.0 stored as 2 already agrees and does not get here.
        if (stored.IsInt() && !given.IsInt()) {
            return "it is no whole number within the 32-bit range";
        }
        // The largest float is about 3.4e38, so a given 1e39 is explained here.
        if (stored.IsDouble() &&
            std::fabs(given.GetDouble()) > std::numeric_limits<float>::max()) {
            return "the number does not fit its field";
        }
        return std::string();
    }
    if (given.IsArray()) {
        // Names the first item whose kind changed, counting from 1: [1, "x"] stored as [1, 0]
        // yields "item 2 is a string, not a number". The loop stops at the shorter array, so a
        // difference in length alone gives no reason.
        for (rapidjson::SizeType i = 0;
             i < given.Size() && i < stored.Size(); ++i) {
            if (std::strcmp(KindOf(given[i]), KindOf(stored[i])) != 0) {
                return "item " + std::to_string(i + 1) + " is " +
                       KindOf(given[i]) + ", not " + KindOf(stored[i]);
            }
        }
    }
    return std::string();
}

// Tells about every member that the stored form drops or reads otherwise,
// so that a typing slip in a hand-written file does not pass unseen.
void CollectChanges(const rapidjson::Value& given,
                    const std::string& stored_text, ModelType type,
                    std::vector<std::string>& warnings) {
    // The comparison runs from the given members to the stored ones, so members that the
    // conversion adds are not reported. The given value must be an object, and the stored text
    // must already hold the engine members, or they would be reported as dropped.
    rapidjson::Document stored;
    tervix::json_fields::ParseText(stored, stored_text);
    // With nothing to compare against, no warnings are added and packing goes on.
    if (stored.HasParseError() || !stored.IsObject()) return;
    for (const auto& member : given.GetObject()) {
        const std::string name(member.name.GetString(),
                               member.name.GetStringLength());
        const auto it = stored.FindMember(member.name);
        if (it == stored.MemberEnd()) {
            warnings.push_back("\"" + name + "\" is no " +
                               ModelTypeName(type) +
                               " parameter and is dropped");
        } else if (!Agrees(member.value, it->value)) {
            const std::string why =
                WhyStoredOtherwise(name, member.value, it->value, type);
            warnings.push_back("\"" + name + "\" is stored as " +
                               Compact(it->value) + ", not as given" +
                               (why.empty() ? "" : ", because " + why));
        }
    }
}

// A model of no size, no channels or no classes is of no use to any
// back-end: say so, and why it came out so.
void CollectZeros(const std::vector<std::pair<const char*, int32_t>>& values,
                  std::vector<std::string>& warnings) {
    // Looks at the numbers after conversion instead of at the JSON, so it sees what will really be
    // stored. It only warns; the model is still packed.
    for (const auto& [name, value] : values) {
        if (value != 0) continue;
        warnings.push_back(
            std::string(name) + " ends up 0" +
            (std::strcmp(name, "label_num") == 0
                 ? ", because \"Label\" holds no names"
                 : ", because it is missing or not a number"));
    }
}

// PARAMS.json as the library would store it, and the warnings about it.
// The engine members of PARAMS.json, then those the options set, added to
// the stored text.
std::string AddEngineMembers(const std::string& path, const std::string& json,
                             const std::vector<EngineMember>& options,
                             const std::string& text) {
    // The members from the file go in first and those from the options after them. Keep that
    // order, since an option is meant to override the value in PARAMS.json.
    std::vector<EngineMember> members;
    std::string reason;
    if (!EngineMembersOfText(json, members, reason)) ThrowFailure(path, reason);
    members.insert(members.end(), options.begin(), options.end());
    // Without engine members the library's text is passed on unchanged.
    return members.empty() ? text : WithEngineMembers(text, members);
}

std::string CanonicalText(const std::string& path, const std::string& json,
                          ModelType type,
                          const std::vector<EngineMember>& members,
                          std::vector<std::string>& warnings) {
    // As the library parses: a text nested however deep costs no stack.
    rapidjson::Document doc;
    // This parsed copy serves to check the JSON and to compare it later. The conversions below
    // read the original text again for themselves.
    tervix::json_fields::ParseText(doc, json);
    if (doc.HasParseError()) {
        // RapidJSON's message ends with its own full stop.
        std::string reason = rapidjson::GetParseError_En(doc.GetParseError());
        if (!reason.empty() && reason.back() == '.') reason.pop_back();
        ThrowFailure(path, "not valid JSON: " + reason + " (at byte " +
                               std::to_string(doc.GetErrorOffset()) + ")");
    }
    // CollectChanges calls GetObject on this document, which requires an object, so an array or a
    // bare number has to stop here.
    if (!doc.IsObject()) ThrowFailure(path, "not a JSON object");

    std::string text;
    LabelList labels;
    if (type == TORCH) {
        // The empty braces give every field a defined start value. A field that the conversion
        // leaves alone would otherwise hold garbage, which would then be stored.
        TrainParam param{};
        TrainParamFromJson(json, param, labels);
        TrainParamToJson(param, labels, text);
        // Has to precede CollectChanges, which would otherwise find a detection_layout from
        // PARAMS.json missing in the stored text.
        text = AddEngineMembers(path, json, members, text);
        CollectChanges(doc, text, type, warnings);
        // Training parameters name their size infer_width and infer_height, and their class count
        // is taken from the label list itself.
        CollectZeros({{"infer_width", param.infer_width},
                      {"infer_height", param.infer_height},
                      {"channel", param.channel},
                      {"label_num", static_cast<int32_t>(labels.size())}},
                     warnings);
    } else {
        // CAFFE, NVTRT and ONXRT share this branch. The steps and their order match the branch
        // above, so a change to one usually belongs in both.
        InferParam param{};
        InferParamFromJson(json, param, labels);
        InferParamToJson(param, labels, text);
        text = AddEngineMembers(path, json, members, text);
        CollectChanges(doc, text, type, warnings);
        CollectZeros({{"width", param.width},
                      {"height", param.height},
                      {"channel", param.channel},
                      {"label_num", param.label_num}},
                     warnings);
    }
    return text;
}

// "a CAFFE file", "an ONXRT file".
std::string FileOfType(ModelType type) {
    // The article follows the sound of the name when it is read out: N and O start with a vowel
    // sound, so it is "an NVTRT file" but "a TORCH file".
    const char* name = ModelTypeName(type);
    return std::string(name[0] == 'O' || name[0] == 'N' ? "an " : "a ") +
           name + " file";
}

}  // namespace

// Works from cheap checks to costly ones: the arguments, then the output path, then the reads and
// the conversion. The output is written last, so a refusal before that point leaves it untouched.
int RunPack(const Args& args, Streams& io) {
    const PackOptions options = ParsePackArgs(args, true);
    if (options.type == kNoModelType) ThrowUsage("--type is required");
    if (options.params.empty()) ThrowUsage("--params is required");
    if (!options.prototxt.empty() && options.type != CAFFE) {
        ThrowUsage("--prototxt is for CAFFE files");
    }
    const std::string params_path = SystemPath(options.params);
    const std::string body_path = SystemPath(options.files[0]);
    const std::string out_path = SystemPath(options.files[1]);
    // Each input carries a description, and the list lets CheckOutput refuse an output that is one
    // of the files being read.
    std::vector<Input> inputs = {{params_path, "the parameter file"},
                                 {body_path, "the body"}};
    const std::string prototxt_path =
        options.prototxt.empty() ? std::string() : SystemPath(options.prototxt);
    if (!prototxt_path.empty()) inputs.push_back({prototxt_path, "the prototxt"});
    // Done before the files are read, so a refused output does not cost the loading of a large
    // model. The answer is handed on to WriteOutput.
    const bool out_exists = CheckOutput(out_path, options.force, inputs);

    const std::string json = ReadWholeFile(params_path);
    std::string body = ReadWholeFile(body_path);
    // Tests the bytes of BODY itself. After MakeCaffeBody the length field and the prototxt are in
    // front, and the combined body would no longer be empty.
    if (body.empty()) ThrowFailure(body_path, "the model body is empty");
    if (!options.prototxt.empty()) {
        // A prototxt of 100 bytes and a caffemodel of 5000 become a body of 4 + 100 + 5000 = 5104
        // bytes, which is also the size reported at the end.
        body = MakeCaffeBody(prototxt_path, ReadWholeFile(prototxt_path), body);
    }

    ModelFileHeader header;
    header.magic = ModelTypeName(options.type);
    std::vector<std::string> warnings;
    header.param_text =
        CanonicalText(params_path, json, options.type, options.members, warnings);
    // Must be set before BuildHeaderBlock, which turns the header into the bytes to be written.
    if (IsStamped(options.type)) header.timestamp = CurrentFileTime();

    HeaderBlock block;
    if (!BuildHeaderBlock(header, options.type == TORCH, block)) {
        ThrowFailure(params_path,
                     "its stored form takes " +
                         std::to_string(header.param_text.size()) +
                         " bytes, more than the " +
                         std::to_string(TextCapacity(options.type)) +
                         " that fit the header of " +
                         FileOfType(options.type));
    }
    // Printed only now, so a pack refused for its header size shows that one reason without a list
    // of warnings before it. They go to the error stream and leave the summary line alone on the
    // other.
    for (const std::string& warning : warnings) {
        io.err << "tervix-model pack: warning: " << ShownPath(params_path)
               << ": " << warning << ".\n";
    }
    const std::string head(block.begin(), block.end());
    // The header block goes first and whole, since unpack looks for the body right behind it. A
    // short count from either fwrite makes the callback return false, which reports the write as
    // failed.
    WriteOutput(out_path, out_exists, [&](std::FILE* out) {
        return std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
               std::fwrite(body.data(), 1, body.size(), out) == body.size();
    });
    io.out << ShownPath(out_path) << ": " << ModelTypeName(options.type)
           << " model, "
           << header.param_text.size() << " bytes of parameters, "
           << body.size() << " bytes of body\n";
    return kExitOk;
}

int RunUnpack(const Args& args, Streams& io) {
    // With false, the pack options are refused as unknown, and the type stays unset and unused
    // here.
    const PackOptions options = ParsePackArgs(args, false);
    const std::string model_path = SystemPath(options.files[0]);
    const std::string out_path = SystemPath(options.files[1]);

    // Called for its refusal of a file that is no model file; the type it finds is not needed.
    RequireModelType(model_path);
    // A file of exactly the header's size has no body either, hence "at most": 4096 bytes are
    // refused, while 4097 give a body of one byte.
    if (FileSize(model_path) <= static_cast<int64_t>(kHeaderSize)) {
        ThrowFailure(model_path, "it has no body after its " +
                                     std::to_string(kHeaderSize) +
                                     "-byte header");
    }
    // Lives outside the callback so that the byte count is still there for the summary. A negative
    // count from CopyTail means failure and makes the callback return false.
    int64_t body = 0;
    const bool out_exists =
        CheckOutput(out_path, options.force, {{model_path, "the model file"}});
    WriteOutput(out_path, out_exists, [&](std::FILE* out) {
        body = CopyTail(model_path, kHeaderSize, out);
        return body >= 0;
    });
    io.out << ShownPath(out_path) << ": " << body << " bytes of body\n";
    return kExitOk;
}

}  // namespace tervix::tool
