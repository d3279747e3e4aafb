// labels: prints or renames the label names a model file keeps in its
// parameter text.
#include <cstdio>

#include "params/json_members.h"
#include "commands.h"
#include "modelfile/param_storage.h"
#include "system_text.h"

namespace tervix::tool {

const char kLabelsHelp[] =
    "Usage: tervix-model labels FILE\n"
    "       tervix-model labels FILE --set NAME...\n"
    "\n"
    "Prints the label names, one per line, in class order. With --set,\n"
    "replaces them with the given names, which must be as many as the file\n"
    "holds: the number of labels is the size of the model's output. Every\n"
    "other stored parameter is kept, the time stamp too; only the header is\n"
    "rewritten, never the body. Every argument after --set is a name (the\n"
    "first may also be joined to it: --set=NAME). A name may not hold a\n"
    "control character (a newline, a tab, ...), since every listing prints\n"
    "one name per line.\n"
    "\n"
    "Exit status: 0 on success, 1 when the labels cannot be read or\n"
    "replaced, 2 on a usage error.\n";

namespace {

// The name as it can be shown on one line: control characters escaped.
std::string Escaped(const std::string& name) {
    std::string shown;
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, are not taken
    // for negative numbers below 0x20.
    for (const unsigned char c : name) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            // Four characters and the NUL fit with room to spare: the escape byte becomes \x1B.
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// A name with a newline would be listed as two names, one with a carriage
// return or an escape would garble the listing: such names are refused.
void RequireNamesOfOneLine(const LabelList& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        for (const unsigned char c : names[i]) {
            if (c < 0x20 || c == 0x7F) {
                // Counts names from 1 for the user and shows the name escaped, since printing the
                // raw bytes would garble the error message itself.
                ThrowUsage("name " + std::to_string(i + 1) + " \"" +
                           Escaped(names[i]) +
                           "\" holds a control character, and every label "
                           "name must print on one line");
            }
        }
    }
}

// The stored text again, with every field the library knows and the new
// names in place of the old.
std::string TextWithLabels(const std::string& path, ModelType type,
                           const std::string& text, const LabelList& labels) {
    std::string result;
    if (type == TORCH) {
        TrainParam param{};
        LabelList old;
        // Filled because the parser demands it and then dropped; the new labels are given to the
        // writer in its place. The fields in param make the round trip from the stored text.
        TrainParamFromJson(text, param, old);
        TrainParamToJson(param, labels, result);
    } else {
        InferParam param{};
        LabelList old;
        InferParamFromJson(text, param, old);
        InferParamToJson(param, labels, result);
    }
    // Members the records do not hold stay, as the library's writes keep
    // them.
    KeepOtherMembers(text, result);
    if (result.size() > TextCapacity(type)) {
        ThrowFailure(path, "with these names the parameter text takes " +
                               std::to_string(result.size()) +
                               " bytes, more than the " +
                               std::to_string(TextCapacity(type)) +
                               " that fit its header; the file is unchanged");
    }
    return result;
}

// Makes its checks before the write: the text must be an object, the number of names must match,
// and the new text must fit. A failure in one of them therefore leaves the file as it was.
void SetLabels(const std::string& path, const LabelList& labels,
               Streams& io) {
    const ModelType type = RequireModelType(path);
    ModelFileHeader header = RequireHeader(path, type);
    if (!ParsesAsObject(header.param_text)) {
        ThrowFailure(path,
                     "its parameter text is not a JSON object, so there are "
                     "no labels to replace; the file is unchanged");
    }
    const LabelList stored = LabelsOfText(header.param_text, type);
    // With three labels stored, two or four names are refused, and so is a --set with no names
    // after it.
    if (labels.size() != stored.size()) {
        ThrowFailure(path, "it has " + std::to_string(stored.size()) +
                               " labels and " + std::to_string(labels.size()) +
                               " names were given; the number of labels is "
                               "fixed by the model's output, so the file is "
                               "unchanged");
    }
    // Just the text is replaced in the header that was read, so its other fields, the time stamp
    // among them, go back as they came.
    header.param_text = TextWithLabels(path, type, header.param_text, labels);
    if (!WriteModelFileHeader(path.c_str(), header, type == TORCH)) {
        // The write reports no cause, so the file size is looked up afterwards to tell a file that
        // ends at or before the header's end from other failures.
        if (FileSize(path) <= static_cast<int64_t>(kHeaderSize)) {
            ThrowFailure(path, "it has no body after its header, and such a "
                               "file is never written; the file is unchanged");
        }
        ThrowFailure(path, "its header cannot be written");
    }
    io.out << ShownPath(path) << ": labels now " << Join(labels, ", ") << '\n';
}

}  // namespace

bool StartsNames(const std::string& arg) {
    // rfind with position 0 can match only at the start of the argument, which makes it a prefix
    // test; --settle matches neither form.
    return arg == "--set" || arg.rfind("--set=", 0) == 0;
}

int RunLabels(const Args& args, Streams& io) {
    Args files;
    size_t i = 0;
    // Stops at the first --set and leaves i there, so the options check applies just to what comes
    // before it and a later name may begin with a dash. If i reaches the end, the command is a
    // listing.
    for (; i < args.size() && !StartsNames(args[i]); ++i) {
        if (args[i].size() > 1 && args[i][0] == '-') {
            ThrowUsage("unknown option " + args[i]);
        }
        files.push_back(args[i]);
    }
    if (files.empty()) ThrowUsage("no model file given");
    if (files.size() > 1) ThrowUsage("one model file at a time");
    const std::string path = SystemPath(files[0]);

    if (i < args.size()) {
        // Takes what follows the --set argument. For --set=cat dog this gives dog, and the next
        // line puts cat, the text after the 6 characters of --set=, in front. A bare --set= yields
        // one empty name.
        LabelList names(args.begin() + i + 1, args.end());
        if (args[i] != "--set") names.insert(names.begin(), args[i].substr(6));
        // Comes before SetLabels, so a bad name is reported as a usage error without the file
        // being opened.
        RequireNamesOfOneLine(names);
        SetLabels(path, names, io);
        return kExitOk;
    }
    const ModelType type = RequireModelType(path);
    for (const std::string& label :
         LabelsOfText(RequireHeader(path, type).param_text, type)) {
        io.out << label << '\n';
    }
    return kExitOk;
}

}  // namespace tervix::tool
