// Model files: type detection, the header block, parameter storage and the
// two parameter exports, all on small real files in a temporary folder.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "modelfile/model_file_header.h"
#include "modelfile/param_storage.h"
#include "platform/platform.h"
#include "support/stalled_pipe.h"
#include "support/temp_dir.h"
#include "support/unwritable_file.h"
#include "tervix.h"

namespace tervix {
namespace {

namespace fs = std::filesystem;

// The FILETIME of 1 January 1970: 100-nanosecond ticks since 1601, or 11,644,473,600 seconds times
// 10,000,000.
constexpr int64_t kFileTimeOf1970 = 116444736000000000;

// Stored texts. The canonical one is what the writer makes of the record it
// describes; the loose one holds the same record in another form.
const std::string kCatDogText =
    R"({"batch_size":1,"use_model_type":0,"channel":3,"height":224,"width":224,)"
    R"("input_scale":1.0,"model_type":0,"label_num":2,"Label":["cat","dog"],)"
    R"("mean_values":[0.0,0.0,0.0],"scale_values":[255.0,255.0,255.0],)"
    R"("input_count":1,"input_name":["data"],"output_count":1,)"
    R"("output_name":["softmax"],"image_scale":1.0})";
// label_num says 9 while Label holds two names; the record read from it has 2, so the count comes
// from the list and not from this key.
const std::string kLooseCatDogText =
    "{ \"width\": 224, \"height\": 224, \"channel\": 3, \"batch_size\": 1,\n"
    "  \"label_num\": 9, \"Label\": [\"cat\", \"dog\"],\n"
    "  \"mean_values\": [0, 0, 0], \"scale_values\": [255, 255, 255],\n"
    "  \"input_count\": 1, \"input_name\": [\"data\"],\n"
    "  \"output_count\": 1, \"output_name\": [\"softmax\"] }";

// Training size 640 by 512 and inference size 320 by 256 differ on purpose of the checks below: a
// mix-up of the two pairs shows at once. The batch size of 16 becomes 1 in the record.
const std::string kTorchText =
    R"({"flip":true,"batch_size":16,"channel":3,"height":512,"width":640,)"
    R"("infer_height":256,"infer_width":320,"input_scale":0.5,)"
    R"("image_scale":2.0,"model_type":1,"use_model_type":2,)"
    R"("Label":["cat","dog","bird"],"data_file_root":"D:\\train",)"
    R"("val_data_file_root":"D:\\val","harddata_file_root":"",)"
    R"("pretrained_model_path":"","save_model_path":"D:\\out",)"
    R"("learn_rate":0.1})";
// kTorchText as stored back from the record that it gives.
const std::string kTorchTextStoredBack =
    R"({"flip":true,"blur":false,"hsv":false,"transform":false,"crop":false,)"
    R"("train_size":1000,"kLogInterval":10,"save_model_iterval":10,)"
    R"("batch_size":1,"use_model_type":2,"channel":3,"height":512,)"
    R"("width":640,"data_file_root":"D:\\train","val_data_file_root":"D:\\val",)"
    R"("harddata_file_root":"","input_scale":0.5,)"
    R"("learn_rate":0.10000000149011612,"pretrained_model_path":"",)"
    R"("save_model_path":"D:\\out","train_iter":0,"save_interval_flag":false,)"
    R"("vflip":false,"max_rotate_angle":15.0,"loss_type":0,"image_scale":2.0,)"
    R"("infer_height":256,"infer_width":320,"label_smooth":0.0,)"
    R"("in_memory_train":true,"model_type":1,"Label":["cat","dog","bird"],)"
    R"("with_prob":true,"crop_min_scale":0.5,"crop_max_scale":2.0})";
// Members without the enclosing braces, so a test can add a Label list behind them and close the
// object itself.
const std::string kTorchTextKeys =
    R"("data_file_root":"a","val_data_file_root":"b","harddata_file_root":"c",)"
    R"("pretrained_model_path":"d","save_model_path":"e")";

// Low byte first, whatever the machine's own order: 0x0102 gives 02 01 and six zero bytes. The
// unsigned cast keeps the shift free of sign bits.
std::string StampBytes(int64_t stamp) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) {
        bytes += static_cast<char>(static_cast<uint64_t>(stamp) >> (8 * i));
    }
    return bytes;
}

// head zero-padded to a whole header block.
std::string Block(const std::string& head) {
    // resize would quietly cut a longer head, so an oversized one is reported as a failure of the
    // test's own data.
    EXPECT_LE(head.size(), kHeaderSize);
    std::string block = head;
    block.resize(kHeaderSize, '\0');
    return block;
}

// Five magic bytes, eight stamp bytes, then the text from offset 13, zeros up to 4096 and the body
// behind them.
std::string StampedFile(const std::string& magic, int64_t stamp,
                        const std::string& text, const std::string& body) {
    return Block(magic + StampBytes(stamp) + text) + body;
}

// With no stamp the text starts right after the magic, at offset 5, and so has eight bytes more
// room.
std::string TorchFile(const std::string& text, const std::string& body) {
    return Block("TORCH" + text) + body;
}

// Every byte value, zero included, so that a body that is rewritten or
// shifted does not compare equal by chance.
std::string Body(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The factor 131 is odd, so 256 consecutive positions take 256 different values; the
        // sequence begins 17, 148, 23.
        body[i] = static_cast<char>((i * 131 + 17) & 0xFF);
    }
    return body;
}

// memset reaches padding as well as fields, which SameRecord needs because it compares raw bytes.
// Tests fill with 0xFF before a read so that a byte the read leaves alone stands out.
InferParam FilledRecord(uint8_t byte) {
    InferParam param;
    std::memset(&param, byte, sizeof(param));
    return param;
}

// What a text without keys, or a file without a whole header, gives.
InferParam CompletedDefaultRecord() {
    // Starting from zeros also clears what lies behind the short names copied in below. batch_size
    // stays 0 here, unlike in the TORCH fallback.
    InferParam param = FilledRecord(0);
    param.input_scale = 1.0;
    param.image_scale = 1.0;
    param.input_count = 1;
    std::strcpy(param.input_name[0], "data");
    param.output_count = 1;
    std::strcpy(param.output_name[0], "softmax");
    return param;
}

