// tervix-model and the preprocessing a model file makes the engines apply:
// pack takes the body's own tensor names when the parameters give no
// counts, warns of parameters that would silently give wrong answers, and
// info shows what the engines will do.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "tervix.h"
#include "tool.h"

namespace tervix::tool {
namespace {

namespace fs = std::filesystem;

using Result = test_support::ToolResult;
using test_support::Tool;

// Protocol buffers in the wire format, enough for a tiny ONNX model.
std::string Varint(uint64_t value) {
    // Seven bits go out at a time, lowest first, and the top bit of a byte says that more follow.
    // 300 gives 0xAC (its low bits 44, plus 0x80) and then 0x02. Zero skips the loop and still
    // yields one byte, as the format needs.
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    return out + static_cast<char>(value);
}
// Writes a length-delimited field: key, byte count, content. The low three bits of the key are the
// wire type, 2 here, so Field(1, "image") becomes 0x0A 0x05 "image". Since the result is itself a
// byte string, calls nest to build messages within messages.
std::string Field(uint32_t number, const std::string& bytes) {
    return Varint(uint64_t{number} << 3 | 2) + Varint(bytes.size()) + bytes;
}
// Field 1 of an ONNX ValueInfoProto is its name. The type is left out, so the tool has to find the
// names without any shape information.
std::string ValueInfo(const std::string& name) { return Field(1, name); }

// A graph fed by "image", with the initialiser "weights" also listed as
// an input, and two outputs.
std::string OnnxBody() {
    // In a GraphProto 11 is an input, 5 an initialiser and 12 an output; the 8 inside the
    // initialiser is the tensor's name. "weights" therefore occurs under both 11 and 5, which is
    // what marks it as stored data and not as something the caller feeds.
    const std::string graph =
        Field(11, ValueInfo("image")) + Field(11, ValueInfo("weights")) +
        Field(5, Field(8, "weights")) + Field(12, ValueInfo("probs")) +
        Field(12, ValueInfo("boxes"));
    // ir_version is a plain varint, so Field() does not fit: the first byte 8 is its key (field 1,
    // wire type 0) and 7 its value.
    return Varint(8) + Varint(7) + Field(7, graph);  // ir_version, graph
}

// "relu" reads and writes "c", so a search for tops that no layer consumes must not take "c" for
// an output: "fc" still reads it. Only "prob" is left over, and "pixels" comes from the Input
// layer.
const char kPrototxt[] =
    "name: \"net\"\n"
    "layer { name: \"in\" type: \"Input\" top: \"pixels\"\n"
    "        input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }\n"
    "layer { name: \"conv\" type: \"Convolution\" bottom: \"pixels\" top: \"c\" }\n"
    "layer { name: \"relu\" type: \"ReLU\" bottom: \"c\" top: \"c\" }\n"
    "layer { name: \"fc\" type: \"InnerProduct\" bottom: \"c\" top: \"fc\" }\n"
    "layer { name: \"prob\" type: \"Softmax\" bottom: \"fc\" top: \"prob\" }\n";

// Pack() and Stored() share one path, out.model: Stored() reads what the latest Pack() wrote, so
// Pack() has to run first.
class ToolPreprocessingTest : public test_support::FileTest {
protected:
    ToolPreprocessingTest() : FileTest("tervix-tool-preprocessing") {}

