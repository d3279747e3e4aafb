// tervix-model: every command run in-process on real files in a temporary
// folder, checked through the files' bytes and the library's own reading.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "params/json.h"
#include "tervix_version.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/unwritable_file.h"
#include "tervix.h"
#include "tool.h"

namespace tervix::tool {
namespace {

namespace fs = std::filesystem;

// Stamps count ticks of 100 nanoseconds from 1601-01-01 UTC. The 11644473600 seconds between 1601
// and 1970, times 10000000, give this number.
constexpr int64_t kStamp1970 = 116444736000000000;  // 1970-01-01 00:00 UTC
// The last seven digits are the fraction of a second, all different, so a conversion that drops or
// shifts digits shows.
constexpr int64_t kOldStamp = 133536836961234567;   // 2024-02-29T12:34:56.1234567Z

// Mean and scale differ per channel, so a mixed-up order is noticed, and label_num agrees with the
// three names in Label. Tests that look for replaced text rely on these exact values.
const char kStampedText[] =
    R"({"batch_size":1,"use_model_type":0,"channel":3,"height":224,)"
    R"("width":224,"input_scale":1.0,"model_type":0,"label_num":3,)"
    R"("Label":["cat","dog","bird"],"mean_values":[0.5,1.5,2.5],)"
    R"("scale_values":[255.0,128.0,64.0],"input_count":1,)"
    R"("input_name":["data"],"output_count":1,"output_name":["prob"],)"
    R"("image_scale":1.0})";

// The training size (640 x 512) differs from the inference size (320 x 256), so a test can tell
// which pair was read. In a raw string the double backslash reaches the JSON parser as an escape
// and stands for one backslash.
const char kTorchText[] =
    R"({"flip":true,"batch_size":16,"channel":3,"height":512,"width":640,)"
    R"("infer_height":256,"infer_width":320,"data_file_root":"D:\\train",)"
    R"("val_data_file_root":"D:\\val","harddata_file_root":"",)"
    R"("input_scale":0.5,"image_scale":2.0,"model_type":1,)"
    R"("pretrained_model_path":"","save_model_path":"D:\\out",)"
    R"("use_model_type":2,"Label":["a","b","c"]})";

// Every byte value, zeros and CR LF among them, so that any text-mode
// translation or early stop shows.
std::string Body(size_t size = 1000) {
    // 7 shares no factor with 256, so the first 256 bytes run through every value once and the
    // pattern then repeats. Shorter bodies hold only the start of it: Body(5) is 0, 7, 14, 21, 28.
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 % 256);
    return body;
}

// Stores the stamp in bytes 5 to 12, lowest byte first: 0x0102 puts 0x02 at 5 and 0x01 at 6. The
// cast to unsigned makes the shift independent of the sign.
void PutStamp(std::string& block, int64_t stamp) {
    for (int i = 0; i < 8; ++i) {
        block[5 + i] = static_cast<char>(static_cast<uint64_t>(stamp) >> (8 * i));
    }
}

// A model file made by hand, not by the code under test.
std::string ModelBytes(const char* magic, const std::string& text,
                       const std::string& body, int64_t stamp = kOldStamp) {
    // A TORCH file has no stamp: its text starts right after the magic, at 5 and not at 13, and
    // the stamp argument is ignored. The text must fit the rest of the 4096 bytes, or the block
    // would grow and push the body off its offset.
    std::string block(4096, '\0');
    std::memcpy(&block[0], magic, 5);
    const bool torch = std::string(magic) == "TORCH";
    if (!torch) PutStamp(block, stamp);
    block.replace(torch ? 5 : 13, text.size(), text);
    return block + body;
}

// Reverses PutStamp() by going from the highest byte at offset 12 down to 5. The cast to uint8_t
// matters: a char above 0x7f may be negative and would set all the higher bits.
int64_t StampOf(const std::string& bytes) {
    uint64_t stamp = 0;
    for (int i = 7; i >= 0; --i) {
        stamp = (stamp << 8) | static_cast<uint8_t>(bytes[5 + i]);
    }
    return static_cast<int64_t>(stamp);
}

// The text ends at its first zero byte or, when it fills the header, at 4096. The minimum covers
// both a zero that lies in the body and find() returning npos.
std::string TextOf(const std::string& bytes, bool torch) {
    const size_t start = torch ? 5 : 13;
    const size_t end = bytes.find('\0', start);
    return bytes.substr(start, std::min<size_t>(end, 4096) - start);
}

// Gives the current time in the unit of the stamps, so that a test can take it before and after a
// command and expect the new stamp to lie between.
int64_t NowAsFileTime() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           kStamp1970;
}

using Result = test_support::ToolResult;
using test_support::Tool;