InferParam CatDogRecord() {
    InferParam param = CompletedDefaultRecord();
    param.batch_size = 1;
    param.channel = 3;
    param.width = 224;
    param.height = 224;
    param.label_num = 2;
    // Three entries are set, one per channel; the rest of the array keeps the zeros of the default
    // record.
    for (int i = 0; i < 3; ++i) param.scale_values[i] = 255.0f;
    return param;
}

// The record a TORCH file gives when nothing could be taken from its text.
InferParam TorchFallbackRecord() {
    // Input and output counts and names stay zero: the TORCH road does not fill in "data" and
    // "softmax" as the stamped one does.
    InferParam param = FilledRecord(0);
    param.batch_size = 1;
    param.input_scale = 1.0;
    param.image_scale = 1.0;
    return param;
}

::testing::AssertionResult SameRecord(const InferParam& actual,
                                      const InferParam& expected) {
    // Compares padding and the bytes behind string terminators too, so an expected record has to
    // be built from FilledRecord and not from a plain declaration.
    const auto* a = reinterpret_cast<const uint8_t*>(&actual);
    const auto* e = reinterpret_cast<const uint8_t*>(&expected);
    for (size_t i = 0; i < sizeof(InferParam); ++i) {
        if (a[i] != e[i]) {
            return ::testing::AssertionFailure()
                   << "records differ first at offset " << i << ": "
                   << int{a[i]} << " instead of " << int{e[i]};
        }
    }
    return ::testing::AssertionSuccess();
}

// File contents compared byte for byte; a failure names the first offset
// that differs instead of printing kilobytes.
::testing::AssertionResult SameBytes(const std::string& actual,
                                     const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    // Stops at the end of the shorter string when one is a prefix of the other; substr at exactly
    // that size gives an empty string and does not throw.
    while (i < actual.size() && i < expected.size() &&
           actual[i] == expected[i]) {
        ++i;
    }
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size()
           << ", first difference at offset " << i << ": \""
           << actual.substr(i, 40) << "\" instead of \""
           << expected.substr(i, 40) << "\"";
}

// The current time as an exact FILETIME, for bounds on renewed stamps.
int64_t ExactFileTimeNow() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    // Converts to 100-nanosecond ticks since 1970, then moves the origin back to 1601. No floating
    // point is involved, so the result is exact to the tick.
    return std::chrono::duration_cast<Ticks>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           kFileTimeOf1970;
}

int64_t StampOf(const std::string& file_bytes) {
    uint64_t stamp = 0;
    // Reads offsets 12 down to 5, the highest byte first, and so undoes StampBytes. The cast to
    // uint8_t matters: a byte such as 0x9D may be negative as a char and would spill ones into the
    // upper bits. The string must hold at least 13 bytes.
    for (int i = 7; i >= 0; --i) {
        stamp = (stamp << 8) | static_cast<uint8_t>(file_bytes[5 + i]);
    }
    return static_cast<int64_t>(stamp);
}

class ModelFileTest : public test_support::FileTest {
protected:
    ModelFileTest() : FileTest("tervix-modelfile") {}
};

// ---- Detection --------------------------------------------------------

TEST_F(ModelFileTest, DetectsTheTypeFromTheFirstFiveBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        ModelType expected;
    };
    // Five matching bytes are enough even when nothing follows, and four are not. The match is
    // case-sensitive and starts at offset 0. The entry with a zero byte inside passes its length,
    // as the literal would otherwise end at that zero.
    const Case cases[] = {
        {"caffe", "CAFFE" + Body(5000), CAFFE},
        {"torch_magic_only", "TORCH", TORCH},
        {"nvtrt_magic_only", "NVTRT", NVTRT},
        {"onxrt_and_more", "ONXRT{}xyz", ONXRT},
        {"four_bytes", "NVTR", kNoModelType},
        {"empty", "", kNoModelType},
        {"lower_case", "caffe" + Body(5000), kNoModelType},
        {"mixed_case", "Torch", kNoModelType},
        {"unknown", "ABCDE", kNoModelType},
        {"shifted", " CAFFE", kNoModelType},
        {"nul_inside", std::string("NVT\0T", 5), kNoModelType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetectModelType(Put(c.name, c.bytes).c_str()), c.expected);
    }
    // A path that does not exist and a path to a folder both give the "no type" answer, the same
    // as a file of unknown content.
    EXPECT_EQ(DetectModelType(PathOf("missing").c_str()), kNoModelType);
    EXPECT_EQ(DetectModelType(dir_.path().string().c_str()), kNoModelType);
}

// ---- Reading the header block -------------------------------------------

TEST_F(ModelFileTest, ReadsTheStampedLayout) {
    const std::string text = R"({"batch_size":8})";
    // Pins the length, so the header's used part is 5 + 8 + 16 = 29 bytes and the rest of the
    // block is padding.
    ASSERT_EQ(text.size(), 16u);
    const std::string path = Put(
        "m", Block("CAFFE" +
                   std::string("\x00\x80\x3E\xD5\xDE\xB1\x9D\x01", 8) + text) +
                 Body(100));
    ModelFileHeader header;
    // The last argument picks the layout: false for the stamped one, true for TORCH.
    ASSERT_TRUE(ReadModelFileHeader(path.c_str(), header, false));
    EXPECT_EQ(header.magic, "CAFFE");
    // The stored bytes, taken low byte first, form 0x019DB1DED53E8000, which is this constant.
    // They are spelled out above and not made by StampBytes, so a wrong byte order in that helper
    // could not hide one in the reader.
    EXPECT_EQ(header.timestamp, kFileTimeOf1970);
    EXPECT_EQ(header.param_text, text);
}

