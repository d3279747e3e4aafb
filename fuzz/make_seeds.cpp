// Writes the seed corpora of the fuzz targets: small valid texts and model
// files, and a few near misses. Run by the build; nothing binary is kept in
// the source tree.
//
//   tervix_fuzz_seeds <directory>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tervix.h"

namespace {

// Exponents past the int that RapidJSON counts them in, found by fuzzing.
const char kLongExponentText[] =
    R"({"input_scale":1.100000001490116120e-2147483638})";
// The two keys reach different cases. Each fraction digit lowers the exponent by one, so the 18
// digits of learn_rate take -2147483638 to -2147483656, past the int minimum of -2147483648. The
// exponent of input_scale fits an int easily, but its value is far below the smallest double.
const char kLongExponentTrainText[] =
    R"({"learn_rate":1.100000001490116120e-2147483638,"input_scale":5e-99999})";

const char* const kInferTexts[] = {
    "",
    "{}",
    R"({"batch_size":0,"use_model_type":0,"channel":0,"height":0,"width":0,"input_scale":1.0,"model_type":0,"label_num":0,"Label":[],"mean_values":[],"scale_values":[],"input_count":1,"input_name":["data"],"output_count":1,"output_name":["softmax"],"image_scale":1.0})",
    R"({"batch_size":1,"use_model_type":0,"channel":3,"height":224,"width":224,"input_scale":1.0,"model_type":0,"label_num":2,"Label":["cat","dog"],"mean_values":[0.0,0.0,0.0],"scale_values":[255.0,255.0,255.0],"input_count":1,"input_name":["data"],"output_count":1,"output_name":["softmax"],"image_scale":1.0})",
    R"({"model_type":2,"channel":3,"Label":["a","b","c"]})",
    R"({"channel":6,"mean_values":[1,2,3,4,5,6],"scale_values":[0.1,0.2]})",
    R"({"input_count":2,"output_count":1,"input_name":["x"],"output_name":["y"]})",
    R"({"input_count":-1,"output_count":5,"output_name":["a","b","c","d","e"]})",
    R"({"channel":3,"channel":1,"label_num":5,"Label":["one","two"]})",
    R"({"input_scale":2,"image_scale":0.10000000149011612,"width":-2147483648})",
    R"({"batch_size":3.5,"height":4294967296,"width":"224","channel":true,"model_type":null})",
    R"({"Label":"cat","input_name":{"a":1},"mean_values":[null,"x",[],1e308]})",
    R"({"input_name":["a\u0000b","q\"b\\s\n","\u00e4\ud83d\ude00"],"Label":[1,"x",{}]})",
    ("{\"Label\":[\"\xC4\xE3\xBA\xC3\",\"\xB2\xE2\xCA\xD4\"],"
     "\"output_name\":[\"\x80\xFF\"]}"),
    R"({"input_name":["0123456789012345678901234567890123456789012345678901234567890123456789"]})",
    R"({"batch_size":1} trailing)",
    R"({"batch_size":NaN,"width":Infinity})",
    R"({"mean_values":[1e39,-1e39,1e-46],"input_scale":1.7976931348623157e308})",
    R"([1,2,3])",
    R"({"batch_size":1,)",
    kLongExponentText,
    R"({"image_scale":-0.0000001e-99999999999,"mean_values":[1e2147483647]})",
};