// An error report is one line: the command, the file, the reason.
void ExpectReport(const Result& r, const std::string& command,
                  const std::string& file) {
    // rfind with position 0 only looks at the start, so a result of 0 means "begins with".
    EXPECT_EQ(r.err.rfind("tervix-model " + command + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
    // The next check subtracts 2 from the size. A failing ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_GE(r.err.size(), 2u);
    EXPECT_EQ(r.err.substr(r.err.size() - 2), ".\n") << r.err;
    // The first newline being the last character means that the report is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Malformed text only records a failure, and the document is returned all the same. Lookups
// through Member() then give a null value instead of running into rapidjson's own assertion on a
// non-object.
rapidjson::Document ParseJson(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << text;
    EXPECT_TRUE(doc.IsObject()) << text;
    return doc;
}

const rapidjson::Value& Member(const rapidjson::Value& object, const char* key) {
    static const rapidjson::Value missing;
    // In nested calls such as Member(Member(doc, "params"), "width") a missing outer key has
    // already been reported, so the inner call stays quiet.
    if (!object.IsObject()) return missing;
    const auto it = object.FindMember(key);
    EXPECT_NE(it, object.MemberEnd()) << key;
    return it == object.MemberEnd() ? missing : it->value;
}

// Wrong types turn into an empty list or a marker text, so the comparison in the test fails with a
// readable message and no accessor is called on the wrong type.
std::vector<std::string> Strings(const rapidjson::Value& array) {
    std::vector<std::string> items;
    if (!array.IsArray()) return items;
    for (const auto& item : array.GetArray()) {
        items.push_back(item.IsString() ? item.GetString() : "<not a string>");
    }
    return items;
}

class ToolTest : public test_support::FileTest {
protected:
    ToolTest() : FileTest("tervix-tool") {}

    // Reads the file through the public library call, which makes it a second opinion on what the
    // tool wrote. The record starts out zeroed, so two views of the same parameters can be
    // compared.
    static InferParam LibraryView(const std::string& path) {
        InferParam param{};
        EXPECT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1)
            << path;
        return param;
    }

};

// ---- info ---------------------------------------------------------------

TEST_F(ToolTest, InfoShowsAStampedFileAsTheLibraryReadsIt) {
    // The sizes expected below follow from this file: 4096 bytes of header and 1000 of body make
    // 5096.
    const std::string path =
        Put("m.onx", ModelBytes("ONXRT", kStampedText, Body(1000), kOldStamp));
    const Result r = Tool({"info", path});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& out = r.out;
    for (const char* expected : {
             "  type        ONXRT\n",
             "  file size   5096 bytes\n",
             "  body size   1000 bytes\n",
             "  time stamp  133536836961234567 (2024-02-29T12:34:56.1234567Z)\n",
             "    width           224\n",
             "    channel         3\n",
             "    mean_values     0.5,1.5,2.5\n",
             "    scale_values    255.0,128.0,64.0\n",
             "    output_name     prob\n",
             "  labels (3)\n    0  cat\n    1  dog\n    2  bird\n",
         }) {
        EXPECT_NE(out.find(expected), std::string::npos)
            << "missing: " << expected << "\nin:\n" << out;
    }
    // The report opens with the path on a line of its own.
    EXPECT_EQ(out.rfind(path + "\n", 0), 0u) << out;
}

TEST_F(ToolTest, InfoShowsTheTrainingParametersOfATorchFile) {
    const std::string path = Put("m.pt", ModelBytes("TORCH", kTorchText, Body()));
    const Result r = Tool({"info", path});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // Both widths are listed under their own names, 640 for training and 320 for inference, and an
    // empty string is shown as a pair of quotation marks so that it is not mistaken for a missing
    // value.
    for (const char* expected : {
             "  type        TORCH\n",
             "  training parameters\n",
             "    flip                   true\n",
             "    batch_size             16\n",
             "    width                  640\n",
             "    infer_width            320\n",
             "    data_file_root         D:\\train\n",
             "    harddata_file_root     \"\"\n",
             "    input_scale            0.5\n",
             "  labels (3)\n    0  a\n    1  b\n    2  c\n",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos)
            << "missing: " << expected << "\nin:\n" << r.out;
    }
    // The bytes after the magic are text, not a time stamp.
    EXPECT_EQ(r.out.find("time stamp"), std::string::npos) << r.out;
}

TEST_F(ToolTest, InfoJsonPrintsOneDocumentPerFile) {
    const std::string stamped =
        Put("m.onx", ModelBytes("ONXRT", kStampedText, Body(10), kStamp1970));
    const std::string torch = Put("m.pt", ModelBytes("TORCH", kTorchText, Body(20)));
    const Result r = Tool({"info", "--json", stamped, torch});
    ASSERT_EQ(r.status, kExitOk) << r.err;

    // Two lines must be readable and a third must not be, which proves one document per file with
    // no line break inside a document.
    std::istringstream lines(r.out);
    std::string first;
    std::string second;
    std::string rest;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, rest)) << rest;

    const rapidjson::Document a = ParseJson(first);
    EXPECT_EQ(Member(a, "file").GetString(), stamped);
    EXPECT_STREQ(Member(a, "type").GetString(), "ONXRT");
    EXPECT_EQ(Member(a, "file_size").GetInt64(), 4106);
    EXPECT_EQ(Member(a, "body_size").GetInt64(), 10);
    // The stamp comes out twice, as the raw number and as text. The stamp chosen for this file is
    // the 1970 constant, so the expected time is easy to check by eye.
    EXPECT_EQ(Member(a, "timestamp").GetInt64(), kStamp1970);
    EXPECT_STREQ(Member(a, "time").GetString(), "1970-01-01T00:00:00.0000000Z");
    const rapidjson::Value& params = Member(a, "params");
    EXPECT_EQ(Member(params, "width").GetInt(), 224);
    EXPECT_EQ(Member(params, "label_num").GetInt(), 3);
    EXPECT_DOUBLE_EQ(Member(params, "mean_values")[1].GetDouble(), 1.5);
    EXPECT_EQ(Strings(Member(params, "output_name")),
              std::vector<std::string>{"prob"});
    EXPECT_EQ(Strings(Member(a, "labels")),
              (std::vector<std::string>{"cat", "dog", "bird"}));

    const rapidjson::Document b = ParseJson(second);
    EXPECT_STREQ(Member(b, "type").GetString(), "TORCH");
    // Absence is tested with HasMember(), since Member() would report a failure for a key that is
    // not there.
    EXPECT_FALSE(b.HasMember("timestamp"));
    // params is what an application gets: the mapped subset.
    const rapidjson::Value& view = Member(b, "params");
    // For a TORCH file the two objects disagree on purpose: params has batch_size 1 and takes its
    // width from infer_width (320), while train_params keeps the stored 16 and 640.
    EXPECT_EQ(Member(view, "batch_size").GetInt(), 1);
    EXPECT_EQ(Member(view, "width").GetInt(), 320);
    EXPECT_EQ(Member(view, "height").GetInt(), 256);
    EXPECT_EQ(Member(view, "label_num").GetInt(), 3);
    const rapidjson::Value& train = Member(b, "train_params");
    EXPECT_EQ(Member(train, "batch_size").GetInt(), 16);
    EXPECT_EQ(Member(train, "width").GetInt(), 640);
    EXPECT_TRUE(Member(train, "flip").GetBool());
    EXPECT_STREQ(Member(train, "data_file_root").GetString(), "D:\\train");
    EXPECT_EQ(Strings(Member(b, "labels")),
              (std::vector<std::string>{"a", "b", "c"}));
}

