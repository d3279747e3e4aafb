// Members of a header text that the records do not hold survive a
// parameter write, on both layouts, as the bytes they were stored with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modelfile/model_file_header.h"
#include "params/json_members.h"
#include "support/temp_dir.h"
#include "tervix.h"

namespace tervix {
namespace {

// The writer's text for the record that kStoredCatDog gives.
const std::string kCatDog16 =
    R"({"batch_size":1,"use_model_type":0,"channel":3,"height":224,"width":224,)"
    R"("input_scale":1.0,"model_type":0,"label_num":2,"Label":["cat","dog"],)"
    R"("mean_values":[0.0,0.0,0.0],"scale_values":[255.0,255.0,255.0],)"
    R"("input_count":1,"input_name":["data"],"output_count":1,)"
    R"("output_name":["softmax"],"image_scale":1.0})";

std::string Stamped(const std::string& magic, const std::string& text) {
    std::string block = magic + std::string(8, '\x11') + text;
    block.resize(kHeaderSize, '\0');
    return block;
}

std::string Torch(const std::string& text) {
    std::string block = "TORCH" + text;
    block.resize(kHeaderSize, '\0');
    return block;
}

// The text area of a file's header, up to its first zero byte.
std::string TextOf(const std::string& file, size_t offset) {
    const std::string area = file.substr(offset, kHeaderSize - offset);
    return area.substr(0, area.find('\0'));
}

class HeaderMembers : public test_support::FileTest {
protected:
    HeaderMembers() : FileTest("tervix-members") {}
    const std::string body_ = std::string("the body \0\xff", 11) +
                              std::string(500, 'b');
};

TEST_F(HeaderMembers, OtherMembersFollowTheRecordsOwnInStoredOrder) {
    // Kept: any JSON value, nested or odd in form, and members between the
    // record's own; the record's members come from the record.
    struct Row {
        const char* what;
        std::string stored;  // the stored text
        std::string kept;    // what follows the record's 16, as stored
    } const rows[] = {
        {"a string and an object after the record's members",
         R"({"width":224,"height":224,"channel":3,"batch_size":1,"Label":["cat","dog"],)"
         R"("input_count":1,"input_name":["data"],"output_count":1,"output_name":["softmax"],)"
         R"("scale_values":[255,255,255],)"
         R"("detection_layout":"yolo_v8","anchors":{"s":[10,13, 16,30],"n":null}})",
         R"(,"detection_layout":"yolo_v8","anchors":{"s":[10,13, 16,30],"n":null})"},
        {"members among the record's, numbers in their own form, white space",
         "{ \"x_first\" : 1e2 ,\"width\":224,\"height\":224,\"channel\":3,\n"
         " \"batch_size\":1,\"Label\":[\"cat\",\"dog\"], \"x_flag\":true,\n"
         "\"input_count\":1,\"input_name\":[\"data\"],\"output_count\":1,"
         "\"output_name\":[\"softmax\"],\"scale_values\":[255,255,255],"
         "\"x_deep\":[[[{\"a\":[]}]]],\"x_text\":\"\\u00e9\\n\" }",
         ",\"x_first\" : 1e2,\"x_flag\":true,\"x_deep\":[[[{\"a\":[]}]]],"
         "\"x_text\":\"\\u00e9\\n\""},
        {"a member the record writes, stored twice, and an unknown one twice",
         R"({"width":224,"width":224,"height":224,"channel":3,"batch_size":1,)"
         R"("Label":["cat","dog"],"input_count":1,"input_name":["data"],"output_count":1,)"
         R"("output_name":["softmax"],"scale_values":[255,255,255],"k":1,"k":2})",
         R"(,"k":1,"k":2)"},
    };
    for (const char* magic : {"CAFFE", "NVTRT", "ONXRT"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(magic) + ": " + row.what);
            const std::string path = Put("m", Stamped(magic, row.stored) + body_);
            InferParam param{};
            ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
            ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);
            const std::string file = Contents(path);
            std::string expected = kCatDog16;
            expected.insert(expected.size() - 1, row.kept);
            EXPECT_EQ(TextOf(file, kStampedTextOffset), expected);
            EXPECT_EQ(file.substr(0, 13), Stamped(magic, "").substr(0, 13));
            EXPECT_EQ(file.substr(kHeaderSize), body_);
            // Written again, the text stays as it is.
            ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);
            EXPECT_EQ(Contents(path), file);
        }
    }
}

