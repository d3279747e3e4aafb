// tervix-model and the members the shipped engines read beside the record:
// pack keeps and sets them, set edits them and keeps them through a change
// of the record, info shows them, and unknown values are refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modelfile/model_file_header.h"
#include "params/json.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "tool.h"

namespace tervix::tool {
namespace {

using Result = test_support::ToolResult;
using test_support::Tool;

class ToolMembersTest : public test_support::FileTest {
protected:
    ToolMembersTest() : FileTest("tervix-tool-members") {}

    // The stored text's members, as JSON values in text.
    static std::string StoredMember(const std::string& path, const char* name,
                                    bool torch = false) {
        ModelFileHeader header;
        // The torch flag has to match the type the file was packed with: callers pass true for
        // TORCH and leave it false for ONXRT. A failed read is recorded here but does not stop the
        // function.
        EXPECT_TRUE(ReadModelFileHeader(path.c_str(), header, torch)) << path;
        rapidjson::Document doc;
        doc.Parse(header.param_text.c_str());
        // Both markers begin with "<", which starts no JSON value, so neither can be mistaken for
        // a stored member.
        if (doc.HasParseError() || !doc.IsObject()) return "<no object>";
        const auto it = doc.FindMember(name);
        if (it == doc.MemberEnd()) return "<absent>";
        rapidjson::StringBuffer buffer;
        // Writing the value back as JSON keeps its type visible: a string comes out with its
        // quotes and the number 7 as a bare 7, so a pad value stored as a string would not match.
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        it->value.Accept(writer);
        return buffer.GetString();
    }
};

// Holds nms but no detection_layout, resize or pad_value, so a test can tell a member taken from
// the file from one set by an option.
constexpr const char* kParams =
    R"({"width":64,"height":48,"channel":3,"Label":["a"],"nms":"agnostic"})";

// For both types the first pack combines nms from the file with three options. The second gives
// only --nms, which must replace the file's "agnostic".
TEST_F(ToolMembersTest, PackKeepsTheMembersAndItsOptionsWinOverThem) {
    const std::string params = Put("p.json", kParams);
    const std::string body = Put("b.onnx", "body");
    for (const char* type : {"ONXRT", "TORCH"}) {
        SCOPED_TRACE(type);
        const bool torch = std::string(type) == "TORCH";
        const std::string out = PathOf(std::string("m.") + type);
        const Result r = Tool({"pack", "--type", type, "--params", params,
                               "--detection-layout", "yolo-transposed",
                               "--resize=letterbox", "--pad-value", "0", "--force",
                               body, out});
        ASSERT_EQ(r.status, kExitOk) << r.err;
        EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
        EXPECT_EQ(StoredMember(out, "detection_layout", torch), "\"yolo-transposed\"");
        EXPECT_EQ(StoredMember(out, "nms", torch), "\"agnostic\"");
        EXPECT_EQ(StoredMember(out, "resize", torch), "\"letterbox\"");
        EXPECT_EQ(StoredMember(out, "pad_value", torch), "0");
        // An option over PARAMS.json's value.
        const Result again = Tool({"pack", "--type", type, "--params", params, "--nms",
                                   "per-class", "--force", body, out});
        ASSERT_EQ(again.status, kExitOk) << again.err;
        EXPECT_EQ(StoredMember(out, "nms", torch), "\"per-class\"");
        // The first pack stored this member in the same output file. Its absence now shows that
        // the second pack does not carry it over from the file it replaces.
        EXPECT_EQ(StoredMember(out, "detection_layout", torch), "<absent>");
    }
}

// The same kind of bad value ends with kExitUsage when it comes from an option and with
// kExitFailed when it comes from the parameter file. Either way the message must name the values
// that are allowed.
TEST_F(ToolMembersTest, UnknownValuesAreRefusedWithTheValuesThereAre) {
    const std::string body = Put("b.onnx", "body");
    const std::string out = PathOf("m.onx");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::string good = Put("good.json", kParams);
    const std::string bad_layout = Put("bad.json", R"({"detection_layout":"yolov8"})");
    // 114 lies within 0 to 255, but here it is a string, and that alone must get it refused.
    const std::string bad_pad = Put("pad.json", R"({"pad_value":"114"})");
    const Case cases[] = {
        {{"--detection-layout", "YOLO"}, kExitUsage,
         R"("boxes", "yolo" or "yolo-transposed")"},
        {{"--nms", "soft"}, kExitUsage, R"("per-class" or "agnostic")"},
        {{"--resize", "crop"}, kExitUsage, R"("stretch" or "letterbox")"},
        {{"--pad-value", "256"}, kExitUsage, "0 to 255"},
        {{"--pad-value", "1x"}, kExitUsage, "0 to 255"},
        {{"--params", bad_layout}, kExitFailed, R"("boxes", "yolo" or "yolo-transposed")"},
        {{"--params", bad_pad}, kExitFailed, "0 to 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"pack", "--type", "ONXRT", "--force"};
        // Cases that bring their own --params must not be given the good file as well.
        if (c.args[0] != "--params") args.insert(args.end(), {"--params", good});
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {body, out});
        const Result r = Tool(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    const Result help = Tool({"pack", "--help"});
    for (const char* option : {"--detection-layout", "--nms", "--resize", "--pad-value",
                               "yolo-transposed", "letterbox", "agnostic", "114"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// Each step works on the file the previous one left, so their order matters: the pad_value of 7
// set by pack must survive two runs of set that change other members.
TEST_F(ToolMembersTest, SetEditsTheMembersAndKeepsThemThroughARecordChange) {
    const std::string params = Put("p.json", kParams);
    const std::string body = Put("b.onnx", "body");
    const std::string model = PathOf("m.onx");
    ASSERT_EQ(Tool({"pack", "--type", "ONXRT", "--params", params, "--pad-value", "7",
                    body, model})
                  .status,
              kExitOk);
    const Result edit = Tool({"set", model, "detection_layout=yolo", "resize=letterbox"});
    ASSERT_EQ(edit.status, kExitOk) << edit.err;
    // The file stores neither member yet, so the old side of each change shows the default, boxes
    // and stretch.
    EXPECT_NE(edit.out.find("detection_layout boxes -> yolo"), std::string::npos) << edit.out;
    EXPECT_NE(edit.out.find("resize stretch -> letterbox"), std::string::npos) << edit.out;
    // A record field beside a member: both stored, the others kept.
    const Result both = Tool({"set", model, "width=32", "nms=per-class"});
    ASSERT_EQ(both.status, kExitOk) << both.err;
    EXPECT_EQ(StoredMember(model, "width"), "32");
    EXPECT_EQ(StoredMember(model, "nms"), "\"per-class\"");
    EXPECT_EQ(StoredMember(model, "detection_layout"), "\"yolo\"");
    EXPECT_EQ(StoredMember(model, "resize"), "\"letterbox\"");
    EXPECT_EQ(StoredMember(model, "pad_value"), "7");
    // A refused edit must leave the stored value alone, which the next line checks.
    EXPECT_EQ(Tool({"set", model, "resize=crop"}).status, kExitUsage);
    EXPECT_EQ(StoredMember(model, "resize"), "\"letterbox\"");

    const Result info = Tool({"info", model});
    ASSERT_EQ(info.status, kExitOk) << info.err;
    // Names are padded to 18 columns. The newline straight after each value also proves that no
    // "(default)" follows a value that is stored.
    for (const char* line : {"detection_layout  yolo\n", "nms               per-class\n",
                             "resize            letterbox\n", "pad_value         7\n"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    }
    const Result json = Tool({"info", "--json", model});
    // A single string covers the order of the members and the closing brace, so an additional
    // member at the end would fail. The pad value prints as 7.0 here, although the stored text
    // holds 7.
    EXPECT_NE(json.out.find(R"("engine":{"detection_layout":"yolo","nms":"per-class",)"
                            R"("resize":"letterbox","pad_value":7.0})"),
              std::string::npos)
        << json.out;
    // Defaults are shown as such.
    const std::string plain = PathOf("plain.onx");
    // Packs an empty object, so detection_layout is given nowhere and info must mark boxes as the
    // default.
    ASSERT_EQ(Tool({"pack", "--type", "ONXRT", "--params", Put("q.json", "{}"), body, plain})
                  .status,
              kExitOk);
    EXPECT_NE(Tool({"info", plain}).out.find("detection_layout  boxes (default)"),
              std::string::npos);
}

}  // namespace
}  // namespace tervix::tool