TEST_F(ModelFileTest, ReadsTheTorchLayoutWithoutAStamp) {
    const std::string text = R"({"batch_size":8})";
    const std::string path = Put("m", TorchFile(text, Body(100)));
    ModelFileHeader header;
    // TORCH files hold no stamp, so the reader has nothing to put here and must leave the preset
    // value standing.
    header.timestamp = 42;
    ASSERT_TRUE(ReadModelFileHeader(path.c_str(), header, true));
    EXPECT_EQ(header.magic, "TORCH");
    EXPECT_EQ(header.timestamp, 42);
    EXPECT_EQ(header.param_text, text);
}

TEST_F(ModelFileTest, TextWithoutTerminatorEndsAtTheBlocksEnd) {
    for (const bool torch : {false, true}) {
        SCOPED_TRACE(torch ? "torch" : "stamped");
        const size_t offset = torch ? kTorchTextOffset : kStampedTextOffset;
        const std::string head = torch ? "TORCH" : "ONXRT" + StampBytes(7);
        // Fills the text area to its last byte, which leaves no room for a terminating zero.
        const std::string text(kHeaderSize - offset, 'a');
        // The letters b start the body directly behind the text; a reader that looked for a zero
        // beyond the block would take them in.
        const std::string path = Put("m", head + text + "bbbb" + Body(10));
        ModelFileHeader header;
        ASSERT_TRUE(ReadModelFileHeader(path.c_str(), header, torch));
        EXPECT_EQ(header.param_text, text);
        // 4096 - 5 = 4091 for TORCH and 4096 - 13 = 4083 for the stamped layout.
        EXPECT_EQ(header.param_text.size(), torch ? 4091u : 4083u);
    }
}

TEST_F(ModelFileTest, MagicEndsAtANul) {
    const std::string path =
        Put("m", Block(std::string("CA\0FE", 5) + StampBytes(1) + "{}"));
    ModelFileHeader header;
    ASSERT_TRUE(ReadModelFileHeader(path.c_str(), header, false));
    // The magic is cut at its zero byte, yet the text is still found at offset 13: the fields have
    // fixed places that do not depend on the magic's length.
    EXPECT_EQ(header.magic, "CA");
    EXPECT_EQ(header.param_text, "{}");
}

TEST_F(ModelFileTest, FileWithoutAWholeBlockLeavesTheRecordAsItWas) {
    const std::string full = StampedFile("CAFFE", 5, kCatDogText, "");
    // Nothing at all, a part, and one byte short of a block.
    for (const size_t size : {size_t{0}, size_t{100}, kHeaderSize - 1}) {
        SCOPED_TRACE(size);
        const std::string path = Put("m", full.substr(0, size));
        ModelFileHeader header{"keep", 7, "text"};
        // A short file still counts as read: the result is true and the preset values survive.
        // Callers therefore have to preset the record, as true alone does not mean that it was
        // filled.
        EXPECT_TRUE(ReadModelFileHeader(path.c_str(), header, false));
        EXPECT_EQ(header.magic, "keep");
        EXPECT_EQ(header.timestamp, 7);
        EXPECT_EQ(header.param_text, "text");
    }
    ModelFileHeader header{"keep", 7, "text"};
    // A file that cannot be opened gives false, which sets it apart from a short one; the record
    // is left alone here too.
    EXPECT_FALSE(ReadModelFileHeader(PathOf("missing").c_str(), header, false));
    EXPECT_EQ(header.magic, "keep");
    EXPECT_EQ(header.param_text, "text");
}

// ---- Building the block -------------------------------------------------

TEST_F(ModelFileTest, BuiltBlockReproducesTheReadBlockWithoutTrailingBytes) {
    for (const bool torch : {false, true}) {
        SCOPED_TRACE(torch ? "torch" : "stamped");
        const std::string head =
            torch ? "TORCH" : "NVTRT" + StampBytes(0x0123456789ABCDEF);
        // A raw literal, so the escapes are stored as backslash sequences. They have to come
        // through reading and building unchanged, without being decoded.
        const std::string text = R"({"channel":3,"name":"\u00e9\t"})";
        // Left-overs of a longer old text follow the terminator.
        const std::string old_block =
            Block(head + text + std::string(1, '\0') + "stale bytes");
        const std::string path = Put("m", old_block + Body(50));

        ModelFileHeader header;
        ASSERT_TRUE(ReadModelFileHeader(path.c_str(), header, torch));
        HeaderBlock block;
        ASSERT_TRUE(BuildHeaderBlock(header, torch, block));
        // The same block as was read except that the stale bytes behind the terminator are now
        // zeros.
        EXPECT_EQ(std::string(block.begin(), block.end()), Block(head + text));
    }
}

TEST(HeaderBlockTest, StampIsLittleEndian) {
    const ModelFileHeader header{"CAFFE", kFileTimeOf1970, "{}"};
    HeaderBlock block;
    // The fill makes any byte that BuildHeaderBlock fails to set visible, as the expected block
    // holds zeros in the padding.
    block.fill(0xAA);
    ASSERT_TRUE(BuildHeaderBlock(header, false, block));
    EXPECT_EQ(std::string(block.begin(), block.end()),
              Block("CAFFE" +
                    std::string("\x00\x80\x3E\xD5\xDE\xB1\x9D\x01", 8) + "{}"));
}

TEST_F(ModelFileTest, HeaderWriteNeedsTheTextToFitItsArea) {
    struct Case {
        bool torch;
        size_t text_size;
        bool fits;
    };
    // The limit on each layout, and one character over it. A text may take the whole area, because
    // the block's end serves as the terminator.
    const Case cases[] = {
        {false, 4083, true},
        {false, 4084, false},
        {true, 4091, true},
        {true, 4092, false},
    };
    const std::string body = Body(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.text_size) + (c.torch ? " torch" : ""));
        const std::string head = c.torch ? "TORCH" : "CAFFE" + StampBytes(9);
        // The old text is a bare "{}", so a refused write can be told from one that went through
        // by the file alone.
        const std::string old_file = Block(head + "{}") + body;
        const std::string path = Put("m", old_file);
        const ModelFileHeader header{c.torch ? "TORCH" : "CAFFE", 9,
                                     std::string(c.text_size, 't')};
        HeaderBlock block;
        // Building and writing must agree: a text that cannot be built into a block may not reach
        // the file either.
        EXPECT_EQ(BuildHeaderBlock(header, c.torch, block), c.fits);
        EXPECT_EQ(WriteModelFileHeader(path.c_str(), header, c.torch), c.fits);
        // When the text fits it fills the area exactly, so the expected file has no padding
        // between text and body.
        EXPECT_TRUE(
            SameBytes(Contents(path),
                      c.fits ? head + header.param_text + body : old_file));
    }
}