// Labels are bytes in any encoding; the document must parse as UTF-8 all
// the same, and UTF-8 labels stay as they are.
TEST_F(ToolTest, InfoJsonStaysUtf8WhateverTheLabelBytes) {
    // The first label uses JSON escapes for its accented letters; the second is made of the raw
    // bytes B9 B7, which are not valid UTF-8. The bytes stand in an ordinary literal because a raw
    // string would not interpret \x.
    const std::string text =
        R"({"channel":3,"Label":["\u00e9t\u00e9",")" "\xB9\xB7" R"("]})";
    const std::string path = Put("gbk.onx", ModelBytes("ONXRT", text, Body(10)));
    const Result r = Tool({"info", "--json", path});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    rapidjson::Document doc;
    // rapidjson checks the encoding only when asked to by this flag. Without it, stray bytes in
    // the output could pass unnoticed.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(r.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << r.out;
    // Valid UTF-8 is passed on, while the bytes of an invalid label are each turned into the
    // character of the same number: B9 becomes U+00B9, written as C2 B9.
    EXPECT_EQ(Strings(Member(doc, "labels")),
              (std::vector<std::string>{"\xC3\xA9t\xC3\xA9",
                                        "\xC2\xB9\xC2\xB7"}));
}

TEST_F(ToolTest, InfoReportsEachBadFileAndGoesOn) {
    const std::string good = Put("good.onx", ModelBytes("ONXRT", kStampedText, Body()));
    // The magic is case-sensitive: "onxrt" in small letters does not make a model file, even with
    // enough bytes after it.
    const std::string foreign = Put("foreign.bin", "onxrt" + Body(5000));
    const std::string missing = PathOf("missing.onx");
    const Result r = Tool({"info", "--json", missing, good, foreign});
    // One bad file is enough for a failing exit status, but the good file between the two bad ones
    // must still be printed to stdout.
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_EQ(ParseJson(r.out.substr(0, r.out.find('\n'))).HasMember("params"),
              true);
    std::istringstream lines(r.err);
    std::string line;
    std::vector<std::string> reports;
    while (std::getline(lines, line)) reports.push_back(line);
    // Checked with ASSERT because the two reports are indexed next. They must come in the order of
    // the arguments, each naming its own file.
    ASSERT_EQ(reports.size(), 2u) << r.err;
    EXPECT_EQ(reports[0].rfind("tervix-model info: " + missing + ": cannot open", 0), 0u)
        << reports[0];
    EXPECT_EQ(reports[1].rfind("tervix-model info: " + foreign + ": not a model file", 0),
              0u)
        << reports[1];
}

TEST_F(ToolTest, InfoOfAFileWithoutAWholeHeaderShowsTheFallbacks) {
    // Seven bytes in all, far short of the 4096 of a header. info treats this as a file it can
    // describe and not as an error: the body size is 0 rather than negative, the stamp is left out
    // and the defaults fill the parameters.
    const std::string path = Put("short.caffe", std::string("CAFFE") + "{}");
    const Result r = Tool({"info", "--json", path});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    const rapidjson::Document doc = ParseJson(r.out);
    EXPECT_FALSE(Member(doc, "header_complete").GetBool());
    EXPECT_FALSE(doc.HasMember("timestamp"));
    EXPECT_EQ(Member(doc, "body_size").GetInt64(), 0);
    EXPECT_EQ(Strings(Member(Member(doc, "params"), "input_name")),
              std::vector<std::string>{"data"});
}

