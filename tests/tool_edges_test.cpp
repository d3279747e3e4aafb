// tervix-model's rough edges: output that cannot be written, the
// --option=value form, negative sizes, what pack warns about, and the
// wording of its messages.
#include <cstring>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "tool.h"

namespace tervix::tool {
namespace {

namespace fs = std::filesystem;

using Result = test_support::ToolResult;
using test_support::Tool;

// A stamped model file with the given channel count and two labels.
std::string ModelBytes(int channel = 3) {
    // The header takes 4096 bytes: the type name at 0, the JSON text at 13, zeros up to the body.
    // replace puts in as many bytes as it takes out, so the block keeps its length and the body
    // starts at 4096.
    std::string block(4096, '\0');
    std::memcpy(&block[0], "ONXRT", 5);
    const std::string text = R"({"batch_size":1,"channel":)" +
                             std::to_string(channel) +
                             R"(,"height":8,"width":8,"Label":["a","b"]})";
    block.replace(13, text.size(), text);
    return block + "the body";
}

// Takes nothing: every write fails, as on a full disk.
class RefusingBuffer : public std::streambuf {
protected:
    // With no put area each single character lands in overflow, whose eof makes the stream set
    // badbit. xsputn has the same effect for strings by reporting that 0 characters were taken.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

class ToolEdgesTest : public test_support::FileTest {
protected:
    ToolEdgesTest() : FileTest("tervix-tool-edges") {}
};

// Calls RunTool rather than the Tool helper, because the test has to supply the output stream
// itself. The error stream still works and its text is compared whole, so each command must report
// the failure once and in the same words.
TEST_F(ToolEdgesTest, OutputThatCannotBeWrittenIsAFailure) {
    const std::string model = Put("m.onx", ModelBytes());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", model},
          std::vector<std::string>{"info", "--json", model},
          std::vector<std::string>{"labels", model},
          std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        RefusingBuffer refusing;
        std::ostream out(&refusing);
        std::ostringstream err;
        EXPECT_EQ(RunTool(args, out, err), kExitFailed);
        EXPECT_EQ(err.str(),
                  "tervix-model: cannot write the output (a full disk, or a "
                  "reader that went away).\n");
    }
}

// Packs the same input with spaced and with joined options and expects identical files, then runs
// malformed forms that must end as usage errors without creating the output.
TEST_F(ToolEdgesTest, OptionsTakeTheirValueAfterAnEqualsSignToo) {
    const std::string params = Put("p.json", R"({"channel": 3, "width": 8,
        "height": 8, "Label": ["a"]})");
    const std::string body = Put("body", "the body");
    const Result spaced = Tool({"pack", "--type", "TORCH", "--params", params,
                                body, PathOf("spaced")});
    const Result joined = Tool({"pack", "--type=TORCH", "--params=" + params,
                                body, PathOf("joined")});
    // labels --set=NAME: the first name joined to the option.
    const std::string model = Put("m.onx", ModelBytes());
    // The equals sign carries only the first name; "two" follows as an argument of its own, and
    // the two names replace the labels a and b.
    const Result named = Tool({"labels", model, "--set=one", "two"});
    EXPECT_EQ(named.status, kExitOk) << named.err;
    EXPECT_EQ(Tool({"labels", model}).out, "one\ntwo\n");
    // These are ASSERTs because comparing the two files means nothing unless both packs succeeded.
    ASSERT_EQ(spaced.status, kExitOk) << spaced.err;
    ASSERT_EQ(joined.status, kExitOk) << joined.err;
    // TORCH files carry no time stamp: the two are the same bytes.
    EXPECT_EQ(Contents(PathOf("spaced")), Contents(PathOf("joined")));

    // An empty value is refused, not filled from the next argument: after "--type=" comes
    // "--params", which must not be taken as the type. The last case gives unpack an option that
    // pack knows and unpack does not.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {{"pack", "--type=", "--params", params, body, PathOf("o")},
         "--type needs a value"},
        {{"pack", "--type=ONXRT", "--params=", body, PathOf("o")},
         "--params needs a value"},
        {{"pack", "--type=BAD", "--params", params, body, PathOf("o")},
         "the type is CAFFE, TORCH, NVTRT or ONXRT"},
        {{"pack", "--force=yes", "--type=ONXRT", "--params", params, body,
          PathOf("o")},
         "--force takes no value"},
        {{"unpack", "--type=ONXRT", body, PathOf("o")}, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.status, kExitUsage);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The cases share this output path, so a file left by one of them would make the later
        // ones fail too.
        EXPECT_FALSE(fs::exists(PathOf("o")));
    }
}