// ---- Storage: the InferParam road ---------------------------------------

TEST_F(ModelFileTest, UnchangedGeometryKeepsTheStampAndReplacesTheText) {
    // Leaves a remainder of 8 when divided by 16, so it cannot be mistaken for a renewed stamp,
    // which falls on a multiple of 16.
    const int64_t stamp = 0x01D9000012345678;
    const std::string body = Body(3000);
    for (const char* magic : {"CAFFE", "NVTRT", "ONXRT"}) {
        SCOPED_TRACE(magic);
        const std::string path =
            Put("m", Block(magic + StampBytes(stamp) + kLooseCatDogText +
                           std::string(1, '\0') + "stale") +
                         body);
        // All bits set beforehand, so the comparison with CatDogRecord also proves that the read
        // writes every byte of the record.
        InferParam param = FilledRecord(0xFF);
        ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        EXPECT_TRUE(SameRecord(param, CatDogRecord()));
        // Writes back just what was read. Batch size, height and width equal the stored ones, so
        // the stamp stays, while the loose text is replaced by the canonical one and the stale
        // tail by zeros.
        ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);
        EXPECT_TRUE(SameBytes(Contents(path),
                              StampedFile(magic, stamp, kCatDogText, body)));
    }
}

TEST_F(ModelFileTest, ChangedGeometryRenewsTheStamp) {
    struct Case {
        const char* field;
        // A pointer to member lets one loop body change a different field in each round.
        int32_t InferParam::*member;
    };
    const Case cases[] = {
        {"batch_size", &InferParam::batch_size},
        {"height", &InferParam::height},
        {"width", &InferParam::width},
    };
    const std::string body = Body(5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // Built anew for each field, so a change from the round before cannot be what renews the
        // stamp.
        const std::string path =
            Put("m", StampedFile("CAFFE", kFileTimeOf1970, kCatDogText, body));
        InferParam param;
        ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        // Differs from the stored 1 as well as from the stored 224, so it is a real change in all
        // three cases.
        param.*c.member = 448;
        // Taken on both sides of the write, these two readings bound the time at which the new
        // stamp can have been made.
        const int64_t before = ExactFileTimeNow();
        ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);
        const int64_t after = ExactFileTimeNow();

        const std::string bytes = Contents(path);
        const int64_t stamp = StampOf(bytes);
        // Made through a double: present-day stamps fall on multiples of 16,
        // within half a step of the exact time.
        EXPECT_EQ(stamp % 16, 0) << stamp;
        // Between 2^56 and 2^57, where present-day stamps lie, neighbouring doubles are 16 apart,
        // so rounding moves a value by at most 8 in either direction.
        EXPECT_GE(stamp, before - 8);
        EXPECT_LE(stamp, after + 8);

        std::string text = kCatDogText;
        // Key, quotes and colon are part of the search text, so "height":224 is found and not the
        // same number under "width".
        const std::string old_value =
            std::string("\"") + c.field +
            "\":" + (c.member == &InferParam::batch_size ? "1" : "224");
        text.replace(text.find(old_value), old_value.size(),
                     std::string("\"") + c.field + "\":448");
        // Apart from the stamp and the one changed member, the whole file must be what it was,
        // body included.
        EXPECT_TRUE(SameBytes(bytes, StampedFile("CAFFE", stamp, text, body)));
    }
    const int64_t now = CurrentFileTime();
    EXPECT_EQ(now % 16, 0);
    // 10,000,000 ticks are one second, ample for the two clock readings to be taken one after the
    // other.
    EXPECT_LE(std::abs(now - ExactFileTimeNow()), 10000000);
}

TEST_F(ModelFileTest, ChannelAndLabelCountMustMatchTheStoredOnes) {
    const std::string stored =
        R"({"channel":3,"label_num":5,"Label":["zebra","ant"]})";
    // The label_num key says 5 but Label has two names. What a write is checked against is the
    // counted 2.
    const std::string old_file = StampedFile("ONXRT", 77, stored, Body(200));
    struct Case {
        const char* name;
        int32_t channel;
        int32_t label_num;
        bool stored;
    };
    // A channel of 0 is no wildcard and is refused like any other mismatch. The last row shows
    // that even the number stored under label_num is refused when the list has another length.
    const Case cases[] = {
        {"same", 3, 2, true},
        {"other channel", 1, 2, false},
        {"no channel", 0, 2, false},
        {"one more label", 3, 3, false},
        {"the stored label_num key", 3, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put("m", old_file);
        InferParam param;
        ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        ASSERT_EQ(param.label_num, 2);
        param.channel = c.channel;
        param.label_num = c.label_num;
        EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param),
                  c.stored ? 1 : 0);
        // The same rule one level down, below the export. In the accepted case this is a second
        // write, over the text that the first one made.
        EXPECT_EQ(WriteInferParam(path.c_str(), param), c.stored);
        const std::string bytes = Contents(path);
        if (c.stored) {
            // Magic and stamp together take 13 bytes; the stamp stays because the geometry was not
            // changed.
            EXPECT_EQ(bytes.substr(0, 13), old_file.substr(0, 13));
            // The written text carries the counted 2 in place of the stored 5, and the labels keep
            // their order.
            EXPECT_NE(bytes.find(R"("label_num":2,"Label":["zebra","ant"])"),
                      std::string::npos);
        } else {
            // A refused write leaves the stored 5 and everything else as it was.
            EXPECT_TRUE(SameBytes(bytes, old_file));
        }
    }
}