TEST(ToolTimeTest, FileTimesReadAsUtc) {
    struct Case {
        int64_t filetime;
        const char* iso;
    };
    // -1 lies one tick before 1601, so the conversion has to round down and not towards zero. 2000
    // is a leap year and 2100 is not: one second after the 2100 case it is already 1 March. The
    // two ends of the range need five-digit and negative years.
    const Case cases[] = {
        {0, "1601-01-01T00:00:00.0000000Z"},
        {-1, "1600-12-31T23:59:59.9999999Z"},
        {kStamp1970, "1970-01-01T00:00:00.0000000Z"},
        {kOldStamp, "2024-02-29T12:34:56.1234567Z"},
        {kStamp1970 + 951782400LL * 10000000, "2000-02-29T00:00:00.0000000Z"},
        {kStamp1970 + 4107542399LL * 10000000, "2100-02-28T23:59:59.0000000Z"},
        // The ends of the 64-bit range.
        {INT64_MAX, "30828-09-14T02:48:05.4775807Z"},
        {INT64_MIN, "-27627-04-19T21:11:54.5224192Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeToIso8601(c.filetime), c.iso) << c.filetime;
    }
}

// ---- set ----------------------------------------------------------------

TEST_F(ToolTest, SetChangesTheFieldsAndRenewsTheStampForANewSize) {
    const std::string body = Body(3000);
    const std::string path = Put("m.onx", ModelBytes("ONXRT", kStampedText, body));
    // The clock is read on both sides of the command, so the renewed stamp can be checked against
    // a range without knowing the exact moment of writing.
    const int64_t before = NowAsFileTime();
    const Result r = Tool({"set", path, "width=320", "height=240",
                          "mean_values=1,2,3", "input_name=in0,in1"});
    const int64_t after = NowAsFileTime();
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.out.find("width 224 -> 320"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("height 224 -> 240"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("time stamp renewed"), std::string::npos) << r.out;

    const InferParam p = LibraryView(path);
    // Width and height were assigned; channel, scale_values and output_name were not and have to
    // keep their stored values. input_count was not assigned either, but follows from the two
    // names given for input_name.
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_EQ(p.channel, 3);
    EXPECT_EQ(p.mean_values[0], 1.0f);
    EXPECT_EQ(p.mean_values[2], 3.0f);
    EXPECT_EQ(p.scale_values[1], 128.0f);
    EXPECT_EQ(p.input_count, 2);
    EXPECT_STREQ(p.input_name[1], "in1");
    EXPECT_STREQ(p.output_name[0], "prob");

    const std::string bytes = Contents(path);
    EXPECT_EQ(bytes.substr(4096), body);
    // The range is widened by 16 ticks, 1.6 microseconds, at each end.
    EXPECT_GE(StampOf(bytes), before - 16);
    EXPECT_LE(StampOf(bytes), after + 16);
    // LibraryView() returns no label names, so these are looked up in the stored text itself.
    EXPECT_NE(TextOf(bytes, false).find(R"("Label":["cat","dog","bird"])"),
              std::string::npos);
}

TEST_F(ToolTest, SetKeepsTheStampWhenTheSizeStays) {
    // Neither input_scale nor output_name changes the network's input size, so the old stamp has
    // to stay. The counterpart with a new width and height is the test before this one.
    const std::string path = Put("m.onx", ModelBytes("NVTRT", kStampedText, Body()));
    const Result r = Tool({"set", path, "input_scale=0.25", "output_name=out"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out.find("time stamp"), std::string::npos) << r.out;
    // kOldStamp lies in the past, so a renewed stamp could not be equal to it by chance.
    EXPECT_EQ(StampOf(Contents(path)), kOldStamp);
    const InferParam p = LibraryView(path);
    EXPECT_EQ(p.input_scale, 0.25);
    EXPECT_STREQ(p.output_name[0], "out");
}

TEST_F(ToolTest, SetLeavesTheFileUnchangedWhenTheLibraryRefuses) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string assignment;
        const char* reason;
    };
    // The crowded file starts with 23 + 3900 + 3 = 3926 bytes of text, which fits into 4083. Three
    // names of 63 bytes add 189 or more and take it past the limit, although each name alone has a
    // permitted length.
    const Case cases[] = {
        {"channel.onx", ModelBytes("ONXRT", kStampedText, Body()), "channel=1",
         "changed channel (stored 3, asked 1)"},
        {"labels.caffe", ModelBytes("CAFFE", kStampedText, Body()), "label_num=5",
         "changed label_num (stored 3, asked 5)"},
        {"headeronly.onx", ModelBytes("ONXRT", kStampedText, ""), "width=10",
         "no body"},
        {"crowded.onx",
         ModelBytes("ONXRT", std::string(R"({"channel":3,"Label":[")") +
                                 std::string(3900, 'x') + R"("]})",
                    Body()),
         "output_name=" + std::string(63, 'o') + "," + std::string(63, 'p') +
             "," + std::string(63, 'q'),
         "more than the 4083 that fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put(c.name, c.bytes);
        const Result r = Tool({"set", path, c.assignment});
        EXPECT_EQ(r.status, kExitFailed);
        // Nothing may be announced on stdout for a change that was not made, and the bytes, stamp
        // included, must be those of before.
        EXPECT_EQ(r.out, "");
        ExpectReport(r, "set", path);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(Contents(path), c.bytes);
    }
}

TEST_F(ToolTest, SetExplainsAFileThatCannotBeWritten) {
    const std::string bytes = ModelBytes("ONXRT", kStampedText, Body());
    const std::string path = Put("locked.onx", bytes);
    // The command has to run inside the callback, while the file cannot be written. Its checks are
    // folded into the returned bool, which the EXPECT_TRUE around the call then tests.
    EXPECT_TRUE(test::RunWhileUnwritable(path, [&] {
        const Result r = Tool({"set", path, "width=100"});
        return r.status == kExitFailed &&
               r.err.find("cannot open it for writing") != std::string::npos &&
               r.err.find(path) != std::string::npos;
    }));
    EXPECT_EQ(Contents(path), bytes);
}