    // Packs and gives the tool's messages and the file's parameters.
    Result Pack(const std::vector<std::string>& options,
                const std::string& params, const std::string& body) {
        const std::string out = PathOf("out.model");
        // pack refuses an output that exists unless --force is given, and some tests pack more
        // than once, so the earlier file has to go.
        fs::remove(out);
        std::vector<std::string> args = {"pack"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--params", Put("p.json", params),
                                 Put("body", body), out});
        const Result r = Tool(args);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. A failed pack is recorded and the caller goes on.
        EXPECT_EQ(r.status, kExitOk) << r.err;
        return r;
    }
    InferParam Stored() {
        InferParam param{};
        // The library's own reader is used here, not the tool's info command, so that the stored
        // values are checked independently of the tool's output. It returns 1 on success.
        EXPECT_EQ(Tervix_GetInferParamFormModelFile(PathOf("out.model").c_str(),
                                                    &param),
                  1);
        return param;
    }
    // Builds the whole line with its newline, so that a test can compare all of stderr with it and
    // an extra or missing message fails.
    std::string Line(const char* kind, const std::string& text) {
        return std::string("tervix-model pack: ") + kind + ": " +
               PathOf("p.json") + ": " + text + "\n";
    }
};

// Neither input_count nor output_count is given, which is the condition for taking names from the
// body. With these values a pixel of 0 becomes (0 - 127.5) / 63.75 = -2 and 255 becomes 2. Both
// numbers are exact in a float.
const char kNormalised[] =
    R"({"width":8,"height":8,"channel":3,"Label":["a","b"],)"
    R"("mean_values":[127.5,127.5,127.5],"scale_values":[63.75,63.75,63.75]})";

TEST_F(ToolPreprocessingTest, WithoutCountsTheBodysOwnNamesAreStored) {
    // The Caffe row passes its network through --prototxt, so its body can be the bare word
    // "weights": the names are found in the prototxt text.
    struct Row {
        const char* what;
        std::vector<std::string> options;
        std::string body;
        std::vector<std::string> inputs, outputs;
    } const rows[] = {
        {"an ONNX graph (initialisers are no inputs)", {"--type", "ONXRT"},
         OnnxBody(), {"image"}, {"probs", "boxes"}},
        {"a Caffe prototxt (an in-place layer's top is passed on)",
         {"--type", "CAFFE", "--prototxt", Put("net.prototxt", kPrototxt)},
         "weights", {"pixels"}, {"prob"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Result r = Pack(row.options, kNormalised, row.body);
        // Quotes the names and joins them as the tool's note does: {"probs", "boxes"} gives
        // "probs", "boxes" with the quotation marks included.
        auto list = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& name : names) {
                text += (text.empty() ? "\"" : ", \"") + name + "\"";
            }
            return text;
        };
        EXPECT_EQ(r.err,
                  Line("note",
                       "no input_count and output_count given: stored the "
                       "body's own input " + list(row.inputs) + " and output" +
                           (row.outputs.size() > 1 ? "s " : " ") +
                           list(row.outputs) +
                           " with their counts, so that the mean and scale "
                           "values stay as given."));
        const InferParam param = Stored();
        // The counts must hold before the loops below index the stored name arrays with the
        // expected sizes, hence ASSERT.
        ASSERT_EQ(param.input_count, static_cast<int32_t>(row.inputs.size()));
        ASSERT_EQ(param.output_count, static_cast<int32_t>(row.outputs.size()));
        for (size_t i = 0; i < row.inputs.size(); ++i) {
            EXPECT_EQ(param.input_name[i], row.inputs[i]);
        }
        for (size_t i = 0; i < row.outputs.size(); ++i) {
            EXPECT_EQ(param.output_name[i], row.outputs[i]);
        }
        for (int c = 0; c < 3; ++c) {
            // Exact comparison is fine because 127.5 and 63.75 have no rounding error as floats.
            // The library's defaults, 0 and 255, would show here if completion had replaced the
            // values.
            EXPECT_EQ(param.mean_values[c], 127.5f);
            EXPECT_EQ(param.scale_values[c], 63.75f);
        }
    }
}

TEST_F(ToolPreprocessingTest, CountsGivenAreKeptAndABodyWithoutNamesSaysSo) {
    // Counts given: the body is not consulted.
    const std::string counted =
        R"({"width":8,"height":8,"channel":1,"Label":["a"],"input_count":1,)"
        R"("input_name":["x"],"output_count":1,"output_name":["y"]})";
    // The body names "image", "probs" and "boxes", yet "x" must be stored, and with nothing
    // replaced there is nothing to report.
    EXPECT_EQ(Pack({"--type", "ONXRT"}, counted, OnnxBody()).err, "");
    EXPECT_STREQ(Stored().input_name[0], "x");

    // A body the tool cannot read: the completion replaces what was given,
    // and the warning says what it replaces.
    const Result r = Pack({"--type", "ONXRT"}, kNormalised, "no network here");
    // The shared ending of both warnings. It lists the second set of defaults for model_type 2 as
    // well, although the parameters packed here do not set a model_type.
    const std::string because =
        ", not as given, because without a non-zero input_count and "
        "output_count (and no input and output names this body tells) the "
        "library's completion replaces mean_values, scale_values, input_name "
        "and output_name with its defaults (mean 0 and scale 255 per channel, "
        "\"data\" in and \"softmax\" out; 127.5 and 127.5, \"argmax0_out\" and "
        "\"softmax0_out\" when model_type is 2).";
    // One warning per member that was given and changed, mean before scale. input_name and
    // output_name are replaced too, but the parameters did not give them, so they get no warning
    // of their own.
    EXPECT_EQ(r.err,
              Line("warning", "\"mean_values\" is stored as [0.0,0.0,0.0]" +
                                  because) +
                  Line("warning",
                       "\"scale_values\" is stored as [255.0,255.0,255.0]" +
                           because));
    EXPECT_STREQ(Stored().input_name[0], "data");
}

TEST_F(ToolPreprocessingTest, AScaleBelowOneIsTakenForAMultiplier) {
    // Counts and names are given, so completion stays out of the way and only the scale check
    // speaks. The first two channels hold the same value and yield a single warning; 0.5 yields
    // the second.
    const std::string params =
        R"({"width":8,"height":8,"channel":3,"Label":["a"],"input_count":1,)"
        R"("input_name":["x"],"output_count":1,"output_name":["y"],)"
        R"("scale_values":[0.0156862745,0.0156862745,0.5]})";
    const Result r = Pack({"--type", "ONXRT"}, params, "body");
    // The suggestion is the reciprocal of the full value, not of the rounded one that is printed:
    // 1 / 0.0156862745 is 63.75, while 1 / 0.0157 would be about 63.69.
    EXPECT_EQ(r.err,
              "tervix-model pack: warning: " + PathOf("p.json") +
                  ": the input is divided by the scale; 0.0157 looks like a "
                  "multiplier: did you mean 63.75?\n"
                  "tervix-model pack: warning: " +
                  PathOf("p.json") +
                  ": the input is divided by the scale; 0.5 looks like a "
                  "multiplier: did you mean 2?\n");
}

TEST_F(ToolPreprocessingTest, MeanAndScaleInATorchFileAreIgnoredAndSaidSo) {
    const std::string params =
        R"({"infer_width":8,"infer_height":8,"channel":3,"Label":["a"],)"
        R"("mean_values":[0.485,0.456,0.406],"scale_values":[0.229,0.224,0.225]})";
    const Result r = Pack({"--type", "TORCH"}, params, "body");
    // Only the warning about the ignored members is expected, with no note on missing counts. In
    // the advised first step, x * 255 undoes the engine's division by 255 before the mean and
    // scale are applied.
    EXPECT_EQ(r.err,
              Line("warning",
                   "mean_values and scale_values are ignored in a TORCH file: "
                   "the TorchScript engine always gives the network (x - 0) / "
                   "255 per channel; fold the normalisation into the network "
                   "before tracing it (a first step that computes (x * 255 - "
                   "mean) / scale)."));
}

TEST_F(ToolPreprocessingTest, InfoShowsWhatTheEnginesApply) {
    // A header made by hand: mean and scale stored without counts, which
    // the completion replaces.
    std::string block(4096, '\0');
    // Header layout of a stamped file: five magic bytes, eight bytes of time stamp (left zero
    // here), then the parameter text from offset 13, padded with zeros to 4096.
    std::memcpy(&block[0], "ONXRT", 5);
    const std::string text =
        R"({"width":32,"height":24,"channel":3,"mean_values":[1,2,3],)"
        R"("scale_values":[4,5,6],"Label":["a"]})";
    // Replacing as many bytes as are put in keeps the block at 4096 bytes, so the body appended
    // next starts where the reader expects it.
    block.replace(13, text.size(), text);
    const std::string bare = Put("bare.onx", block + "body");
    Result r = Tool({"info", bare});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // The stored 1,2,3 and 4,5,6 must not appear: info has to show mean 0 and scale 255, which the
    // engines will really use, and say why.
    const std::string expected_bare =
        "  preprocessing (as the engines apply it)\n"
        "    input       \"data\", 32 x 24, 3 channels\n"
        "    pixels      RGB (BGR images reordered)\n"
        "    resize      stretch\n"
        "    channel 0   (x - 0) / 255\n"
        "    channel 1   (x - 0) / 255\n"
        "    channel 2   (x - 0) / 255\n"
        "    outputs     \"softmax\"\n"
        "    completion  no input_count and output_count stored: the stored "
        "mean_values and scale_values are replaced by the defaults above\n";
    // Guards the subtraction in the next line, which would wrap around on a shorter output. The
    // section must be the very last thing info prints.
    ASSERT_GE(r.out.size(), expected_bare.size());
    EXPECT_EQ(r.out.substr(r.out.size() - expected_bare.size()), expected_bare);

    // Packed from an ONNX body: its names and the given normalisation.
    Pack({"--type", "ONXRT"}, kNormalised, OnnxBody());
    r = Tool({"info", PathOf("out.model")});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.out.find("    input       \"image\", 8 x 8, 3 channels\n"
                         "    pixels      RGB (BGR images reordered)\n"
                         "    resize      stretch\n"
                         "    channel 0   (x - 127.5) / 63.75\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    outputs     \"probs\", \"boxes\"\n"
                         "    completion  none: the stored counts are used\n"),
              std::string::npos)
        << r.out;
    // The raw strings use the delimiter x because the text itself contains a closing parenthesis
    // followed by a quotation mark, after "reordered", which would end a plain raw string.
    r = Tool({"info", "--json", PathOf("out.model")});
    EXPECT_NE(r.out.find(R"x("preprocessing":{"input_name":"image","width":8,)x"
                         R"x("height":8,"channels":3,"pixel_order":"RGB (BGR )x"
                         R"x(images reordered)","mean":[127.5,127.5,127.5],)x"
                         R"x("scale":[63.75,63.75,63.75],"output_names":)x"
                         R"x(["probs","boxes"],"completed":false,"replaced":[]})x"),
              std::string::npos)
        << r.out;
}

