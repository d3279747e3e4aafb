// What the commands share: their errors, file access and the model-file facts
// they all need.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "modelfile/model_file_header.h"
#include "params/infer_param_json.h"
#include "params/train_param.h"
#include "tervix.h"

namespace tervix::tool {

using Args = std::vector<std::string>;

// A wrong command line. The message says what is wrong; the runner adds a
// pointer to the command's help.
struct UsageError {
    std::string message;
};

// An operation that failed: one sentence, naming the file and the reason.
// Paths in the commands are the system's (see system_text.h); ThrowFailure
// shows them as the output spells them.
struct Failure {
    std::string message;
};

[[noreturn]] void ThrowUsage(std::string message);
[[noreturn]] void ThrowFailure(const std::string& file, const std::string& reason);

// True when args holds --help or -h before the first "--".
bool WantsHelp(const Args& args);

// ---- Files --------------------------------------------------------------
// Every file the commands read is opened through the library's platform
// layer: anything that is not a regular file (a FIFO, a device, a folder,
// a pipe) is refused at once, never waited on.

// The whole file, or a Failure naming it.
std::string ReadWholeFile(const std::string& path);

// Size in bytes, or -1 when the file cannot be opened.
int64_t FileSize(const std::string& path);

// A file a command reads, and what it is to the command ("the body").
struct Input {
    std::string path;
    const char* role;
};

// Refuses, with a Failure naming out, an out that exists and is not a
// regular file, one that is the same file as an input (whatever names lead
// to them), and one that exists when force is not given. True when out
// exists.
bool CheckOutput(const std::string& out, bool force,
                 const std::vector<Input>& inputs);

// Makes the file out, which CheckOutput has passed and found existing or
// not (out_exists): has write fill a new temporary file beside it (false
// from write, or a Failure it throws, when that fails), pushes that file to
// the disk and only then puts it in out's place in one rename. On any
// failure only the temporary file is removed: out is left as it was.
void WriteOutput(const std::string& out, bool out_exists,
                 const std::function<bool(std::FILE*)>& write);

// Writes the bytes of from, from offset on, to the stream to, a piece at a
// time, so that a model of any size costs no more memory than one piece.
// Returns the number of bytes written, or -1 when a write failed; a read
// that fails is a Failure naming from.
int64_t CopyTail(const std::string& from, int64_t offset, std::FILE* to);

// ---- Model files --------------------------------------------------------

// "CAFFE" and so on; "unknown" for anything else.
const char* ModelTypeName(ModelType type);
// The type for a name as the magic spells it, or kNoModelType.
ModelType ModelTypeFromName(const std::string& name);
inline bool IsStamped(ModelType type) { return type != TORCH; }

// The file's type; a Failure when it cannot be opened or has no known magic.
ModelType RequireModelType(const std::string& path);

// The header as the library reads it; a Failure when the file cannot be
// opened.
ModelFileHeader RequireHeader(const std::string& path, ModelType type);

// True when the text parses as a JSON object, as the library's readers
// need it to.
bool ParsesAsObject(const std::string& text);

// The label names kept in a parameter text of the given type.
LabelList LabelsOfText(const std::string& text, ModelType type);

// The largest parameter text that fits the header of this type.
size_t TextCapacity(ModelType type);

// ---- Formatting ---------------------------------------------------------

// The shortest decimal that reads back as the same value, always with a
// fraction or an exponent ("1.0", "0.1", "1e+21").
std::string FormatDouble(double value);
std::string FormatFloat(float value);

// A FILETIME stamp as ISO-8601 UTC with seven fraction digits, e.g.
// "1970-01-01T00:00:00.0000000Z".
std::string FileTimeToIso8601(int64_t filetime);

// Strict number parsing for command-line values: the whole text, no sign
// but '-', nothing left over.
bool ParseInt32(const std::string& text, int32_t& value);
bool ParseFiniteDouble(const std::string& text, double& value);

// Items of a comma-separated list; an empty text gives no items.
std::vector<std::string> SplitList(const std::string& text);

std::string Join(const std::vector<std::string>& items, const char* separator);

}  // namespace tervix::tool