TEST_F(ToolTest, SetRefusesAWrongCommandLineWithoutTouchingTheFile) {
    const std::string bytes = ModelBytes("ONXRT", kStampedText, Body());
    const std::string path = Put("m.onx", bytes);
    // One byte more than the 63 that a name may have.
    const std::string long_name(64, 'n');
    // The cases cover a missing value or key, a misspelt key, and numbers that are malformed or
    // out of range: 2147483648 is one above the largest int32_t and 1e999 overflows a double.
    // mean_values needs exactly three numbers, and four input names are too many.
    for (const std::string& arg :
         {std::string("width"), std::string("=3"), std::string("widht=1"),
          std::string("width=abc"), std::string("width=1.5"),
          std::string("width=+5"), std::string("width=2147483648"),
          std::string("input_scale=nan"), std::string("input_scale=1e999"),
          std::string("mean_values=1,2"), std::string("mean_values=1,2,x"),
          std::string("input_name="), std::string("input_name=a,b,c,d"),
          "output_name=" + long_name}) {
        SCOPED_TRACE(arg);
        const Result r = Tool({"set", path, arg});
        // These are mistakes in the command line and exit with the usage status, unlike the
        // refusals in the test above, which depend on what the file holds and exit with
        // kExitFailed.
        EXPECT_EQ(r.status, kExitUsage);
        EXPECT_EQ(r.err.rfind("tervix-model set: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_EQ(Contents(path), bytes);
    }
    EXPECT_EQ(Tool({"set", path}).status, kExitUsage);
    EXPECT_EQ(Tool({"set"}).status, kExitUsage);
    // A usage error wins over a missing file: nothing is opened.
    EXPECT_EQ(Tool({"set", PathOf("missing"), "width=abc"}).status, kExitUsage);
    // With a well-formed assignment the same missing file is an ordinary failure, which shows that
    // the line before really stopped at the command line.
    EXPECT_EQ(Tool({"set", PathOf("missing"), "width=1"}).status, kExitFailed);
}

TEST_F(ToolTest, SetOnATorchFileStoresOnlyTheMappedFields) {
    const std::string body = Body();
    const std::string path = Put("m.pt", ModelBytes("TORCH", kTorchText, body));
    // width and height are the names an application sees. In a TORCH file they are stored as
    // infer_width and infer_height, and the message names both so that the change can be found in
    // the text.
    const Result r = Tool({"set", path, "width=160", "height=120",
                          "batch_size=4", "image_scale=0.5"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.out.find("width (stored as infer_width) 320 -> 160"),
              std::string::npos)
        << r.out;

    const std::string bytes = Contents(path);
    EXPECT_EQ(bytes.substr(4096), body);
    TrainParam train{};
    LabelList labels;
    // The text is parsed as training parameters, because LibraryView() would show only the mapped
    // subset and miss a change to the training size.
    TrainParamFromJson(TextOf(bytes, true), train, labels);
    EXPECT_EQ(train.infer_width, 160);
    EXPECT_EQ(train.infer_height, 120);
    EXPECT_EQ(train.batch_size, 4);
    EXPECT_EQ(train.image_scale, 0.5f);
    EXPECT_EQ(train.width, 640);  // the training geometry stays
    EXPECT_EQ(train.height, 512);
    EXPECT_EQ(train.input_scale, 0.5f);
    EXPECT_STREQ(train.data_file_root, "D:\\train");
    EXPECT_EQ(labels, (LabelList{"a", "b", "c"}));

    // Each unmapped field is paired with a valid width=10. The whole command must be refused: if
    // the width were applied first, the bytes would differ from those saved above.
    for (const char* unmapped : {"channel=3", "input_scale=1", "label_num=3"}) {
        SCOPED_TRACE(unmapped);
        const Result refused = Tool({"set", path, "width=10", unmapped});
        EXPECT_EQ(refused.status, kExitFailed);
        ExpectReport(refused, "set", path);
        EXPECT_NE(refused.err.find("does not store"), std::string::npos);
        EXPECT_EQ(Contents(path), bytes);
    }
}

// ---- labels -------------------------------------------------------------

TEST_F(ToolTest, LabelsPrintsTheNamesInOrder) {
    const std::string path = Put("m.onx", ModelBytes("ONXRT", kStampedText, Body()));
    const Result r = Tool({"labels", path});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // Only the names are printed, one per line and without the numbers that info adds, so the
    // output can be used as a plain list.
    EXPECT_EQ(r.out, "cat\ndog\nbird\n");
    const std::string torch = Put("m.pt", ModelBytes("TORCH", kTorchText, Body()));
    EXPECT_EQ(Tool({"labels", torch}).out, "a\nb\nc\n");
}

TEST_F(ToolTest, LabelsSetRenamesAndKeepsEverythingElse) {
    const std::string body = Body(2048);
    const std::string path = Put("m.onx", ModelBytes("ONXRT", kStampedText, body));
    const InferParam before = LibraryView(path);
    // After --set everything counts as a name, even "--help". The quotation marks in the last name
    // must be escaped in the stored JSON and come back unchanged.
    const Result r = Tool({"labels", path, "--set", "Katze", "--help", "Vogel \"x\""});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(Tool({"labels", path}).out, "Katze\n--help\nVogel \"x\"\n");

    const std::string bytes = Contents(path);
    EXPECT_EQ(bytes.substr(4096), body);
    // Renaming does not alter the input size, so the stamp stays as it was.
    EXPECT_EQ(StampOf(bytes), kOldStamp);
    const InferParam after = LibraryView(path);
    // Compares the two records as raw bytes, so a change in any parameter is caught. They can be
    // equal despite the new names because the record does not carry the label texts.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    const std::string torch_body = Body(10);
    const std::string torch = Put("m.pt", ModelBytes("TORCH", kTorchText, torch_body));
    ASSERT_EQ(Tool({"labels", torch, "--set", "x", "y", "z"}).status, kExitOk);
    const std::string torch_bytes = Contents(torch);
    TrainParam train{};
    LabelList labels;
    TrainParamFromJson(TextOf(torch_bytes, true), train, labels);
    EXPECT_EQ(labels, (LabelList{"x", "y", "z"}));
    // batch_size, width and save_model_path are training values that a rewrite based on the
    // application's view would lose.
    EXPECT_EQ(train.batch_size, 16);
    EXPECT_EQ(train.width, 640);
    EXPECT_STREQ(train.save_model_path, "D:\\out");
    EXPECT_EQ(torch_bytes.substr(4096), torch_body);
}

TEST_F(ToolTest, LabelsSetRefusesAnotherCount) {
    const std::string bytes = ModelBytes("ONXRT", kStampedText, Body());
    const std::string path = Put("m.onx", bytes);
    // No names at all, one too few and one too many. An empty list after --set is a wrong count
    // for this file, not a usage error, because the right number is known only once the file has
    // been read.
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{}, std::vector<std::string>{"a", "b"},
          std::vector<std::string>{"a", "b", "c", "d"}}) {
        std::vector<std::string> args{"labels", path, "--set"};
        args.insert(args.end(), names.begin(), names.end());
        const Result r = Tool(args);
        EXPECT_EQ(r.status, kExitFailed);
        ExpectReport(r, "labels", path);
        EXPECT_NE(r.err.find("it has 3 labels"), std::string::npos) << r.err;
        EXPECT_EQ(Contents(path), bytes);
    }
}

TEST_F(ToolTest, LabelsSetRefusesNamesThatDoNotFitTheHeader) {
    const std::string bytes = ModelBytes("ONXRT", kStampedText, Body());
    const std::string path = Put("m.onx", bytes);
    // Three names of 1400 bytes make 4200, more than the 4083 bytes between offset 13 and the end
    // of the header. The count is right, so only the length can be the reason for the refusal.
    const std::string big(1400, 'x');
    const Result r = Tool({"labels", path, "--set", big, big, big});
    EXPECT_EQ(r.status, kExitFailed);
    ExpectReport(r, "labels", path);
    EXPECT_NE(r.err.find("4083"), std::string::npos) << r.err;
    EXPECT_EQ(Contents(path), bytes);
}

// ---- pack and unpack ----------------------------------------------------

TEST_F(ToolTest, PackInfoUnpackGivesTheBodyBack) {
    // Hand-written: pretty-printed, reordered, with a label_num that the
    // stored form recomputes.
    const std::string params = Put("params.json", R"({
        "Label": ["cat", "dog"],
        "label_num": 2,
        "width": 224, "height": 224,
        "channel": 3,
        "batch_size": 1
    })");
    // The stored form has a fixed order and no blanks, whatever the input looked like. Members
    // that were not given are filled in by the completion: mean 0, scale 255, and one input "data"
    // and one output "softmax".
    const std::string canonical =
        R"({"batch_size":1,"use_model_type":0,"channel":3,"height":224,)"
        R"("width":224,"input_scale":1.0,"model_type":0,"label_num":2,)"
        R"("Label":["cat","dog"],"mean_values":[0.0,0.0,0.0],)"
        R"("scale_values":[255.0,255.0,255.0],"input_count":1,)"
        R"("input_name":["data"],"output_count":1,"output_name":["softmax"],)"
        R"("image_scale":1.0})";
    const std::string body = Put("body.bin", Body(70000));

    for (const char* type : {"CAFFE", "NVTRT", "ONXRT"}) {
        SCOPED_TRACE(type);
        const std::string out = PathOf(std::string("m.") + type);
        const int64_t before = NowAsFileTime();
        const Result packed = Tool({"pack", "--type", type, "--params", params, body, out});
        const int64_t after = NowAsFileTime();
        ASSERT_EQ(packed.status, kExitOk) << packed.err;
        // The completion does fill in defaults here, but it replaces nothing that was given, so
        // there is nothing to warn about.
        EXPECT_EQ(packed.err, "");

        const std::string bytes = Contents(out);
        ASSERT_EQ(bytes.size(), 4096u + 70000u);
        EXPECT_EQ(bytes.substr(0, 5), type);
        EXPECT_GE(StampOf(bytes), before - 16);
        EXPECT_LE(StampOf(bytes), after + 16);
        EXPECT_EQ(TextOf(bytes, false), canonical);
        // Everything from the end of the text to 4096 must be zero: the reader finds the end of
        // the text by the first zero byte, and leftovers behind it would make equal files differ.
        EXPECT_EQ(bytes.substr(13 + canonical.size(), 4096 - 13 - canonical.size()),
                  std::string(4096 - 13 - canonical.size(), '\0'));

        const Result info = Tool({"info", "--json", out});
        ASSERT_EQ(info.status, kExitOk) << info.err;
        const rapidjson::Document doc = ParseJson(info.out);
        EXPECT_EQ(Member(doc, "body_size").GetInt64(), 70000);
        EXPECT_STREQ(Member(doc, "type").GetString(), type);
        EXPECT_EQ(Member(Member(doc, "params"), "label_num").GetInt(), 2);

        const std::string unpacked = PathOf(std::string("body.") + type);
        ASSERT_EQ(Tool({"unpack", out, unpacked}).status, kExitOk);
        // Both files are read back in full, so a body that was cut short, translated or shifted by
        // the header would show.
        EXPECT_EQ(Contents(unpacked), Contents(body));
    }
}