// Members of the header text that the records do not hold survive the
// tool's own writes too.
TEST_F(ToolPreprocessingTest, LabelsAndSetKeepTheTextsOtherMembers) {
    std::string block(4096, '\0');
    // "detection_layout" and "anchors" are the members that the parameter records do not hold. The
    // file is made by hand so that pack has no part in whether they are there.
    std::memcpy(&block[0], "ONXRT", 5);
    const std::string text =
        R"({"width":8,"height":8,"channel":3,"Label":["a","b"],)"
        R"("detection_layout":"yolo_v8","anchors":[1, 2]})";
    block.replace(13, text.size(), text);
    const std::string model = Put("m.onx", block + "body");
    // Both writing commands run on the same file, one after the other, so the extra members have
    // to survive two rewrites of the text.
    ASSERT_EQ(Tool({"labels", model, "--set", "x", "y"}).status, kExitOk);
    ASSERT_EQ(Tool({"set", model, "width=16"}).status, kExitOk);
    // Takes the 4083 bytes of the text area; the text ends at the first zero byte within it.
    const std::string stored = Contents(model).substr(13, 4096 - 13);
    const std::string kept = R"(,"detection_layout":"yolo_v8","anchors":[1, 2]})";
    const size_t end = stored.find('\0');
    ASSERT_NE(end, std::string::npos);
    ASSERT_GT(end, kept.size());
    // The extra members come last and byte for byte: the blank in "[1, 2]" would be lost if the
    // array were parsed and written again in the compact form.
    EXPECT_EQ(stored.substr(end - kept.size(), kept.size()), kept);
    EXPECT_NE(stored.find(R"("Label":["x","y"])"), std::string::npos);
    EXPECT_NE(stored.find(R"("width":16)"), std::string::npos);
}

}  // namespace
}  // namespace tervix::tool