TEST_F(ModelFileTest, ShorterTextLeavesZerosToTheBlocksEnd) {
    // Long by white space, which the writer does not keep (a member of
    // its own would be kept).
    std::string long_text = R"({"channel":3)";
    // The opening part has 12 characters, so 2987 spaces and the closing brace bring the text to
    // 3000.
    long_text += std::string(3000 - long_text.size() - 1, ' ') + "}";
    ASSERT_EQ(long_text.size(), 3000u);
    const std::string body = Body(4097);
    const std::string path =
        Put("m", StampedFile("CAFFE", 1234, long_text, body));
    InferParam param;
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);

    const std::string bytes = Contents(path);
    ASSERT_EQ(bytes.size(), kHeaderSize + body.size());
    const size_t text_end = bytes.find('\0', kStampedTextOffset);
    // The new text ends before offset 1013 while the old one reached 3013, so some 2000 old bytes
    // would show if they were not cleared.
    ASSERT_LT(text_end, kStampedTextOffset + 1000);
    EXPECT_EQ(bytes[text_end - 1], '}');
    // From the terminator to offset 4096 nothing but zeros may remain.
    EXPECT_EQ(bytes.substr(text_end, kHeaderSize - text_end),
              std::string(kHeaderSize - text_end, '\0'));
    EXPECT_EQ(bytes.substr(kHeaderSize), body);
    // The stored text names no batch size, height or width, and the record read from it goes back
    // unchanged, so this counts as the same geometry.
    EXPECT_EQ(StampOf(bytes), 1234);
}

TEST_F(ModelFileTest, FileWithoutABodyIsReadButNeverWritten) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Both layouts, each with a full block and with a cut one; what they share is that nothing
    // follows the header.
    const Case cases[] = {
        {"whole header", StampedFile("CAFFE", 3, kCatDogText, "")},
        {"part of a header",
         StampedFile("NVTRT", 3, kCatDogText, "").substr(0, 1000)},
        {"torch header", TorchFile(kTorchText, "")},
        {"part of a torch header", TorchFile(kTorchText, "").substr(0, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put("m", c.bytes);
        InferParam param;
        EXPECT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        // Reading is allowed but writing is not: with no byte behind the header the write answers
        // 0, even though the record has not been changed since it was read.
        EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 0);
        EXPECT_TRUE(SameBytes(Contents(path), c.bytes));
    }
    // A whole header is read as any other.
    const std::string path = Put("m", StampedFile("CAFFE", 3, kCatDogText, ""));
    InferParam param;
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    // The missing body does not make the read fall back to defaults: the text is parsed and gives
    // the full record.
    EXPECT_TRUE(SameRecord(param, CatDogRecord()));
}

TEST_F(ModelFileTest, NewTextTooLongForItsAreaLeavesTheFileUnchanged) {
    // The stored texts fit; what the writer makes of them with all members
    // and the same long label name does not.
    const std::string label(3900, 'L');
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"stamped", StampedFile("CAFFE", 5, R"({"Label":[")" + label + R"("]})",
                                Body(300))},
        {"torch",
         TorchFile("{" + kTorchTextKeys + R"(,"Label":[")" + label + R"("]})",
                   Body(300))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put("m", c.bytes);
        InferParam param;
        ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        // One label proves that the text was parsed, so the refusal that follows comes from the
        // length and not from unreadable content.
        EXPECT_EQ(param.label_num, 1);
        EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 0);
        EXPECT_TRUE(SameBytes(Contents(path), c.bytes));
    }
}

TEST_F(ModelFileTest, ReadDriversTellAMissingHeaderFromAnUnreadText) {
    const std::string missing = PathOf("missing");
    InferParam param = FilledRecord(0xFF);
    // A file that cannot be opened has its own result, and the record keeps the 0xFF bytes it had.
    EXPECT_EQ(ReadInferParamFromFile(missing.c_str(), param),
              ParamReadResult::kNoHeader);
    EXPECT_FALSE(ReadInferParam(missing.c_str(), param));
    EXPECT_TRUE(SameRecord(param, FilledRecord(0xFF)));
    TrainParam train{};
    // The preset entry shows that a failed read does not clear the caller's list.
    LabelList labels{"kept"};
    EXPECT_EQ(ReadTrainParamFromFile(missing.c_str(), train, labels),
              ParamReadResult::kNoHeader);
    EXPECT_FALSE(ReadTrainParam(missing.c_str(), train, labels));
    EXPECT_EQ(labels, LabelList{"kept"});

    const std::string garbled = Put("t", TorchFile("not json", Body(10)));
    // Here the header was read and the text is what failed, which the enum reports separately from
    // a missing file.
    EXPECT_EQ(ReadTrainParamFromFile(garbled.c_str(), train, labels),
              ParamReadResult::kNotConverted);
    const std::string stamped =
        Put("s", StampedFile("CAFFE", 1, kCatDogText, Body(10)));
    EXPECT_EQ(ReadInferParamFromFile(stamped.c_str(), param),
              ParamReadResult::kRead);
    // The bool form, run on the same file as the detailed one, agrees with it: true goes with
    // kRead.
    EXPECT_TRUE(ReadInferParam(stamped.c_str(), param));
    EXPECT_TRUE(SameRecord(param, CatDogRecord()));
}

// ---- The exports --------------------------------------------------------

TEST_F(ModelFileTest, ExportsRefuseWhatIsNoModelFile) {
    // Header and body are otherwise complete, so the lower-case magic is the one reason left for a
    // refusal.
    const std::string lower =
        Put("lower", "caffe" + StampBytes(1) + kCatDogText + Body(5000));
    const std::string missing = PathOf("missing");
    for (const std::string& path : {lower, missing}) {
        SCOPED_TRACE(path);
        InferParam param = FilledRecord(0xFF);
        EXPECT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 0);
        // A refused read leaves the caller's record untouched, in contrast to a known magic with a
        // bad text, which gives defaults.
        EXPECT_TRUE(SameRecord(param, FilledRecord(0xFF)));
        EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 0);
    }
    EXPECT_TRUE(SameBytes(Contents(lower),
                          "caffe" + StampBytes(1) + kCatDogText + Body(5000)));
    // The attempted write must not have created the file as a side effect.
    EXPECT_FALSE(fs::exists(missing));

    // A file that both exports would accept, so each 0 below is due to the null argument.
    const std::string good =
        Put("good", StampedFile("CAFFE", 1, kCatDogText, Body(10)));
    InferParam param = CatDogRecord();
    EXPECT_EQ(Tervix_GetInferParamFormModelFile(nullptr, &param), 0);
    EXPECT_EQ(Tervix_GetInferParamFormModelFile(good.c_str(), nullptr), 0);
    EXPECT_EQ(Tervix_SetInferParamToModelFile(nullptr, &param), 0);
    EXPECT_EQ(Tervix_SetInferParamToModelFile(good.c_str(), nullptr), 0);
}

