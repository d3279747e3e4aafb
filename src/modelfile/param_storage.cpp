#include "modelfile/param_storage.h"

#include <chrono>

#include "modelfile/scoped_file.h"
#include "params/json_members.h"
#include "platform/platform.h"

namespace tervix {
namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr double kFileTimeOf1970 = 116444736000000000.0;

using FileTimeTicks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

}  // namespace

int64_t CurrentFileTime() {
    const auto since_1970 = std::chrono::duration_cast<FileTimeTicks>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<int64_t>(static_cast<double>(since_1970.count()) +
                                kFileTimeOf1970);
}

ParamReadResult ReadInferParamFromFile(const char* path, InferParam& param) {
    ModelFileHeader header;
    if (!ReadModelFileHeader(path, header, false)) {
        return ParamReadResult::kNoHeader;
    }
    LabelList labels;
    return InferParamFromJson(header.param_text, param, labels)
               ? ParamReadResult::kRead
               : ParamReadResult::kNotConverted;
}

bool ReadInferParam(const char* path, InferParam& param) {
    return ReadInferParamFromFile(path, param) == ParamReadResult::kRead;
}

ParamReadResult ReadTrainParamFromFile(const char* path, TrainParam& param,
                                       LabelList& labels) {
    ModelFileHeader header;
    if (!ReadModelFileHeader(path, header, true)) {
        return ParamReadResult::kNoHeader;
    }
    return TrainParamFromJson(header.param_text, param, labels)
               ? ParamReadResult::kRead
               : ParamReadResult::kNotConverted;
}

bool ReadTrainParam(const char* path, TrainParam& param, LabelList& labels) {
    return ReadTrainParamFromFile(path, param, labels) ==
           ParamReadResult::kRead;
}

bool WriteInferParam(const char* path, const InferParam& param) {
    ModelFileHeader header;
    if (!ReadModelFileHeader(path, header, false)) return false;
    InferParam stored{};
    LabelList labels;
    if (!InferParamFromJson(header.param_text, stored, labels)) return false;

    // The body was made for this channel count and these classes.
    if (param.channel != stored.channel) return false;
    if (param.label_num != stored.label_num) return false;

    if (param.batch_size != stored.batch_size ||
        param.height != stored.height || param.width != stored.width) {
        header.timestamp = CurrentFileTime();
    }
    // Members the record does not hold follow its own, as stored; a text
    // that no longer fits makes the write fail with the file unchanged.
    std::string text;
    InferParamToJson(param, labels, text);
    KeepOtherMembers(header.param_text, text);
    header.param_text = std::move(text);
    return WriteModelFileHeader(path, header, false);
}

bool WriteTrainParam(const char* path, const TrainParam& param) {
    ModelFileHeader header;
    if (!ReadModelFileHeader(path, header, true)) return false;
    // Only the stored label names are wanted from the old text.
    TrainParam scratch{};
    LabelList labels;
    if (!TrainParamFromJson(header.param_text, scratch, labels)) return false;
    std::string text;
    TrainParamToJson(param, labels, text);
    KeepOtherMembers(header.param_text, text);
    header.param_text = std::move(text);
    return WriteModelFileHeader(path, header, true);
}

bool WriteModelFileHeader(const char* path, const ModelFileHeader& header,
                          bool torch_layout) {
    HeaderBlock block;
    if (!BuildHeaderBlock(header, torch_layout, block)) return false;

    // Only the header changes and the file keeps its size, so the block is
    // written over the old one in place: the body is never rewritten and
    // cannot be lost when the write fails.
    ScopedFile file(path, platform::FileAccess::kReadWrite);
    if (!file) return false;
    if (!platform::Seek64(file.get(), 0, SEEK_END)) return false;
    const int64_t size = platform::Tell64(file.get());
    // A file without a body is never written.
    if (size <= static_cast<int64_t>(kHeaderSize)) return false;
    if (!platform::Seek64(file.get(), 0, SEEK_SET)) return false;
    if (std::fwrite(block.data(), 1, block.size(), file.get()) !=
        block.size()) {
        return false;
    }
    if (!platform::SyncToDisk(file.get())) return false;
    return file.Close();
}

}  // namespace tervix
