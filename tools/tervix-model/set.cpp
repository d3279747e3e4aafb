// set: changes InferParam fields through the library's own two exports, so
// the file ends up exactly as an application storing the record would
// leave it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "commands.h"
#include "engine_members.h"
#include "fields.h"
#include "system_text.h"
#include "modelfile/param_storage.h"
#include "modelfile/scoped_file.h"

namespace tervix::tool {

// Parses KEY=VALUE arguments and stores them in a model file's header by two routes. InferParam
// fields are looked up in the kKeys table, applied to a copy of the stored record and written by
// the library; engine members are written into the parameter text by StoreEngineMembers. When both
// kinds are given the record goes first, because its write may drop the members, which are then
// put back from the text read beforehand. The report compares what is read from the file before
// and after, not what was asked for. Malformed arguments end in ThrowUsage, refusals by the file
// or the library in ThrowFailure.
const char kSetHelp[] =
    "Usage: tervix-model set FILE KEY=VALUE...\n"
    "\n"
    "Reads the file's InferParam with Tervix_GetInferParamFormModelFile,\n"
    "changes the given fields and stores the record with\n"
    "Tervix_SetInferParamToModelFile, then prints what changed.\n"
    "\n"
    "Keys (the InferParam field names):\n"
    "  batch_size use_model_type channel width height label_num model_type\n"
    "  input_count output_count         integers\n"
    "  input_scale image_scale          numbers\n"
    "  mean_values scale_values         one number per channel, e.g. 0,0,0\n"
    "  input_name output_name           1 to 3 names, e.g. data; also sets\n"
    "                                   input_count or output_count\n"
    "\n"
    "The library refuses a changed channel or label_num (the model body was\n"
    "built for them), a file with no body after its 4096-byte header and a\n"
    "file it cannot write; the file is then left unchanged. A changed\n"
    "batch_size, width or height renews the time stamp. A TORCH file stores\n"
    "only width, height, batch_size, use_model_type, model_type and\n"
    "image_scale; other keys are refused for it.\n"
    "\n"
    "\n"
    "Keys the shipped engines read beside the record (docs/engines.md), for\n"
    "every type; the tool writes them into the stored text itself:\n"
    "  detection_layout   boxes, yolo or yolo-transposed\n"
    "  nms                per-class or agnostic\n"
    "  resize             stretch or letterbox\n"
    "  pad_value          the letterbox's pixel value, 0 to 255\n"
    "\n"
    "Exit status: 0 when stored, 1 when refused, 2 on a usage error.\n";

namespace {

// Says how a value is parsed and which member pointer of Key is set.
enum class Kind { kInt, kDouble, kFloats, kNames };

// One row of the key table. Only the pointer that matches kind is set and the others are null, so
// code must look at kind before it follows one.
struct Key {
    const char* name;
    Kind kind;
    int32_t InferParam::*int_field;
    double InferParam::*double_field;
    float (InferParam::*floats)[4];
    char (InferParam::*names)[3][64];
    int32_t InferParam::*count;  // set with the names
    // False makes RunSet refuse the key for a TORCH file before anything is written.
    bool stored_for_torch;
};

// These four helpers fill Key by position and put null in the unused pointers; a new member in Key
// has to be added in each of them.
constexpr Key Int(const char* name, int32_t InferParam::*field, bool torch) {
    return {name, Kind::kInt, field, nullptr, nullptr, nullptr, nullptr, torch};
}
constexpr Key Dbl(const char* name, double InferParam::*field, bool torch) {
    return {name, Kind::kDouble, nullptr, field, nullptr, nullptr, nullptr,
            torch};
}
// Float lists and names are not stored for TORCH, so this helper and the next fix that flag to
// false.
constexpr Key Flt(const char* name, float (InferParam::*field)[4]) {
    return {name, Kind::kFloats, nullptr, nullptr, field, nullptr, nullptr,
            false};
}
constexpr Key Nam(const char* name, char (InferParam::*field)[3][64],
                  int32_t InferParam::*count) {
    return {name, Kind::kNames, nullptr, nullptr, nullptr, field, count, false};
}

// The single list of accepted record keys: FindKey searches it, and KeyList prints it in this
// order in the message for an unknown key. A new integer key that must not be negative also needs
// its name in IsCount.
const Key kKeys[] = {
    Int("batch_size", &InferParam::batch_size, true),
    Int("use_model_type", &InferParam::use_model_type, true),
    Int("channel", &InferParam::channel, false),
    Int("width", &InferParam::width, true),
    Int("height", &InferParam::height, true),
    Int("label_num", &InferParam::label_num, false),
    Dbl("input_scale", &InferParam::input_scale, false),
    Int("model_type", &InferParam::model_type, true),
    Flt("mean_values", &InferParam::mean_values),
    Flt("scale_values", &InferParam::scale_values),
    Int("input_count", &InferParam::input_count, false),
    Nam("input_name", &InferParam::input_name, &InferParam::input_count),
    Int("output_count", &InferParam::output_count, false),
    Nam("output_name", &InferParam::output_name, &InferParam::output_count),
    Dbl("image_scale", &InferParam::image_scale, true),
};

// Sizes and counts: a negative one describes no model.
bool IsCount(const Key& key) {
    // use_model_type and model_type are integers too but are not listed, so negative values pass
    // for them.
    for (const char* name : {"batch_size", "channel", "width", "height",
                             "label_num", "input_count", "output_count"}) {
        if (std::strcmp(key.name, name) == 0) return true;
    }
    return false;
}

// The stored training parameter that a key given for a TORCH file lands
// in, where its name differs.
const char* TorchStoredName(const char* key) {
    // Used only to word the report. Null means that no renaming is needed there.
    if (std::strcmp(key, "width") == 0) return "infer_width";
    if (std::strcmp(key, "height") == 0) return "infer_height";
    return nullptr;
}

const Key* FindKey(const std::string& name) {
    for (const Key& key : kKeys) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

std::string KeyList() {
    std::vector<std::string> names;
    for (const Key& key : kKeys) names.push_back(key.name);
    return Join(names, ", ");
}

struct Assignment {
    const Key* key;
    std::string text;   // the whole KEY=VALUE, for messages
    std::string value;
};

// Splits at the first '=', so a value may contain more of them: input_name=a=b gives the value
// "a=b". An empty value is let through here and left to the parser of the key's kind, while an
// empty key, as in "=5", is refused.
Assignment ParseAssignment(const std::string& arg) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        ThrowUsage(arg + ": expected KEY=VALUE");
    }
    const std::string name = arg.substr(0, eq);
    const Key* key = FindKey(name);
    if (key == nullptr) {
        ThrowUsage(arg + ": there is no parameter " + name + "; the keys are " +
                   KeyList());
    }
    return Assignment{key, arg, arg.substr(eq + 1)};
}

// Float lists are checked against the channel count once every assignment
// is in, since channel may be among them.
struct FloatList {
    // Points into the vector of assignments, which must neither grow nor go away while the list is
    // in use.
    const Assignment* assignment;
    size_t count;
};

// Parses one value and writes it into param, throwing a usage error if it does not fit. RunSet
// calls it twice with the same assignments, first on a scratch record and then on the real one, so
// it must depend on nothing but its arguments. Assignments take effect in the order given, and a
// repeated key ends with its last value.
void Apply(const Assignment& a, InferParam& param,
           std::vector<FloatList>& float_lists) {
    const Key& key = *a.key;
    switch (key.kind) {
        case Kind::kInt: {
            int32_t value = 0;
            if (!ParseInt32(a.value, value)) {
                ThrowUsage(a.text + ": " + key.name +
                           " takes a 32-bit integer");
            }
            if (value < 0 && IsCount(key)) {
                ThrowUsage(a.text + ": " + key.name + " cannot be negative");
            }
            param.*key.int_field = value;
            break;
        }
        case Kind::kDouble: {
            double value = 0.0;
            if (!ParseFiniteDouble(a.value, value)) {
                ThrowUsage(a.text + ": " + key.name + " takes a finite number");
            }
            param.*key.double_field = value;
            break;
        }
        case Kind::kFloats: {
            const std::vector<std::string> items = SplitList(a.value);
            // Four is the size of the array in the record; whether the number of values fits the
            // channels is left to CheckFloatLists.
            if (items.size() > 4) {
                ThrowUsage(a.text + ": " + key.name +
                           " takes at most 4 values, one per channel");
            }
            float(&target)[4] = param.*key.floats;
            for (size_t i = 0; i < items.size(); ++i) {
                double value = 0.0;
                // Tested again after narrowing, because a number such as 1e39 is finite as a
                // double but beyond the range of a float.
                if (!ParseFiniteDouble(items[i], value) ||
                    !std::isfinite(static_cast<float>(value))) {
                    ThrowUsage(a.text + ": " + items[i] +
                               " is not a finite 32-bit floating value");
                }
                target[i] = static_cast<float>(value);
            }
            float_lists.push_back(FloatList{&a, items.size()});
            break;
        }
        case Kind::kNames: {
            const std::vector<std::string> items = SplitList(a.value);
            if (items.empty() || items.size() > 3) {
                ThrowUsage(a.text + ": " + key.name + " takes 1 to 3 names");
            }
            char(&slots)[3][64] = param.*key.names;
            for (size_t i = 0; i < items.size(); ++i) {
                // The slot has 64 bytes, and the last one is kept for the terminating zero.
                if (items[i].size() > 63) {
                    ThrowUsage(a.text + ": the name " + items[i] +
                               " is longer than 63 bytes");
                }
                // Clearing the whole slot ends the name and removes the old one's tail: "data"
                // copied over "input_1" would otherwise read "datat_1".
                std::memset(slots[i], 0, sizeof slots[i]);
                std::memcpy(slots[i], items[i].data(), items[i].size());
            }
            // The count follows the number of names, so input_name=a,b sets input_count to 2. An
            // input_count given later on the command line overrides it. Slots beyond the given
            // names keep their old content.
            param.*key.count = static_cast<int32_t>(items.size());
            break;
        }
    }
}

void CheckFloatLists(const std::vector<FloatList>& lists,
                     const InferParam& param) {
    // As many values are expected as there are channels, from 0 up to the four the record can
    // hold: channel 3 asks for three, and a channel of zero or less asks for none.
    const size_t in_use =
        param.channel <= 0 ? 0 : std::min<size_t>(param.channel, 4);
    for (const FloatList& list : lists) {
        if (list.count != in_use) {
            ThrowUsage(list.assignment->text + ": " +
                       list.assignment->key->name + " takes " +
                       std::to_string(in_use) +
                       (in_use == 1 ? " value" : " values") +
                       " here (channel is " +
                       std::to_string(param.channel) + ")");
        }
    }
}

// Tries a read and write open to learn whether the file can be written; it writes nothing itself.
bool OpensForWriting(const std::string& path) {
    ScopedFile file(path.c_str(), platform::FileAccess::kReadWrite);
    return static_cast<bool>(file);
}

// Says why the library refused the record, from what it checks.
std::string RefusalReason(const std::string& path, ModelType type,
                          const InferParam& stored, const InferParam& wanted) {
    // The checks run from the changed fields to the file itself, and the first that applies gives
    // the message. The two on fields hold for stamped types only.
    if (IsStamped(type) && wanted.channel != stored.channel) {
        return "the library refuses a changed channel (stored " +
               std::to_string(stored.channel) + ", asked " +
               std::to_string(wanted.channel) +
               ") because the model body was built for it; the file is "
               "unchanged";
    }
    if (IsStamped(type) && wanted.label_num != stored.label_num) {
        return "the library refuses a changed label_num (stored " +
               std::to_string(stored.label_num) + ", asked " +
               std::to_string(wanted.label_num) +
               ") because the model's output has that many classes; the "
               "file is unchanged";
    }
    if (FileSize(path) <= static_cast<int64_t>(kHeaderSize)) {
        return "the library never writes a file with no body after its " +
               std::to_string(kHeaderSize) + "-byte header; the file is "
               "unchanged";
    }
    if (!OpensForWriting(path)) {
        return "the library cannot open it for writing; the file is unchanged";
    }
    if (IsStamped(type)) {
        std::string text;
        // Builds the text the record would have needed, with the labels now in the file, to see
        // whether its size was the obstacle.
        InferParamToJson(wanted, LabelsOfText(RequireHeader(path, type).param_text,
                                              type),
                         text);
        if (text.size() > TextCapacity(type)) {
            return "the parameter text would take " +
                   std::to_string(text.size()) + " bytes, more than the " +
                   std::to_string(TextCapacity(type)) +
                   " that fit the header; the file is unchanged";
        }
    }
    // Reached when none of the known causes applies, so the message claims no reason and does not
    // say what state the file is in.
    return "the library refused to store the parameters";
}

// Reads the values from the file each time, so calling it before and after the write shows what
// was really stored. A TORCH file is described by its training parameters, which is why its
// changes carry names such as infer_width.
FieldList StoredFields(const std::string& path, ModelType type) {
    if (type == TORCH) {
        TrainParam train{};
        LabelList labels;
        TrainParamFromJson(RequireHeader(path, type).param_text, train, labels);
        return DescribeTrainParam(train);
    }
    InferParam param{};
    Tervix_GetInferParamFormModelFile(path.c_str(), &param);
    return DescribeInferParam(param);
}

}  // namespace