TEST_F(HeaderMembers, TorchFilesKeepThemBesideTheTrainingParameters) {
    const std::string stored =
        R"({"batch_size":16,"channel":3,"infer_height":256,"infer_width":320,)"
        R"("Label":["a","b"],"engine_threads" : 4,"notes":["x",{"y":0.10}],)"
        R"("model_type":1})";
    const std::string path = Put("t", Torch(stored) + body_);
    // What the same text without the other members is written as.
    const std::string plain_path = Put(
        "p", Torch(R"({"batch_size":16,"channel":3,"infer_height":256,)"
                   R"("infer_width":320,"Label":["a","b"],"model_type":1})") +
                 body_);
    InferParam param{};
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
    param.width = 640;
    ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 1);
    ASSERT_EQ(Tervix_SetInferParamToModelFile(plain_path.c_str(), &param), 1);
    std::string expected = TextOf(Contents(plain_path), kTorchTextOffset);
    ASSERT_EQ(expected.back(), '}');
    expected.insert(expected.size() - 1,
                    R"(,"engine_threads" : 4,"notes":["x",{"y":0.10}])");
    EXPECT_EQ(TextOf(Contents(path), kTorchTextOffset), expected);
    EXPECT_EQ(Contents(path).substr(kHeaderSize), body_);
    InferParam back{};
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &back), 1);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.label_num, 2);
}

// A text whose other members no longer fit its area: refused, and the file
// stays as it was, on both layouts.
TEST_F(HeaderMembers, MembersThatNoLongerFitFailTheWriteUnchanged) {
    for (bool torch : {false, true}) {
        SCOPED_TRACE(torch ? "TORCH" : "ONXRT");
        const size_t area = kHeaderSize - (torch ? kTorchTextOffset
                                                 : kStampedTextOffset);
        // A short stored text of the record's keys, padded by one long
        // member to the area's end; the write adds the record's other keys.
        std::string stored = R"({"channel":3,"pad":")";
        stored += std::string(area - stored.size() - 2, 'p');
        stored += "\"}";
        ASSERT_EQ(stored.size(), area);
        const std::string file =
            (torch ? Torch(stored) : Stamped("ONXRT", stored)) + body_;
        const std::string path = Put("full", file);
        InferParam param{};
        ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &param), 1);
        EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &param), 0);
        EXPECT_EQ(Contents(path), file);
    }
}

// The merge itself: nothing changes when there is nothing to keep.
TEST(KeepOtherMembers, LeavesTheWrittenTextAloneWhenNothingIsKept) {
    struct Row {
        const char* what;
        std::string stored;
        std::string written;
        std::string expected;
    } const rows[] = {
        {"no other members", R"({"a":1,"b":[2]})", R"({"b":3,"a":4})",
         R"({"b":3,"a":4})"},
        {"a stored text that does not parse", R"({"a":1,"z":)", R"({"a":4})",
         R"({"a":4})"},
        {"a stored array", R"([{"z":1}])", R"({"a":4})", R"({"a":4})"},
        {"an empty stored text", "", R"({"a":4})", R"({"a":4})"},
        {"an empty stored object", "{}", R"({"a":4})", R"({"a":4})"},
        {"one kept into an empty written object", R"({"z":[1, 2]})", "{}",
         R"({"z":[1, 2]})"},
        {"a key with an escape, told apart by its decoded bytes",
         R"({"\u0061":1,"a\u0000b":2})", R"({"a":4})", R"({"a":4,"a\u0000b":2})"},
        {"an exponent past any double, kept as written",
         R"({"z":1.5e-2147483640,"a":1})", R"({"a":4})",
         R"({"a":4,"z":1.5e-2147483640})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string written = row.written;
        KeepOtherMembers(row.stored, written);
        EXPECT_EQ(written, row.expected);
    }
}

// Nesting deep enough for the iterative parser: the spans still hold.
TEST(KeepOtherMembers, DeepValuesAreKeptWhole) {
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    std::string written = R"({"a":4})";
    KeepOtherMembers(R"({"a":1,"z":)" + deep + R"(,"y":{"q":[]}})", written);
    EXPECT_EQ(written, R"({"a":4,"z":)" + deep + R"(,"y":{"q":[]}})");
}

}  // namespace
}  // namespace tervix