// Entries 0, 1 and 2 also become TORCH headers in main, so their places matter. Entry 1 holds just
// the five path keys, the least a text needs before the train target insists that reading it
// succeeds.
const char* const kTrainTexts[] = {
    R"({"flip":true,"blur":false,"hsv":false,"transform":false,"crop":false,"train_size":1000,"kLogInterval":10,"save_model_iterval":10,"batch_size":8,"use_model_type":0,"channel":3,"height":224,"width":224,"data_file_root":"D:\\train","val_data_file_root":"D:\\val","harddata_file_root":"","input_scale":1.0,"learn_rate":0.10000000149011612,"pretrained_model_path":"","save_model_path":"D:\\out","train_iter":0,"save_interval_flag":false,"vflip":false,"max_rotate_angle":15.0,"loss_type":0,"image_scale":1.0,"infer_height":224,"infer_width":224,"label_smooth":0.0,"in_memory_train":true,"model_type":0,"Label":["cat","dog"],"with_prob":true,"crop_min_scale":0.5,"crop_max_scale":2.0})",
    R"({"data_file_root":"","val_data_file_root":"","harddata_file_root":"","pretrained_model_path":"","save_model_path":""})",
    R"({"batch_size":16,"channel":3,"height":512,"width":640,"infer_height":256,"infer_width":320,"input_scale":0.5,"image_scale":2.0,"model_type":1,"use_model_type":2,"Label":["a","b","c"],"data_file_root":"","val_data_file_root":"","harddata_file_root":"","pretrained_model_path":"","save_model_path":""})",
    R"({"flip":1,"blur":"true","hsv":null,"in_memory_train":false,"with_prob":[],"height":300})",
    R"({"batch_size":1,"batch_size":2,"label":["x"],"BATCH_SIZE":3,"Label":"cat"})",
    R"({"input_scale":2,"label_smooth":0.1,"max_rotate_angle":1e39,"crop_min_scale":-0.0,"train_iter":-5})",
    R"({"data_file_root":"C:\\a\"b","save_model_path":"x\u0000y","Label":["\u0001",7,""]})",
    "{\"data_file_root\":\"\xC4\xE3\",\"Label\":[\"\xC4\"]}",
    R"({"data_file_root":1,"val_data_file_root":null,"harddata_file_root":[]})",
    "",
    "not json",
    kLongExponentTrainText,
};

// The result of mkdir is not looked at: a directory left by an earlier run is fine, and one that
// could not be made shows when Write fails to open a file in it. Only the last path component is
// created, so parents come first.
void MakeDir(const std::string& path) { mkdir(path.c_str(), 0755); }

// Replaces a file of the same name, so running again gives the same corpus.
bool Write(const std::string& path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // An empty vector may hand over a null pointer, so fwrite is not called for size 0.
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    // fclose stands first in the condition so that the file is closed even after a short write.
    // Its own result counts too, because buffered bytes may fail only when they are flushed.
    return std::fclose(f) == 0 && ok;
}

bool WriteText(const std::string& path, const std::string& text) {
    return Write(path, text.data(), text.size());
}

// Builds the 4096-byte block before a body: five bytes of magic, eight bytes of stamp unless the
// magic is TORCH, then the text. The zero fill pads the rest and ends any text shorter than its
// area. The magic must have at least five characters.
std::vector<uint8_t> Header(const char* magic, const std::string& text,
                            int64_t stamp) {
    std::vector<uint8_t> block(4096, 0);
    std::memcpy(block.data(), magic, 5);
    size_t at = 5;
    if (std::strcmp(magic, "TORCH") != 0) {
        // Lowest byte first, whatever the host's byte order: a stamp of 0x0102 puts 02 at offset 5
        // and 01 at offset 6.
        for (int i = 0; i < 8; ++i) block[5 + i] = uint8_t(stamp >> (8 * i));
        at = 13;
    }
    // Longer texts are cut at the block's end. The area holds 4096 - 5 = 4091 bytes for TORCH and
    // 4096 - 13 = 4083 for the others; a text of that length leaves no NUL behind it.
    std::memcpy(block.data() + at, text.data(),
                text.size() < 4096 - at ? text.size() : 4096 - at);
    return block;
}

