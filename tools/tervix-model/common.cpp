#include "common.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "modelfile/scoped_file.h"
#include "params/json.h"
#include "params/json_fields.h"
#include "platform/platform.h"

namespace tervix::tool {
namespace {

constexpr const char* kTypeNames[] = {"CAFFE", "TORCH", "NVTRT", "ONXRT"};

// 100-ns ticks per day, and days from 1601-01-01 to 1970-01-01.
constexpr int64_t kTicksPerDay = 864000000000;
constexpr int64_t kDaysFrom1601To1970 = 134774;

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 to a proleptic Gregorian date, counting in 400-year
// eras that start on 1 March so that the leap day falls at an era's end.
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
    const int64_t shifted = days + 719468;  // from 0000-03-01
    const int64_t era = FloorDiv(shifted, 146097);
    const int64_t day_of_era = shifted - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 -
         day_of_era / 146096) /
        365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    month = static_cast<int>(month_from_march < 10 ? month_from_march + 3
                                                   : month_from_march - 9);
    year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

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

std::string ErrnoText(int code) {
    const char* text = std::strerror(code);
    return text != nullptr && *text != '\0' ? text : "unknown error";
}

}  // namespace

void ThrowUsage(std::string message) { throw UsageError{std::move(message)}; }

void ThrowFailure(const std::string& file, const std::string& reason) {
    throw Failure{file + ": " + reason};
}

bool WantsHelp(const Args& args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

bool FileExists(const std::string& path) {
    ScopedFile file(path.c_str(), "rb");
    return static_cast<bool>(file);
}

std::string ReadWholeFile(const std::string& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error) &&
        !std::filesystem::is_regular_file(path, error)) {
        ThrowFailure(path, "it is not a regular file");
    }
    errno = 0;
    ScopedFile file(path.c_str(), "rb");
    if (!file) ThrowFailure(path, "cannot open it: " + ErrnoText(errno));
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
    if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), file.get()) !=
                        bytes.size()) {
        ThrowFailure(path, "cannot read it whole");
    }
    return bytes;
}

int64_t CopyTail(const std::string& from, int64_t offset,
                 const std::string& to) {
    errno = 0;
    ScopedFile in(from.c_str(), "rb");
    if (!in) ThrowFailure(from, "cannot open it: " + ErrnoText(errno));
    if (!platform::Seek64(in.get(), offset, SEEK_SET)) {
        ThrowFailure(from, "cannot read past its header");
    }
    errno = 0;
    ScopedFile out(to.c_str(), "wb");
    if (!out) ThrowFailure(to, "cannot create it: " + ErrnoText(errno));
    std::string piece(1 << 20, '\0');
    int64_t copied = 0;
    bool ok = true;
    for (;;) {
        const size_t got = std::fread(piece.data(), 1, piece.size(), in.get());
        if (got > 0 && std::fwrite(piece.data(), 1, got, out.get()) != got) {
            ok = false;
            break;
        }
        copied += static_cast<int64_t>(got);
        if (got < piece.size()) {
            ok = std::ferror(in.get()) == 0;
            break;
        }
    }
    if (!out.Close() || !ok) {
        std::remove(to.c_str());
        ThrowFailure(to, "cannot write it whole; it was removed again");
    }
    return copied;
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

void WriteNewFile(const std::string& path,
                  const std::vector<const std::string*>& pieces) {
    errno = 0;
    ScopedFile file(path.c_str(), "wb");
    if (!file) ThrowFailure(path, "cannot create it: " + ErrnoText(errno));
    bool written = true;
    for (const std::string* piece : pieces) {
        if (!piece->empty() && std::fwrite(piece->data(), 1, piece->size(),
                                           file.get()) != piece->size()) {
            written = false;
            break;
        }
    }
    if (!file.Close() || !written) {
        std::remove(path.c_str());
        ThrowFailure(path, "cannot write it whole; it was removed again");
    }
}

int64_t FileSize(const std::string& path) {
    ScopedFile file(path.c_str(), "rb");
    if (!file || !platform::Seek64(file.get(), 0, SEEK_END)) return -1;
    return platform::Tell64(file.get());
}

const char* ModelTypeName(ModelType type) {
    return type >= CAFFE && type <= ONXRT ? kTypeNames[type] : "unknown";
}

ModelType ModelTypeFromName(const std::string& name) {
    for (ModelType type = CAFFE; type <= ONXRT; ++type) {
        if (name == kTypeNames[type]) return type;
    }
    return kNoModelType;
}

ModelType RequireModelType(const std::string& path) {
    errno = 0;
    {
        ScopedFile file(path.c_str(), "rb");
        if (!file) ThrowFailure(path, "cannot open it: " + ErrnoText(errno));
    }
    const ModelType type = DetectModelType(path.c_str());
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
    return !doc.HasParseError() && doc.IsObject();
}

LabelList LabelsOfText(const std::string& text, ModelType type) {
    LabelList labels;
    if (type == TORCH) {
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
    return r.ec == std::errc() && r.ptr == end && !text.empty();
}

bool ParseFiniteDouble(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    double parsed = 0.0;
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
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += separator;
        text += items[i];
    }
    return text;
}

}  // namespace tervix::tool