TEST_F(ToolTest, PackMakesTorchFilesInTheirLayout) {
    // The trailing newline checks that white space after the JSON object is accepted, as a text
    // editor would leave it.
    const std::string params = Put("train.json", std::string(kTorchText) + "\n");
    const std::string body = Put("body.pt", Body(5));
    const std::string out = PathOf("m.pt");
    ASSERT_EQ(Tool({"pack", "--params", params, "--type", "TORCH", body, out}).status,
              kExitOk);
    const std::string bytes = Contents(out);
    EXPECT_EQ(bytes.substr(0, 5), "TORCH");
    const std::string text = TextOf(bytes, true);
    // "blur" is not in the given text, so the stored form writes members that were left out with
    // their default as well, in its own order.
    EXPECT_EQ(text.rfind(R"({"flip":true,"blur":false,)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("Label":["a","b","c"])"), std::string::npos) << text;
    EXPECT_EQ(bytes.substr(4096), Body(5));
    const InferParam view = LibraryView(out);
    // 320 is infer_width: the library must map the packed file just as it maps one made by hand.
    EXPECT_EQ(view.width, 320);
    EXPECT_EQ(view.label_num, 3);
}

TEST_F(ToolTest, PackMakesACaffeBodyFromItsTwoFiles) {
    const std::string params = Put("p.json", R"({"channel": 3})");
    const std::string prototxt_text = "name: \"net\"\ninput: \"data\"\n";
    const std::string prototxt = Put("net.prototxt", prototxt_text);
    const std::string weights = Put("net.caffemodel", Body(300));
    const std::string out = PathOf("m.caffe");
    const Result r = Tool({"pack", "--type", "CAFFE", "--params", params,
                          "--prototxt", prototxt, weights, out});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    const std::string bytes = Contents(out);
    EXPECT_EQ(bytes.substr(0, 5), "CAFFE");
    // Little-endian length, the text, the caffemodel.
    const std::string body = bytes.substr(4096);
    ASSERT_EQ(body.size(), 4 + prototxt_text.size() + 300);
    const auto n = static_cast<uint32_t>(prototxt_text.size());
    // The prototxt is 26 bytes long, so the prefix is 1A 00 00 00. Writing the two upper bytes as
    // zero is enough for any text below 65536 bytes.
    EXPECT_EQ(body.substr(0, 4),
              std::string({static_cast<char>(n & 0xff), static_cast<char>(n >> 8),
                           '\0', '\0'}));
    EXPECT_EQ(body.substr(4, n), prototxt_text);
    EXPECT_EQ(body.substr(4 + n), Body(300));

    // Only CAFFE files take a prototxt, and an empty one is no network.
    EXPECT_EQ(Tool({"pack", "--type", "ONXRT", "--params", params, "--prototxt",
                   prototxt, weights, PathOf("o1")})
                  .status,
              kExitUsage);
    const std::string empty = Put("empty.prototxt", "");
    const Result refused = Tool({"pack", "--type", "CAFFE", "--params", params,
                                "--prototxt", empty, weights, PathOf("o2")});
    EXPECT_EQ(refused.status, kExitFailed);
    ExpectReport(refused, "pack", empty);
    // A refused pack must not leave an output behind, not even a partial one.
    EXPECT_FALSE(fs::exists(PathOf("o2")));
}

