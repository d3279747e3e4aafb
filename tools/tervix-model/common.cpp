/*
 * Gives the commands their file access, model-file lookups, and number and date formatting. Most
 * problems leave as a thrown Failure, while FileSize, the parsers and a failed write in CopyTail
 * report through the return value. To make a file, a command calls CheckOutput, then hands its
 * answer to WriteOutput with a callback that fills the stream. The callback may stream a body with
 * CopyTail, but must turn its -1 into false. The reason for a failed platform call travels in
 * errno, so it is read before another call can change it.
 */
#include "common.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

#include "modelfile/scoped_file.h"
#include "params/json.h"
#include "params/json_fields.h"
#include "platform/platform.h"
#include "system_text.h"

namespace tervix::tool {
namespace {

// Indexed by the ModelType value, so the order must match the enum from CAFFE, which has to be 0,
// to ONXRT.
constexpr const char* kTypeNames[] = {"CAFFE", "TORCH", "NVTRT", "ONXRT"};

// 100-ns ticks per day, and days from 1601-01-01 to 1970-01-01.
constexpr int64_t kTicksPerDay = 864000000000;
// 369 years of 365 days are 134685, and 89 leap days make 134774.
constexpr int64_t kDaysFrom1601To1970 = 134774;

// Rounds down where "/" rounds towards zero, so times before an epoch fall in the right day: -7 by
// 3 gives -3, not -2.
int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 to a proleptic Gregorian date, counting in 400-year
// eras that start on 1 March so that the leap day falls at an era's end.
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
    // Day 0 goes through as era 4, day_of_era 135080, year_of_era 369, day_of_year 306 and
    // month_from_march 10, which ends as 1 January 1970.
    const int64_t shifted = days + 719468;  // from 0000-03-01
    const int64_t era = FloorDiv(shifted, 146097);
    const int64_t day_of_era = shifted - era * 146097;
    // The leap days gone by are taken off before dividing by 365. The last term keeps the era's
    // final day, 146096, in year 399 instead of 400.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 -
         day_of_era / 146096) /
        365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // From March on, each run of five months has 153 days (31, 30, 31, 30, 31), which this
    // division and the next line rely on.
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    month = static_cast<int>(month_from_march < 10 ? month_from_march + 3
                                                   : month_from_march - 9);
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

// Works in the value's own type, so the float 0.1f gives "0.1" and not the longer digits of its
// double. NaN and infinity leave first, or they would get the ".0" meant for whole numbers such as
// "1".
template <typename T>
std::string ShortestForm(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, r.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Code 0 means that the call failed without setting errno.
std::string ErrnoText(int code) {
    if (code == 0) return "unknown error";
    const char* text = std::strerror(code);
    return text != nullptr && *text != '\0' ? text : "unknown error";
}

}  // namespace

void ThrowUsage(std::string message) { throw UsageError{std::move(message)}; }

void ThrowFailure(const std::string& file, const std::string& reason) {
    throw Failure{ShownPath(file) + ": " + reason};
}

bool WantsHelp(const Args& args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

namespace {

// Opens a file the command reads; a Failure saying why it cannot be.
std::FILE* OpenInput(const std::string& path) {
    // Cleared so that a failure that sets no errno is not explained by an older one.
    errno = 0;
    std::FILE* file =
        platform::OpenRegularFile(path.c_str(), platform::FileAccess::kRead);
    if (file != nullptr) return file;
    if (errno == EINVAL || errno == EISDIR) {
        ThrowFailure(path, "it is not a regular file");
    }
    ThrowFailure(path, "cannot open it: " + ErrnoText(errno));
}

// A name for a new file in out's folder, with out's folder spelt as out
// spells it, so that the rename stays on one file system.
std::string TemporaryBeside(const std::string& out, uint32_t number) {
    // The folder keeps its separator: "m/a.bin" with number 42 gives
    // "m/.tervix-model-0000002a.tmp". A bare name gives a file in the current folder.
    const char* separator = platform::LastSeparator(out.c_str());
    const std::string folder =
        separator == nullptr
            ? std::string()
            : out.substr(0, static_cast<size_t>(separator - out.c_str()) + 1);
    char name[40];
    std::snprintf(name, sizeof name, ".tervix-model-%08x.tmp",
                  static_cast<unsigned>(number));
    return folder + name;
}

// A new, empty temporary file beside out, and its name.
std::FILE* CreateTemporaryBeside(const std::string& out, std::string& name) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = TemporaryBeside(out, random());
        errno = 0;
        std::FILE* file = platform::CreateNewFile(name.c_str());
        // Only a name already taken is worth another try. Other errors return null at once, with
        // errno left for WriteOutput's message.
        if (file != nullptr || errno != EEXIST) return file;
    }
    return nullptr;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
    ScopedFile file(OpenInput(path));
    // Stays -1 when the seek fails, so the one test below covers both calls.
    int64_t size = -1;
    if (platform::Seek64(file.get(), 0, SEEK_END)) {
        size = platform::Tell64(file.get());
    }
    if (size < 0 || !platform::Seek64(file.get(), 0, SEEK_SET)) {
        ThrowFailure(path, "cannot find its size");
    }
    std::string bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        ThrowFailure(path, "it is too large to read into memory");
    } catch (const std::length_error&) {
        ThrowFailure(path, "it is too large to read into memory");
    }
    // An empty file is no error and skips the read. A short read, as when the file shrinks
    // meanwhile, is a Failure.
    if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), file.get()) !=
                        bytes.size()) {
        ThrowFailure(path, "cannot read it whole");
    }
    return bytes;
}

