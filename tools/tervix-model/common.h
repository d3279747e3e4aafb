// What the commands share: their errors, file access and the model-file facts
// they all need.
#pragma once

#include <cstdint>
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
struct Failure {
    std::string message;
};

[[noreturn]] void ThrowUsage(std::string message);
[[noreturn]] void ThrowFailure(const std::string& file, const std::string& reason);

// True when args holds --help or -h before the first "--".
bool WantsHelp(const Args& args);

// ---- Files --------------------------------------------------------------

bool FileExists(const std::string& path);

// The whole file, or a Failure naming it.
std::string ReadWholeFile(const std::string& path);

// Creates or empties path and writes the pieces; a Failure naming it when
// that does not work (a half-written file is removed again).
void WriteNewFile(const std::string& path,
                  const std::vector<const std::string*>& pieces);

// Size in bytes, or -1 when the file cannot be opened.
int64_t FileSize(const std::string& path);

// Writes the bytes of from, from offset on, as the new file to, a piece at a
// time, so that a model of any size costs no more memory than one piece.
// Returns the number of bytes written, or a Failure naming the file.
int64_t CopyTail(const std::string& from, int64_t offset,
                 const std::string& to);

// True when both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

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