TEST_F(ModelFileTest, TextsWithoutParametersGiveTheDefaults) {
    struct Case {
        const char* name;
        std::string bytes;
        InferParam expected;
    };
    // Two sets of defaults: the stamped types get the completed record with its "data" and
    // "softmax" names, TORCH gets the bare fallback with a batch size of 1. Empty, garbled and
    // cut-off texts make no difference within a type.
    const Case cases[] = {
        {"empty caffe", StampedFile("CAFFE", 1, "", Body(10)),
         CompletedDefaultRecord()},
        {"garbled nvtrt", StampedFile("NVTRT", 1, "{nope", Body(10)),
         CompletedDefaultRecord()},
        {"short onxrt", "ONXRT" + StampBytes(1) + "{}",
         CompletedDefaultRecord()},
        {"empty torch", TorchFile("", Body(10)), TorchFallbackRecord()},
        {"garbled torch", TorchFile("not json", Body(10)),
         TorchFallbackRecord()},
        {"short torch", "TORCH{}", TorchFallbackRecord()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put("m", c.bytes);
        InferParam param = FilledRecord(0xFF);
        // Success even though nothing could be parsed: a known magic is enough for the read, and
        // the whole 0xFF record is overwritten.
        EXPECT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        EXPECT_TRUE(SameRecord(param, c.expected));
    }
}

TEST_F(ModelFileTest, TorchRecordComesFromTheTrainingParameters) {
    const std::string path = Put("m", TorchFile(kTorchText, Body(5000)));
    InferParam param = FilledRecord(0xFF);
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    // Input and output names, their counts, and the mean and scale values have no source in a
    // training text and stay zero.
    InferParam expected = FilledRecord(0);
    expected.use_model_type = 2;
    // Fixed at 1 although the text says 16, since the training batch size is not used for
    // inference.
    expected.batch_size = 1;
    expected.channel = 3;
    // Width and height come from infer_width and infer_height, not from the training size of 640
    // by 512.
    expected.width = 320;
    expected.height = 256;
    // Counted from the three entries of Label; the text has no label_num key.
    expected.label_num = 3;
    expected.input_scale = 0.5;
    expected.model_type = 1;
    expected.image_scale = 2.0;
    EXPECT_TRUE(SameRecord(param, expected));
}

TEST_F(ModelFileTest, TorchStoreTouchesOnlyTheMappedFields) {
    // Fields without a place in the training parameters are dropped: every
    // change below stores the same text as the record read.
    struct Case {
        const char* name;
        // Alters the record between the read and the write of one round.
        std::function<void(InferParam&)> change;
    };
    // Channel and label_num may differ here without harm, whereas the stamped layout refuses a
    // write when either does not match.
    const Case cases[] = {
        {"unchanged", [](InferParam&) {}},
        {"channel", [](InferParam& p) { p.channel = 1; }},
        {"input_scale", [](InferParam& p) { p.input_scale = 9.0; }},
        {"label_num", [](InferParam& p) { p.label_num = 7; }},
        {"names",
         [](InferParam& p) {
             p.input_count = 2;
             std::strcpy(p.input_name[1], "extra");
             p.output_count = 3;
             std::strcpy(p.output_name[0], "other");
         }},
        {"mean and scale",
         [](InferParam& p) {
             for (int i = 0; i < 4; ++i) {
                 p.mean_values[i] = 5.0f;
                 p.scale_values[i] = 6.0f;
             }
         }},
    };
    const std::string body = Body(6000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put("m", TorchFile(kTorchText, body));
        InferParam param;
        ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        c.change(param);
        ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);
        // One expected file for all rows, the unchanged one included. It is not the original text:
        // members missing from it are written out with their values, and batch_size turns from 16
        // into the record's 1.
        EXPECT_TRUE(
            SameBytes(Contents(path), TorchFile(kTorchTextStoredBack, body)));
    }
}

TEST_F(ModelFileTest, TorchStoreWritesTheMappedFields) {
    const std::string body = Body(4097);
    const std::string path = Put("m", TorchFile(kTorchText, body));
    InferParam param;
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    // From here to image_scale, the six fields that do have a place in the training parameters,
    // each given a value other than the one just read.
    param.use_model_type = 5;
    param.batch_size = 4;
    param.width = 100;
    param.height = 50;
    param.model_type = 2;
    param.image_scale = 0.1;
    ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);

    TrainParam train{};
    LabelList labels;
    // Read as training parameters, not through the export, because the export would hide the
    // stored batch size and the training geometry.
    ASSERT_TRUE(ReadTrainParam(path.c_str(), train, labels));
    EXPECT_EQ(train.use_model_type, 5);
    EXPECT_EQ(train.batch_size, 4);
    // The record's width and height land in the inference size; the training size is checked
    // separately below.
    EXPECT_EQ(train.infer_width, 100);
    EXPECT_EQ(train.infer_height, 50);
    EXPECT_EQ(train.model_type, 2);
    // The record holds a double and the training parameters a float, so 0.1 is compared in its
    // float form.
    EXPECT_EQ(train.image_scale, 0.1f);
    // The training geometry and the rest stay as stored.
    EXPECT_EQ(train.width, 640);
    EXPECT_EQ(train.height, 512);
    EXPECT_EQ(train.channel, 3);
    EXPECT_EQ(train.input_scale, 0.5f);
    EXPECT_TRUE(train.flip);
    EXPECT_STREQ(train.data_file_root, "D:\\train");
    EXPECT_EQ(labels, (LabelList{"cat", "dog", "bird"}));

    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    // The float nearest to 0.1, widened back to double: the store costs the digits beyond float
    // precision.
    EXPECT_EQ(param.image_scale, 0.10000000149011612);
    // The file now says 4, yet a TORCH file read through the export still gives 1.
    EXPECT_EQ(param.batch_size, 1);
    EXPECT_EQ(param.width, 100);
    EXPECT_EQ(param.height, 50);

    const std::string bytes = Contents(path);
    const size_t text_end = bytes.find('\0', kTorchTextOffset);
    // Everything between the end of the new text and the end of the block is zero, as on the
    // stamped layout.
    EXPECT_EQ(bytes.substr(text_end, kHeaderSize - text_end),
              std::string(kHeaderSize - text_end, '\0'));
    EXPECT_EQ(bytes.substr(kHeaderSize), body);
}