int64_t CopyTail(const std::string& from, int64_t offset, std::FILE* to) {
    ScopedFile in(OpenInput(from));
    if (!platform::Seek64(in.get(), offset, SEEK_SET)) {
        ThrowFailure(from, "cannot read past its header");
    }
    std::string piece(1 << 20, '\0');
    int64_t copied = 0;
    for (;;) {
        const size_t got = std::fread(piece.data(), 1, piece.size(), in.get());
        if (got > 0 && std::fwrite(piece.data(), 1, got, to) != got) return -1;
        copied += static_cast<int64_t>(got);
        // A short read means the end or an error, and ferror tells which after the loop. A tail of
        // exactly 2 MiB takes a third read, of 0 bytes.
        if (got < piece.size()) break;
    }
    if (std::ferror(in.get()) != 0) ThrowFailure(from, "cannot read it whole");
    return copied;
}

bool CheckOutput(const std::string& out, bool force,
                 const std::vector<Input>& inputs) {
    platform::FileFacts facts;
    if (!platform::LookUpFile(out.c_str(), facts)) {
        ThrowFailure(out, "cannot tell what it is: " + ErrnoText(errno));
    }
    // The lookup itself can succeed for a path where nothing exists.
    if (!facts.exists) return false;
    if (!facts.regular) {
        ThrowFailure(out,
                     "it exists and is not a regular file (a device, a FIFO "
                     "or a folder), so it is never replaced");
    }
    // Volume and index identify the file itself, so a hard link or another spelling of the path is
    // caught. This comes before the force test because --force must not let an input be replaced.
    for (const Input& input : inputs) {
        platform::FileFacts read;
        if (platform::LookUpFile(input.path.c_str(), read) && read.exists &&
            read.regular && read.volume == facts.volume &&
            read.index == facts.index) {
            ThrowFailure(out, std::string("it is ") + input.role + " itself");
        }
    }
    if (!force) {
        ThrowFailure(out, "it exists already; use --force to replace it");
    }
    return true;
}

void WriteOutput(const std::string& out, bool out_exists,
                 const std::function<bool(std::FILE*)>& write) {
    const char* const untouched =
        out_exists ? "it was left as it was" : "nothing was made";
    std::string temporary;
    ScopedFile file(CreateTemporaryBeside(out, temporary));
    if (!file) {
        ThrowFailure(out, "cannot make a new file beside it: " +
                              ErrnoText(errno));
    }
    bool written = false;
    int error = 0;
    try {
        errno = 0;
        written = write(file.get()) && platform::SyncToDisk(file.get());
        // Saved here because Close and RemoveFile may change errno.
        error = errno;
        // Closing flushes what is still buffered, so it can be the first step to fail on a full
        // disk. An earlier error keeps its own code.
        if (!file.Close() && written) {
            written = false;
            error = errno;
        }
    } catch (...) {
        // Closed before it is removed, since Windows can refuse to delete an open file.
        file.Close();
        platform::RemoveFile(temporary.c_str());
        throw;
    }
    if (!written) {
        platform::RemoveFile(temporary.c_str());
        ThrowFailure(out, "cannot write it whole (" + ErrnoText(error) +
                              "); " + untouched);
    }
    if (!platform::ReplaceFile(temporary.c_str(), out.c_str())) {
        error = errno;
        platform::RemoveFile(temporary.c_str());
        ThrowFailure(out, "cannot put the new file in its place (" +
                              ErrnoText(error) + "); " + untouched);
    }
}