// Each refusal must leave the file byte for byte as it was, which also lets the loop use one model
// for all seven keys.
TEST_F(ToolEdgesTest, SetRefusesNegativeSizesAndCounts) {
    const std::string model = Put("m.onx", ModelBytes());
    for (const char* key : {"batch_size", "channel", "width", "height",
                            "label_num", "input_count", "output_count"}) {
        SCOPED_TRACE(key);
        const Result r = Tool({"set", model, std::string(key) + "=-1"});
        EXPECT_EQ(r.status, kExitUsage);
        EXPECT_NE(r.err.find(std::string(key) + " cannot be negative"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Contents(model), ModelBytes());
    }
    // Codes may be anything.
    EXPECT_EQ(Tool({"set", model, "model_type=-1"}).status, kExitOk);
}

// The warnings are compared as the whole error output, so a missing, extra or reordered line
// fails, and pack must still succeed. One bad value can earn two lines: width "640" is first
// reported as stored as 0, then as ending up 0.
TEST_F(ToolEdgesTest, PackSaysWhyAMemberIsStoredOtherwiseAndWarnsOfZeros) {
    const std::string body = Put("body", "the body");
    struct Case {
        const char* name;
        const char* type;
        const char* params;
        // Listed in the order pack prints them; an empty list means that the error output must be
        // empty.
        std::vector<std::string> warnings;  // each a whole line's tail
    } const cases[] = {
        {"a string for a number", "ONXRT",
         R"({"width": "640", "height": 480, "channel": 3, "Label": ["a"]})",
         {R"("width" is stored as 0, not as given, because it is a string, )"
          "not a number.",
          "width ends up 0, because it is missing or not a number."}},
        {"a fraction for an integer", "ONXRT",
         R"({"width": 2.5, "height": 4, "channel": 3, "Label": ["a"]})",
         {R"("width" is stored as 0, not as given, because it is no whole )"
          "number within the 32-bit range.",
          "width ends up 0, because it is missing or not a number."}},
        {"a label_num that is not the count", "ONXRT",
         R"({"width": 4, "height": 4, "channel": 3, "label_num": 3,
             "Label": ["a"]})",
         {R"("label_num" is stored as 1, not as given, because it is always )"
          R"(the number of names in "Label".)"}},
        {"a number past the float range", "TORCH",
         R"({"infer_width": 4, "infer_height": 4, "channel": 3,
             "input_scale": 1e300, "Label": ["a"]})",
         {R"("input_scale" is stored as 1.0, not as given, because the )"
          "number does not fit its field."}},
        {"a label that is no string", "CAFFE",
         R"({"width": 4, "height": 4, "channel": 3, "Label": ["a", 3]})",
         {R"("Label" is stored as ["a",""], not as given, because item 2 is )"
          "a number, not a string."}},
        {"nothing given", "NVTRT", "{}",
         {"width ends up 0, because it is missing or not a number.",
          "height ends up 0, because it is missing or not a number.",
          "channel ends up 0, because it is missing or not a number.",
          R"(label_num ends up 0, because "Label" holds no names.)"}},
        {"nothing given for TORCH", "TORCH", "{}",
         {"infer_width ends up 0, because it is missing or not a number.",
          "infer_height ends up 0, because it is missing or not a number.",
          "channel ends up 0, because it is missing or not a number.",
          R"(label_num ends up 0, because "Label" holds no names.)"}},
        {"all there", "ONXRT",
         R"({"width": 4, "height": 4, "channel": 1, "Label": ["a"]})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is rewritten for each case, and its path is part of every expected warning
        // line.
        const std::string params = Put("p.json", c.params);
        const std::string out = PathOf("out");
        // Clears the previous case's output, so that each pack starts with nothing at that path.
        fs::remove(out);
        const Result r = Tool({"pack", "--type", c.type, "--params", params,
                               body, out});
        ASSERT_EQ(r.status, kExitOk) << r.err;
        std::string expected;
        for (const std::string& warning : c.warnings) {
            expected += "tervix-model pack: warning: " + params + ": " +
                        warning + "\n";
        }
        EXPECT_EQ(r.err, expected);
    }
}

// Whole reports are compared, so the article ("an ONXRT", "a CAFFE"), the singular and the
// punctuation all count. A search for a fragment would miss a doubled full stop.
TEST_F(ToolEdgesTest, MessagesReadAsSentences) {
    const std::string body = Put("body", "the body");
    // 500 quoted labels of 7 bytes and 499 commas take 3999 bytes, which makes the file 4012 bytes
    // long. That is under the limit of 4083, but the stored form carries further members and comes
    // to 4261, so it is the stored size that is tested, not the size of the file.
    std::string many = R"({"Label": [)";
    for (int i = 0; i < 500; ++i) many += std::string(i ? "," : "") + "\"label\"";
    const std::string too_long = Put("long.json", many + "]}");
    const std::string broken = Put("broken.json", "?");
    // With channel 1 mean_values takes one value, so "1,2" has one too many and the message needs
    // the singular.
    const std::string one_channel = Put("one.onx", ModelBytes(1));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;  // the whole report
    } const cases[] = {
        {"an ONXRT file",
         {"pack", "--type", "ONXRT", "--params", too_long, body, PathOf("o")},
         "tervix-model pack: " + too_long +
             ": its stored form takes 4261 bytes, more than the 4083 that fit "
             "the header of an ONXRT file.\n"},
        {"a CAFFE file",
         {"pack", "--type", "CAFFE", "--params", too_long, body, PathOf("o")},
         "tervix-model pack: " + too_long +
             ": its stored form takes 4261 bytes, more than the 4083 that fit "
             "the header of a CAFFE file.\n"},
        {"one full stop",
         {"pack", "--type", "ONXRT", "--params", broken, body, PathOf("o")},
         "tervix-model pack: " + broken +
             ": not valid JSON: Invalid value (at byte 0).\n"},
        {"one value",
         {"set", one_channel, "mean_values=1,2"},
         "tervix-model set: mean_values=1,2: mean_values takes 1 value here "
         "(channel is 1) (see tervix-model set --help).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Tool(c.args);
        EXPECT_NE(r.status, kExitOk);
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace
}  // namespace tervix::tool