TEST_F(ModelFileTest, TrainWriteStoresTheWholeRecordWithTheFilesLabels) {
    const std::string path = Put(
        "m",
        TorchFile("{" + kTorchTextKeys + R"(,"Label":["b","a"]})", Body(5000)));
    TrainParam train{};
    LabelList labels;
    ASSERT_TRUE(ReadTrainParam(path.c_str(), train, labels));
    train.blur = true;
    train.train_iter = -5;
    // A quarter is exact in binary, so the equality check below holds without a tolerance.
    train.label_smooth = 0.25;
    std::strcpy(train.save_model_path, "out dir");
    // The call takes no labels; the ones in the file have to be carried over by the write itself.
    ASSERT_TRUE(WriteTrainParam(path.c_str(), train));

    TrainParam back{};
    // The preset entry must be gone after the read: the list is replaced, not added to.
    LabelList back_labels{"stale"};
    ASSERT_TRUE(ReadTrainParam(path.c_str(), back, back_labels));
    EXPECT_TRUE(back.blur);
    EXPECT_EQ(back.train_iter, -5);
    EXPECT_EQ(back.label_smooth, 0.25);
    EXPECT_STREQ(back.save_model_path, "out dir");
    EXPECT_STREQ(back.data_file_root, "a");
    // In stored order, not sorted.
    EXPECT_EQ(back_labels, (LabelList{"b", "a"}));
}

TEST_F(ModelFileTest, UnreadableTrainingTextIsNeverOverwritten) {
    const std::string bytes = TorchFile("not json", Body(5000));
    const std::string path = Put("m", bytes);
    InferParam param;
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    // The read just succeeded with fallback values. Storing them would wipe out a text that could
    // not be understood, so the write is refused.
    EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 0);
    TrainParam train{};
    // The training road refuses as well, even though it is handed a complete record of its own.
    EXPECT_FALSE(WriteTrainParam(path.c_str(), train));
    EXPECT_TRUE(SameBytes(Contents(path), bytes));
}

TEST_F(ModelFileTest, FileThatCannotBeWrittenIsLeftUnchanged) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Both layouts have their own way to the file, so each one is tried.
    const Case cases[] = {
        {"caffe", StampedFile("CAFFE", 11, kLooseCatDogText, Body(5000))},
        {"torch", TorchFile(kTorchText, Body(5000))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put("m", c.bytes);
        EXPECT_TRUE(test::RunWhileUnwritable(path, [&path] {
            // Readable still, so only the write may fail; a wider batch
            // would also renew the stamp.
            InferParam param;
            // A failed read ends the callback with false, so the test cannot pass merely because
            // the file was out of reach altogether.
            if (Tervix_GetInferParamFormModelFile(path.c_str(), &param) != 1) {
                return false;
            }
            param.batch_size = 2;
            return Tervix_SetInferParamToModelFile(path.c_str(), &param) == 0;
        }));
        // Checked after the callback has returned, byte for byte, so a partly written header would
        // show too.
        EXPECT_TRUE(SameBytes(Contents(path), c.bytes));
    }
}

TEST_F(ModelFileTest, FilesOfMoreThanTwoGibibytesAreReadAndWritten) {
    // 5 times 2^29 is 2,684,354,560, beyond the 2,147,483,647 that a signed 32-bit file offset can
    // hold.
    const int64_t size = (int64_t{5} << 29) + 3;  // 2.5 GiB and a little
    const std::string path =
        Put("big", StampedFile("ONXRT", 99, kCatDogText, "BODY"));
    {
        // A sparse tail costs nothing on disk.
        std::FILE* file = std::fopen(path.c_str(), "rb+");
        ASSERT_NE(file, nullptr);
        // One byte written at the last position stretches the file to its full size; the gap
        // before it reads as zeros.
        ASSERT_TRUE(platform::Seek64(file, size - 1, SEEK_SET));
        EXPECT_EQ(std::fputc('E', file), 'E');
        EXPECT_EQ(std::fclose(file), 0);
    }
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(path)), size);

    InferParam param;
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    EXPECT_TRUE(SameRecord(param, CatDogRecord()));
    // model_type is not part of the geometry, so the stamp of 99 has to survive this write.
    param.model_type = 4;
    ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);

    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), size);
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    EXPECT_EQ(param.model_type, 4);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Room for the header block and the first four bytes of the body, the spot where a write that
    // ran too far would show first.
    char head[kHeaderSize + 4];
    EXPECT_EQ(std::fread(head, 1, sizeof(head), file), sizeof(head));
    EXPECT_EQ(StampOf(std::string(head, sizeof(head))), 99);
    EXPECT_EQ(std::string(head + kHeaderSize, 4), "BODY");
    ASSERT_TRUE(platform::Seek64(file, size - 1, SEEK_SET));
    // The last byte is still in place with nothing behind it, so the body was neither moved nor
    // cut.
    EXPECT_EQ(std::fgetc(file), 'E');
    EXPECT_EQ(std::fgetc(file), EOF);
    std::fclose(file);
}

}  // namespace
}  // namespace tervix

