// Model files for the benchmarks, and the naive parameter write.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_support.h"
#include "modelfile/model_file_header.h"
#include "params/infer_param_json.h"
#include "platform/platform.h"

namespace tervix::bench {

// Makes the model files the benchmarks run on, and holds the baseline a parameter write is
// compared with. WriteModelFile lays a magic, a stamp where the type has one and a JSON text into
// one header block, then stretches the file to the wanted size. NaiveParamWrite parses that
// header, puts new parameters into it and writes the file back through a buffer as large as the
// file.
const char kInferText[] =
    R"({"batch_size":1,"use_model_type":0,"channel":3,"height":224,)"
    R"("width":224,"input_scale":1.0,"model_type":0,"label_num":6,)"
    R"("Label":["ok","scratch","dent","stain","crack","missing"],)"
    R"("mean_values":[104.0,117.0,123.0],)"
    R"("scale_values":[0.0078125,0.0078125,0.0078125],"input_count":1,)"
    R"("input_name":["data"],"output_count":1,"output_name":["softmax"],)"
    R"("image_scale":1.0})";

// learn_rate is the float 0.1 printed with a double's digits.
const char kTrainText[] =
    R"({"flip":true,"blur":false,"hsv":false,"transform":false,"crop":false,)"
    R"("train_size":1000,"kLogInterval":10,"save_model_iterval":10,)"
    R"("batch_size":8,"use_model_type":0,"channel":3,"height":224,)"
    R"("width":224,"data_file_root":"D:\\train","val_data_file_root":)"
    R"("D:\\val","harddata_file_root":"","input_scale":1.0,)"
    R"("learn_rate":0.10000000149011612,"pretrained_model_path":"",)"
    R"("save_model_path":"D:\\out","train_iter":0,)"
    R"("save_interval_flag":false,"vflip":false,"max_rotate_angle":15.0,)"
    R"("loss_type":0,"image_scale":1.0,"infer_height":224,)"
    R"("infer_width":224,"label_smooth":0.0,"in_memory_train":true,)"
    R"("model_type":0,"Label":["ok","scratch","dent","stain","crack",)"
    R"("missing"],"with_prob":true,"crop_min_scale":0.5,)"
    R"("crop_max_scale":2.0})";

namespace {

// unique_ptr skips the deleter for a null pointer, so a failed fopen needs no care here.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

bool WriteModelFile(const std::string& path, const char* magic,
                    const std::string& text, uint64_t size) {
    const bool torch = std::strcmp(magic, "TORCH") == 0;
    const size_t text_offset = torch ? kTorchTextOffset : kStampedTextOffset;
    // Size may equal the header's, but NaiveParamWrite refuses such a file.
    if (size < kHeaderSize || text.size() > kHeaderSize - text_offset) {
        return false;
    }
    unsigned char block[kHeaderSize] = {};
    std::memcpy(block, magic, kMagicSize);
    if (!torch) {
        // 2024-01-01 00:00 UTC as a FILETIME, little-endian.
        uint64_t stamp = 133485408000000000ull;
        // Shift 0 puts the lowest byte at kMagicSize; shift 56 puts the highest, 0x01, seven bytes
        // on.
        for (int i = 0; i < 8; ++i) {
            block[kMagicSize + i] = static_cast<unsigned char>(stamp >> (8 * i));
        }
    }
    std::memcpy(block + text_offset, text.data(), text.size());

    File file(std::fopen(path.c_str(), "wb"));
    // Flushing here brings a write error to light; FileCloser drops the result of fclose.
    if (!file || std::fwrite(block, 1, sizeof block, file.get()) != sizeof block ||
        std::fflush(file.get()) != 0) {
        return false;
    }
    // The grown part is a hole that reads as zeros, so even 1 GiB is made without writing it.
    return ftruncate(fileno(file.get()), static_cast<off_t>(size)) == 0;
}

bool NaiveParamWrite(const char* path, const InferParam& param) {
    if (DetectModelType(path) == kNoModelType) return false;
    ModelFileHeader header;
    if (!ReadModelFileHeader(path, header, false)) return false;
    InferParam stored;
    LabelList labels;
    if (!InferParamFromJson(header.param_text, stored, labels)) return false;
    // The channel and label counts must stay as stored; a difference ends the write before the
    // file is touched.
    if (param.channel != stored.channel || param.label_num != stored.label_num) {
        return false;
    }
    InferParamToJson(param, labels, header.param_text);
    HeaderBlock block;
    if (!BuildHeaderBlock(header, false, block)) return false;

    int64_t size = 0;
    std::unique_ptr<char[]> image;
    {
        File in(std::fopen(path, "rb"));
        if (!in || !platform::Seek64(in.get(), 0, SEEK_END)) return false;
        size = platform::Tell64(in.get());
        if (size <= static_cast<int64_t>(kHeaderSize) ||
            !platform::Seek64(in.get(), 0, SEEK_SET)) {
            return false;
        }
        // Plain new leaves the buffer unfilled, where make_unique would first zero all of it.
        image.reset(new char[static_cast<size_t>(size)]);
        if (std::fread(image.get(), 1, static_cast<size_t>(size), in.get()) !=
            static_cast<size_t>(size)) {
            return false;
        }
    }
    std::memcpy(image.get(), block.data(), kHeaderSize);
    // Opening with wb+ empties the file, so the whole image has to be in memory by now.
    File out(std::fopen(path, "wb+"));
    if (!out) return false;
    // The sync runs only after a full write.
    return std::fwrite(image.get(), 1, static_cast<size_t>(size), out.get()) ==
               static_cast<size_t>(size) &&
           platform::SyncToDisk(out.get());
}

}  // namespace tervix::bench