namespace {

// A bare name without '=' is not accepted here, even if it is an engine key; it goes on to
// ParseAssignment, which reports the expected form.
bool IsEngineKey(const std::string& arg) {
    const std::string name = arg.substr(0, arg.find('='));
    for (const std::string& member : EngineMemberNames()) {
        if (name == member) return arg.find('=') != std::string::npos;
    }
    return false;
}

// Writes the engine members into the file's stored text; "name old -> new"
// for each that changed.
// `before` is the text the changes are told against.
std::vector<std::string> StoreEngineMembers(const std::string& path,
                                            ModelType type,
                                            const std::string& before_text,
                                            const std::vector<EngineMember>& members) {
    // The header is read afresh: in a mixed call the library has just rewritten it, and an older
    // copy would undo that write.
    ModelFileHeader header = RequireHeader(path, type);
    // Checked before anything is changed, as a member can only be set in a JSON object.
    if (!ParsesAsObject(header.param_text)) {
        ThrowFailure(path, "its parameter text is no JSON object, so no "
                           "member can be set in it; nothing was written");
    }
    // In a mixed call this is the text from before the record's write, so members which that write
    // dropped and this one restores do not show up as changes.
    const auto before = ViewEngineMembers(before_text);
    header.param_text = WithEngineMembers(header.param_text, members);
    // The size is checked on the finished text, ahead of the write, because the parameter text has
    // a fixed room in the header.
    if (header.param_text.size() > TextCapacity(type)) {
        ThrowFailure(path, "the parameter text would take " +
                               std::to_string(header.param_text.size()) +
                               " bytes, more than the " +
                               std::to_string(TextCapacity(type)) +
                               " that fit the header; the file is unchanged");
    }
    if (!WriteModelFileHeader(path.c_str(), header, type == TORCH)) {
        ThrowFailure(path, "its header cannot be written; the file is unchanged");
    }
    const auto after = ViewEngineMembers(header.param_text);
    std::vector<std::string> changes;
    // The two views are compared position by position, which relies on ViewEngineMembers listing
    // the members in the same order for both texts.
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i].value != after[i].value) {
            changes.push_back(before[i].name + " " + before[i].value + " -> " +
                              after[i].value);
        }
    }
    return changes;
}

}  // namespace