// A body that starts with a record the target stores as given.
std::vector<uint8_t> Body(int width) {
    InferParam p{};
    p.batch_size = 2;
    p.channel = 3;
    p.width = width;
    p.height = 200;
    p.label_num = 2;
    p.input_scale = 1.0;
    p.image_scale = 0.5;
    p.mean_values[0] = 104.0f;
    p.scale_values[0] = 1.0f;
    p.input_count = 1;
    std::strcpy(p.input_name[0], "image");
    p.output_count = 2;
    std::strcpy(p.output_name[0], "boxes");
    std::strcpy(p.output_name[1], "scores");
    // The model file target tests the low bit of this byte when it takes a record from the body.
    // Set, it makes the target copy the stored channel and label count into that record before
    // writing it.
    p.reserved[0] = 1;
    // Must stay larger than the record: the memcpy below relies on it, and the model file target
    // uses the body as a record only when a whole one is there. With 472 bytes of record, 128
    // bytes of filler follow.
    std::vector<uint8_t> body(600, 0x5A);
    std::memcpy(body.data(), &p, sizeof p);
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    MakeDir(root);
    const std::string infer = root + "/infer_param_json";
    const std::string train = root + "/train_param_json";
    const std::string files = root + "/model_file";
    MakeDir(infer);
    MakeDir(train);
    MakeDir(files);

    // Collected with &=, which still runs each write after one has failed; a single failure is
    // enough for exit code 1 at the end.
    bool ok = true;
    int n = 0;
    for (const char* text : kInferTexts) {
        ok &= WriteText(infer + "/seed" + std::to_string(n++), text);
    }
    // Each directory counts its seeds from 0 again.
    n = 0;
    for (const char* text : kTrainTexts) {
        ok &= WriteText(train + "/seed" + std::to_string(n++), text);
    }

    // Model files: every magic with a fitting text and a body; a header
    // alone; a short file; a text that fills its area; wrong magics.
    const int64_t epoch = 116444736000000000;   // 1970-01-01
    // Both stamps count 100 ns ticks: the difference to epoch is 17055264000000000 ticks, or
    // 1705526400 seconds.
    const int64_t recent = 133500000000000000;  // 2024
    n = 0;
    auto add = [&](const std::vector<uint8_t>& bytes) {
        ok &= Write(files + "/seed" + std::to_string(n++), bytes.data(),
                    bytes.size());
    };
    // Takes the block by value and extends that copy. Header's result has a fixed size, so the
    // body starts at offset 4096 and the whole file has 4696 bytes.
    auto with_body = [&](std::vector<uint8_t> block, int width) {
        const std::vector<uint8_t> body = Body(width);
        block.insert(block.end(), body.begin(), body.end());
        return block;
    };
    const char* const kStamped[] = {"CAFFE", "NVTRT", "ONXRT"};
    for (const char* magic : kStamped) {
        add(with_body(Header(magic, kInferTexts[3], recent), 224));
        add(with_body(Header(magic, kInferTexts[4], epoch), 320));
    }
    add(with_body(Header("CAFFE", "", recent), 224));
    // 4083 characters run from offset 13 to the last byte of the block, so a reader has to stop at
    // the end of the area and not at a NUL.
    add(with_body(Header("ONXRT", std::string(4083, 'x'), recent), 1));
    add(Header("NVTRT", kInferTexts[3], recent));  // no body
    // The stamp argument is ignored for TORCH.
    add(with_body(Header("TORCH", kTrainTexts[0], 0), 224));
    add(with_body(Header("TORCH", kTrainTexts[2], 0), 640));
    add(with_body(Header("TORCH", kTrainTexts[1], 0), 32));
    add(with_body(Header("ONXRT", kLongExponentText, recent), 224));
    add(with_body(Header("TORCH", kLongExponentTrainText, 0), 224));
    // The model file target compares magics byte by byte, so lower case names no type, although
    // the rest of the layout is that of a stamped file.
    add(with_body(Header("caffe", kInferTexts[3], recent), 224));
    // Exactly long enough to name a type, with nothing after it; the next seed is one byte too
    // short for that.
    add(std::vector<uint8_t>{'T', 'O', 'R', 'C', 'H'});
    add(std::vector<uint8_t>{'O', 'N', 'X', 'R'});
    add(std::vector<uint8_t>(100, 'C'));

    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds into %s\n", root.c_str());
        return 1;
    }
    return 0;
}