// Opens the file directly instead of through OpenInput, so failure gives -1 and not a thrown
// Failure. A failed seek gives -1 too.
int64_t FileSize(const std::string& path) {
    ScopedFile file(path.c_str(), platform::FileAccess::kRead);
    if (!file || !platform::Seek64(file.get(), 0, SEEK_END)) return -1;
    return platform::Tell64(file.get());
}

const char* ModelTypeName(ModelType type) {
    return type >= CAFFE && type <= ONXRT ? kTypeNames[type] : "unknown";
}

ModelType ModelTypeFromName(const std::string& name) {
    // The match is exact, so "caffe" gives kNoModelType.
    for (ModelType type = CAFFE; type <= ONXRT; ++type) {
        if (name == kTypeNames[type]) return type;
    }
    return kNoModelType;
}

ModelType RequireModelType(const std::string& path) {
    ScopedFile file(OpenInput(path));
    const ModelType type = DetectModelType(file.get());
    if (type == kNoModelType) {
        ThrowFailure(path,
                     "not a model file: it does not begin with CAFFE, TORCH, "
                     "NVTRT or ONXRT");
    }
    return type;
}

ModelFileHeader RequireHeader(const std::string& path, ModelType type) {
    ModelFileHeader header;
    if (!ReadModelFileHeader(path.c_str(), header, type == TORCH)) {
        ThrowFailure(path, "cannot open it to read its header");
    }
    return header;
}

bool ParsesAsObject(const std::string& text) {
    rapidjson::Document doc;
    tervix::json_fields::ParseText(doc, text);
    // Valid JSON with another root, such as [1], is refused too.
    return !doc.HasParseError() && doc.IsObject();
}

LabelList LabelsOfText(const std::string& text, ModelType type) {
    LabelList labels;
    if (type == TORCH) {
        // The parameters are read only to reach the labels, and scratch is dropped.
        TrainParam scratch{};
        TrainParamFromJson(text, scratch, labels);
    } else {
        InferParam scratch{};
        InferParamFromJson(text, scratch, labels);
    }
    return labels;
}

size_t TextCapacity(ModelType type) {
    return kHeaderSize - (type == TORCH ? kTorchTextOffset : kStampedTextOffset);
}

std::string FormatDouble(double value) { return ShortestForm(value); }
std::string FormatFloat(float value) { return ShortestForm(value); }

std::string FileTimeToIso8601(int64_t filetime) {
    const int64_t days = FloorDiv(filetime, kTicksPerDay);
    // From the remainder: days * kTicksPerDay may lie past the 64-bit range.
    int64_t ticks_of_day = filetime % kTicksPerDay;
    // The remainder takes the sign of filetime. For -1 it becomes 863999999999 on day -1, which
    // prints as 1600-12-31T23:59:59.9999999Z.
    if (ticks_of_day < 0) ticks_of_day += kTicksPerDay;
    int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days - kDaysFrom1601To1970, year, month, day);
    const int64_t seconds = ticks_of_day / 10000000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%07dZ",
                  static_cast<long long>(year), month, day,
                  static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60),
                  static_cast<int>(ticks_of_day % 10000000));
    return buf;
}

bool ParseInt32(const std::string& text, int32_t& value) {
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, value);
    // "12x" fails on the end test, but value already holds 12 by then, so callers must not use it
    // after false.
    return r.ec == std::errc() && r.ptr == end && !text.empty();
}

bool ParseFiniteDouble(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    double parsed = 0.0;
    // Parsed into a local so that value is untouched on failure. from_chars accepts "inf" and
    // "nan", hence the isfinite test.
    const std::from_chars_result r = std::from_chars(text.data(), end, parsed);
    if (r.ec != std::errc() || r.ptr != end || text.empty() ||
        !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // For the last item comma is npos, and substr cuts the huge count to what is left. Empty
        // items are kept: "a,,b" gives three, and "a," gives "a" and an empty one.
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// With "," this undoes SplitList, empty items included.
std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

}  // namespace tervix::tool