// Sorts the arguments into engine members and record fields, checks them, writes, and reports the
// differences. With engine members alone, the record is neither read nor stored through the
// library. Otherwise the order is fixed: the old fields, text and time stamp are read before the
// library's write, and the engine members are stored after it.
int RunSet(const Args& args, Streams& io) {
    if (args.empty()) ThrowUsage("no model file given");
    if (args.size() < 2) ThrowUsage("no KEY=VALUE given");
    std::vector<Assignment> assignments;
    std::vector<EngineMember> members;
    for (size_t i = 1; i < args.size(); ++i) {
        if (IsEngineKey(args[i])) {
            const size_t eq = args[i].find('=');
            std::string json, reason;
            // The value is turned into its JSON form here, so a bad one is a usage error before
            // the file is touched.
            if (!EngineMemberValue(args[i].substr(0, eq), args[i].substr(eq + 1),
                                   json, reason)) {
                ThrowUsage(args[i] + ": " + reason);
            }
            members.emplace_back(args[i].substr(0, eq), json);
            continue;
        }
        assignments.push_back(ParseAssignment(args[i]));
    }
    if (assignments.empty()) {
        const std::string path = SystemPath(args[0]);
        const ModelType type = RequireModelType(path);
        const std::vector<std::string> changes = StoreEngineMembers(
            path, type, RequireHeader(path, type).param_text, members);
        io.out << ShownPath(path) << ": "
               << (changes.empty() ? "stored, no value changed"
                                   : Join(changes, ", "))
               << '\n';
        return kExitOk;
    }

    // Values are checked before the file is opened; the counts of the float
    // lists need the file's channel and are checked later.
    {
        // The results in scratch and unchecked are thrown away; only the exceptions matter. A bad
        // value is thus reported even when the file does not exist.
        InferParam scratch{};
        std::vector<FloatList> unchecked;
        for (const Assignment& a : assignments) Apply(a, scratch, unchecked);
    }

    const std::string path = SystemPath(args[0]);
    const ModelType type = RequireModelType(path);
    InferParam stored{};
    if (Tervix_GetInferParamFormModelFile(path.c_str(), &stored) == 0) {
        ThrowFailure(path, "the library cannot read its parameters");
    }
    // Starting from the stored record keeps every field that was not named. The stored copy stays
    // untouched because RefusalReason compares against it.
    InferParam wanted = stored;
    std::vector<FloatList> float_lists;
    for (const Assignment& a : assignments) Apply(a, wanted, float_lists);
    // Runs on the finished record, so the order of channel and mean_values on the command line
    // makes no difference.
    CheckFloatLists(float_lists, wanted);

    // Refuses the whole command if one key has no place in a TORCH file, instead of storing the
    // rest.
    if (type == TORCH) {
        for (const Assignment& a : assignments) {
            if (!a.key->stored_for_torch) {
                ThrowFailure(path,
                             std::string("a TORCH file does not store ") +
                                 a.key->name +
                                 " (only width, height, batch_size, "
                                 "use_model_type, model_type and "
                                 "image_scale); nothing was written");
            }
        }
    }

    // Has to be read before the write below, which replaces these values in the file.
    const FieldList before = StoredFields(path, type);
    // The record's write may leave out the members beside it: they are
    // written again after it, with the ones asked for.
    const std::string text_before = RequireHeader(path, type).param_text;
    std::vector<EngineMember> engine;
    {
        std::string reason;
        // If the stored members cannot be read, none are carried over and only the requested ones
        // are written.
        if (!EngineMembersOfText(text_before, engine, reason)) engine.clear();
        // The requested members go after the stored ones, so both may hold an entry of the same
        // name, with the requested one later.
        engine.insert(engine.end(), members.begin(), members.end());
    }
    const int64_t stamp_before = RequireHeader(path, type).timestamp;
    if (Tervix_SetInferParamToModelFile(path.c_str(), &wanted) == 0) {
        ThrowFailure(path, RefusalReason(path, type, stored, wanted));
    }
    const FieldList after = StoredFields(path, type);
    // Compared with the stamp read before the write, so the report rests on the file and not on
    // which keys were given.
    const bool renewed =
        IsStamped(type) && RequireHeader(path, type).timestamp != stamp_before;

    std::vector<std::string> changes = DescribeChanges(before, after);
    // Skipped when there are no members to keep or set, which saves a second write of the header.
    if (!engine.empty()) {
        for (std::string& change :
             StoreEngineMembers(path, type, text_before, engine)) {
            changes.push_back(std::move(change));
        }
    }
    // A TORCH file keeps width as infer_width: the report names both.
    if (type == TORCH) {
        for (const Assignment& a : assignments) {
            const char* stored_name = TorchStoredName(a.key->name);
            if (stored_name == nullptr) continue;
            for (std::string& change : changes) {
                // rfind from position 0 tests for a prefix, and the added space makes it match the
                // whole name. A change starting "infer_width 224" becomes "width (stored as
                // infer_width) 224"; as it then begins differently, a repeated key does not rename
                // it again.
                if (change.rfind(std::string(stored_name) + " ", 0) == 0) {
                    change = std::string(a.key->name) + " (stored as " +
                             stored_name + ")" +
                             change.substr(std::strlen(stored_name));
                }
            }
        }
    }
    io.out << ShownPath(path) << ": "
           << (changes.empty() ? "stored, no value changed"
                               : Join(changes, ", "))
           << (renewed ? "; time stamp renewed" : "") << '\n';
    return kExitOk;
}

}  // namespace tervix::tool