TEST_F(ToolTest, PackWarnsAboutWhatTheStoredFormChanges) {
    // Three kinds of input in one object: a number given as a string, which the stored form turns
    // into 0, a key that is unknown, and a channel that is taken as it stands.
    const std::string params = Put("p.json",
        R"({"width": "64", "colour": "red", "channel": 1, "Label": []})");
    const std::string body = Put("b", "x");
    const Result r = Tool({"pack", "--type", "ONXRT", "--params", params, body,
                          PathOf("m")});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.err.find(R"("width" is stored as 0)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(R"("colour" is no ONXRT parameter)"), std::string::npos)
        << r.err;
    // A value stored as given must not be mentioned, or the real warnings would drown among
    // messages about correct members.
    EXPECT_EQ(r.err.find("channel"), std::string::npos) << r.err;
}

// A number whose exponent lies past the reader's count, in a params file
// and in a header made by hand: read as 0 on every road, as the library
// reads it.
TEST_F(ToolTest, ExponentPastTheReadersCountReadsAsZero) {
    // The exponent alone still fits an int. Taking the 18 decimals into account lowers it to
    // -2147483638 - 18 = -2147483656, below the smallest int, -2147483648.
    const char text[] =
        R"({"channel":3,"width":8,"height":8,"Label":["a"],)"
        R"("input_scale":1.100000001490116120e-2147483638})";
    const std::string body = Put("b", Body(10));
    const Result packed = Tool({"pack", "--type", "ONXRT", "--params",
                                Put("p.json", text), body, PathOf("m")});
    ASSERT_EQ(packed.status, kExitOk) << packed.err;
    // Reading the value as 0 is not treated as a change to the parameters, so pack stays silent.
    EXPECT_EQ(packed.err, "");
    EXPECT_EQ(LibraryView(PathOf("m")).input_scale, 0.0);

    const std::string by_hand = Put("h.onx", ModelBytes("ONXRT", text, Body()));
    const Result info = Tool({"info", "--json", by_hand});
    ASSERT_EQ(info.status, kExitOk) << info.err;
    const rapidjson::Document doc = ParseJson(info.out);
    // The text has to count as valid JSON: if the number were rejected, the fallbacks would
    // replace the whole text, and the channel of 3 checked below guards the values beside it.
    EXPECT_TRUE(Member(doc, "param_text_valid").IsTrue());
    EXPECT_EQ(Member(Member(doc, "params"), "input_scale").GetDouble(), 0.0);
    EXPECT_EQ(Member(Member(doc, "params"), "channel").GetInt(), 3);
}

TEST_F(ToolTest, PackRefusesWhatCannotMakeAModelFile) {
    const std::string params = Put("p.json", R"({"channel": 3})");
    const std::string body = Put("body", Body(10));
    const std::string empty = Put("empty", "");
    const std::string existing = Put("existing", "keep me");
    const std::string not_json = Put("bad.json", R"({"channel": 3,})");
    const std::string array = Put("array.json", "[1, 2]");
    // The raw text is 4012 bytes long and would fit. It is the stored form, with the other
    // parameters added, that exceeds 4083, so the check has to be made on what is written and not
    // on the file given.
    std::string many_labels = R"({"Label": [)";
    for (int i = 0; i < 500; ++i) many_labels += std::string(i ? "," : "") + "\"label\"";
    const std::string too_long = Put("long.json", many_labels + "]}");

    // "blamed" is the file that the report has to name: with several paths on the command line the
    // user must learn which one is at fault.
    struct Case {
        const char* name;
        std::string params;
        std::string body;
        std::string out;
        std::string blamed;
        const char* reason;
    };
    const Case cases[] = {
        {"empty body", params, empty, PathOf("o1"), empty, "empty"},
        {"existing out", params, body, existing, existing, "--force"},
        {"not json", not_json, body, PathOf("o2"), not_json, "not valid JSON"},
        {"not an object", array, body, PathOf("o3"), array, "not a JSON object"},
        {"too long", too_long, body, PathOf("o4"), too_long, "4083"},
        {"missing params", PathOf("none.json"), body, PathOf("o5"),
         PathOf("none.json"), "cannot open"},
        {"a folder as body", params, dir_.path().string(), PathOf("o6"),
         dir_.path().string(), "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output must exist afterwards exactly if it did before, which covers both the fresh
        // paths and the file that was there already.
        const bool existed = fs::exists(c.out);
        const Result r = Tool({"pack", "--type", "ONXRT", "--params", c.params,
                              c.body, c.out});
        EXPECT_EQ(r.status, kExitFailed);
        ExpectReport(r, "pack", c.blamed);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(c.out), existed);
    }
    EXPECT_EQ(Contents(existing), "keep me");
    // The same output that was refused above is accepted with --force, here given between the
    // options and the two paths.
    ASSERT_EQ(Tool({"pack", "--type", "ONXRT", "--params", params, "--force", body,
                   existing})
                  .status,
              kExitOk);
    EXPECT_EQ(Contents(existing).substr(0, 5), "ONXRT");
}

TEST_F(ToolTest, UnpackRefusesWhatHoldsNoBody) {
    const std::string foreign = Put("foreign", "HELLO" + Body(5000));
    // Exactly 4096 bytes: a complete header with nothing behind it, which unpack refuses instead
    // of writing an empty file.
    const std::string header_only = Put("header.onx", ModelBytes("ONXRT", "{}", ""));
    const std::string model = Put("m.onx", ModelBytes("ONXRT", "{}", "body"));
    const std::string existing = Put("existing", "keep me");
    EXPECT_EQ(Tool({"unpack", foreign, PathOf("o1")}).status, kExitFailed);
    const Result no_body = Tool({"unpack", header_only, PathOf("o2")});
    EXPECT_EQ(no_body.status, kExitFailed);
    ExpectReport(no_body, "unpack", header_only);
    EXPECT_NE(no_body.err.find("no body"), std::string::npos);
    EXPECT_EQ(Tool({"unpack", model, existing}).status, kExitFailed);
    // Without --force the existing file keeps its content; the forced run below replaces it with
    // the body alone, without any header.
    EXPECT_EQ(Contents(existing), "keep me");
    EXPECT_FALSE(fs::exists(PathOf("o1")));
    EXPECT_FALSE(fs::exists(PathOf("o2")));
    ASSERT_EQ(Tool({"unpack", "--force", model, existing}).status, kExitOk);
    EXPECT_EQ(Contents(existing), "body");

    // Not even --force lets the body replace the model it comes from.
    const std::string before = Contents(model);
    const Result itself = Tool({"unpack", "--force", model, model});
    EXPECT_EQ(itself.status, kExitFailed);
    ExpectReport(itself, "unpack", model);
    // Writing the body over its own source would destroy the header and its parameters, so the
    // model has to be unchanged byte for byte.
    EXPECT_EQ(Contents(model), before);
}

// ---- the command line ---------------------------------------------------

TEST(ToolCommandLineTest, UsageErrorsExitWithTwo) {
    // The paths in these lists are made-up names and need not exist: a wrong command line is
    // reported before any file is opened. They cover missing commands and paths, surplus paths,
    // unknown commands, options and types, required options left out, and an option without its
    // value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"info"},
        {"info", "--yaml", "m"},
        {"labels"},
        {"labels", "a", "b"},
        {"pack", "--params", "p.json", "body", "out"},
        {"pack", "--type", "PYTORCH", "--params", "p.json", "body", "out"},
        {"pack", "--type", "ONXRT", "body", "out"},
        {"pack", "--type", "ONXRT", "--params", "p.json", "body"},
        {"pack", "--type", "ONXRT", "--params"},
        {"pack", "--type", "ONXRT", "--params", "p", "--quick", "b", "o"},
        {"unpack", "model"},
        {"unpack", "a", "b", "c"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        // Shows the arguments in the message of a failing case, which would otherwise not tell the
        // lists apart.
        SCOPED_TRACE(joined);
        const Result r = Tool(args);
        EXPECT_EQ(r.status, kExitUsage);
        EXPECT_EQ(r.out, "");
        // Only the program's name is required at the start, because an empty or unknown command
        // gives no command name to put after it.
        EXPECT_EQ(r.err.rfind("tervix-model", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// The tool, the header and the library's file names share one version.
TEST(ToolCommandLineTest, VersionIsTheHeadersVersion) {
    const std::string numbers = std::to_string(TERVIX_VERSION_MAJOR) + "." +
                                std::to_string(TERVIX_VERSION_MINOR) + "." +
                                std::to_string(TERVIX_VERSION_PATCH);
    // TERVIX_VERSION is defined apart from the three numbers, so this catches a release in which
    // only one of them was raised.
    EXPECT_EQ(numbers, TERVIX_VERSION);
    const Result r = Tool({"--version"});
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_EQ(r.out, "tervix-model " + numbers + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(Tool({"--help"}).out.find("--version"), std::string::npos);
}

TEST(ToolCommandLineTest, EveryCommandHasHelp) {
    const Result top = Tool({"--help"});
    EXPECT_EQ(top.status, kExitOk);
    for (const char* command : {"info", "set", "labels", "pack", "unpack"}) {
        SCOPED_TRACE(command);
        // The blanks around the name match its place in the command list, so a mention of the word
        // elsewhere in the help text is less likely to satisfy the check.
        EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos);
        // --help must win over the check for missing paths: without it, "info" or "unpack" alone
        // would be a usage error. The text goes to stdout and stderr stays empty.
        const Result r = Tool({command, "--help"});
        EXPECT_EQ(r.status, kExitOk);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(std::string("Usage: tervix-model ") + command, 0), 0u)
            << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    }
}

}  // namespace
}  // namespace tervix::tool