namespace tervix {
namespace {

// ---- Read-only mappings of files ----------------------------------------

// What a mapping shows: the file from the offset on; files that end at or
// before the offset give nothing to map and are refused.
TEST_F(ModelFileTest, MappingShowsTheFileFromTheOffsetToItsEnd) {
    // 70,000 bytes reach beyond one 64 KiB unit, and the pattern written into them makes a view
    // that starts at the wrong place compare unequal.
    std::string long_body(70000, '\0');
    for (size_t i = 0; i < long_body.size(); ++i) {
        long_body[i] = static_cast<char>(i * 7 + 1);
    }
    const struct {
        const char* name;
        std::string bytes;
        // Where the view begins. An offset equal to the file size leaves nothing to show and
        // counts as a refusal, also for an empty file at offset 0.
        uint64_t offset;
        bool mapped;
    } rows[] = {
        {"whole", "HEAD and body", 0, true},
        {"body", std::string(kHeaderSize, 'h') + "BODY", kHeaderSize, true},
        {"one byte", std::string(kHeaderSize, 'h') + "B", kHeaderSize, true},
        // Past the first 64 KiB, where a view on Windows could start.
        {"long", std::string(kHeaderSize, 'h') + long_body, kHeaderSize, true},
        {"header only", std::string(kHeaderSize, 'h'), kHeaderSize, false},
        {"short", std::string(100, 'h'), kHeaderSize, false},
        {"empty", "", 0, false},
        {"empty past", "", kHeaderSize, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = Put(row.name, row.bytes);
        platform::MappedFile mapped;
        // Cleared first, so that an ERANGE found afterwards comes from this call and not from an
        // earlier one.
        errno = 0;
        ASSERT_EQ(platform::MapFileReadOnly(path.c_str(), row.offset, mapped),
                  row.mapped);
        if (!row.mapped) {
            EXPECT_EQ(errno, ERANGE);
            // A refusal leaves the object empty, with a null pointer and a size of zero.
            EXPECT_EQ(mapped.data(), nullptr);
            EXPECT_EQ(mapped.size(), 0u);
            continue;
        }
        ASSERT_NE(mapped.data(), nullptr);
        const std::string shown(reinterpret_cast<const char*>(mapped.data()),
                                mapped.size());
        // Comparing the full remainder also checks the size: a view rounded up to whole pages
        // would be too long.
        EXPECT_TRUE(SameBytes(shown, row.bytes.substr(row.offset)));
    }
}

// Only a regular file is mapped: a folder, a missing name and a pipe that
// nobody writes to are refused at once, and a failed map leaves nothing
// mapped of what the object held before.
TEST_F(ModelFileTest, MappingRefusesWhatIsNoRegularFile) {
    // Opening a pipe for reading normally blocks until somebody opens it for writing, so a mapping
    // that simply opened the path would hang here.
    test_support::StalledPipe pipe(dir_.path().string(), "pipe");
    ASSERT_FALSE(pipe.path().empty());
    fs::create_directory(PathOf("folder"));
    const std::string held = Put("held", "some bytes");
    const struct {
        const char* name;
        std::string path;
        int error;  // 0: any reason
    } rows[] = {
        {"folder", PathOf("folder"), EISDIR},
        {"missing", PathOf("missing"), ENOENT},
        {"pipe", pipe.path(), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::MappedFile mapped;
        // Each round starts with a live mapping; the checks at the end of the loop then show that
        // the failed call has dropped it.
        ASSERT_TRUE(platform::MapFileReadOnly(held.c_str(), 0, mapped));
        // Starts as true, so a callback that never ran is reported as a failure and not taken for
        // a refusal.
        bool result = true;
        errno = 0;
        int error = 0;
        EXPECT_TRUE(pipe.RunsWithoutWaiting([&] {
            result = platform::MapFileReadOnly(row.path.c_str(), 0, mapped);
            // Copied at once, since errno belongs to the calling thread and later library calls
            // may change it.
            error = errno;
        }));
        EXPECT_FALSE(result);
        EXPECT_NE(error, 0);
        // For the pipe the code may vary, so it is enough that some error was set.
        if (row.error != 0) {
            EXPECT_EQ(error, row.error);
        }
        EXPECT_EQ(mapped.data(), nullptr);
        EXPECT_EQ(mapped.size(), 0u);
    }
}

// A mapping moves with its object and ends with the last one; a file that
// is replaced by another while it is mapped leaves the view as it was.
TEST_F(ModelFileTest, MappingMovesAndOutlivesAReplacedName) {
    const std::string path = Put("model", "OLD BYTES");
    platform::MappedFile first;
    // Offset 4 is no page boundary, where system mappings have to start, so data() must point
    // inside the mapped range and not at its beginning.
    ASSERT_TRUE(platform::MapFileReadOnly(path.c_str(), 4, first));
    const uint8_t* data = first.data();
    // The move hands over the same address without mapping again and leaves the source empty, so
    // the view has one owner at a time.
    platform::MappedFile second(std::move(first));
    EXPECT_EQ(first.data(), nullptr);
    EXPECT_EQ(second.data(), data);
    // Nine bytes in the file less the four skipped.
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data()), 5),
              "BYTES");
    platform::MappedFile third;
    // Move assignment follows the same rule as move construction: same address, emptied source.
    third = std::move(second);
    EXPECT_EQ(second.data(), nullptr);
    EXPECT_EQ(third.data(), data);

    // The view keeps the old file's bytes whether the system lets the
    // name move to a new file meanwhile (Linux) or refuses while the old
    // one is mapped (Windows may).
    const std::string fresh = Put("fresh", "NEW BYTES AND MORE");
    // Either outcome is accepted; the result is kept because it decides which content the path
    // must show below.
    const bool replaced = platform::ReplaceFile(fresh.c_str(), path.c_str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(third.data()),
                          third.size()),
              "BYTES");
    // A refused replacement must leave the old file under its name, while a successful one shows
    // the new bytes there although the view still holds the old ones.
    EXPECT_EQ(Contents(path), replaced ? "NEW BYTES AND MORE" : "OLD BYTES");
    // Ends the view before the object's lifetime does and leaves it as empty as a new one.
    third.Unmap();
    EXPECT_EQ(third.data(), nullptr);
    EXPECT_EQ(third.size(), 0u);
}

}  // namespace
}  // namespace tervix
