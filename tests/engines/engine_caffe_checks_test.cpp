// CAFFE bodies that OpenCV must not be given, each one change from the
// generated Caffe test network (tests/models/make_caffe_net.py): the module
// refuses them with a reason naming the layer, before OpenCV reads them.
// Several of them crashed the host or read past a buffer before the checks.
// And no reason the module gives carries OpenCV's source positions.
#include <regex>
#include <string>
#include <vector>

#include "engine_testing.h"
#include "opencv_reason.h"
#include "platform/platform.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

// Changes the first occurrence only. When the text to change is absent, it records a failure and
// returns the text unaltered, so a case whose edit no longer applies fails instead of quietly
// testing the unchanged network. The argument is a copy, so callers can derive many variants from
// one original.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the test network lacks '" << from << "'";
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The members are initialised in the order they are declared, and each function pointer is looked
// up through `module`, so `module` has to stay above them.
struct CpuModule {
    using Init = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
    using Error = const char* (*)(TervixHandle);
    using Close = void (*)(TervixHandle);

    platform::Module module = platform::LoadModule(TERVIX_CPU_ENGINE_PATH);
    Init init = Find<Init>("Tervix_Init");
    Error error = Find<Error>("Tervix_GetErrorString");
    Close close = Find<Close>("Tervix_Close");

    template <typename T>
    T Find(const char* name) {
        // A module that did not load gives null pointers rather than a lookup on nothing. The
        // tests can then assert `init` once and stop there before calling through it.
        return module != nullptr
                   ? reinterpret_cast<T>(platform::FindSymbol(module, name))
                   : nullptr;
    }

    // Opens a CAFFE file of the test network's parameters and this body;
    // returns the reason, or "" when it opened.
    std::string Refusal(const std::string& prototxt, const std::string& weights,
                        int width = 10, int height = 8) {
        // The body starts with the prototxt's length in four bytes, lowest byte first, then the
        // prototxt, then the caffemodel up to the end. A prototxt of 300 bytes (0x12C) starts the
        // body with 2C 01 00 00. The length is the one thing that marks where the text ends and
        // the weights begin, so it is taken from the edited prototxt.
        std::string body(4, '\0');
        for (int i = 0; i < 4; ++i) {
            body[i] = static_cast<char>((prototxt.size() >> (8 * i)) & 0xff);
        }
        body += prototxt + weights;
        // One file per test: CTest runs the tests of a suite at once.
        const std::string path = DataPath(
            std::string("caffe-check-") +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".model");
        // The generated parameters must spell the size exactly as "width":10 and "height":8, with
        // no space after the colon, or Replaced reports a failure. With the default arguments both
        // edits put back the same text.
        std::string params = ReadBytes(DataPath("caffe_classifier.json"));
        params = Replaced(Replaced(params, "\"width\":10", "\"width\":" + std::to_string(width)),
                          "\"height\":8", "\"height\":" + std::to_string(height));
        WriteBytes(path, ModelFileBytes("CAFFE", params, body));
        const TervixHandle handle = init(path.c_str(), 1, DEVICE_CPU, 0);
        // A handle of 0 means the open failed. A handle that did open is closed at once, so a case
        // that is wrongly accepted leaves nothing open for the next one.
        if (handle != 0) {
            close(handle);
            return "";
        }
        // There is no handle to ask after a failed open, so the reason is read under 0. Returning
        // it as a std::string copies the text before another call can replace it.
        return error(0);
    }
};

// This has to match the generated prototxt character for character, because the cases below find
// the convolution by searching for it.
const char kConv[] = "convolution_param { num_output: 4 kernel_size: 3 pad: 1 }";

TEST(CaffeChecks, BodiesThatOpenCvMustNotBeGivenAreRefusedNamingTheLayer) {
    CpuModule m;
    ASSERT_NE(m.init, nullptr);
    const std::string prototxt = ReadBytes(DataPath("caffe_classifier.prototxt"));
    const std::string weights = ReadBytes(DataPath("caffe_classifier.caffemodel"));
    // Each case below is an edit of this pair, so the pair has to open first. Otherwise a refusal
    // could come from something the case did not change. The assertion ends the test here if it
    // does not.
    ASSERT_EQ(m.Refusal(prototxt, weights), "") << "the unchanged network opens";
    // Swaps the whole parameter block of the convolution but leaves the caffemodel as it was, with
    // weights of 4 x 3 x 3 x 3. A kernel of 5 is therefore refused for its mismatch with the
    // weights: 4 x 3 x 5 x 5 would be needed.
    auto conv = [&](const std::string& param) {
        return Replaced(prototxt, kConv, "convolution_param { " + param + " }");
    };
    // Changes to the weights cannot be made by replacing text as in the prototxt, so they come as
    // ready-made files, for example caffe_bad_short_blob.caffemodel.
    auto model = [](const char* name) {
        return ReadBytes(DataPath(std::string("caffe_bad_") + name + ".caffemodel"));
    };
    struct Case {
        const char* what;
        std::string prototxt;
        std::string weights;
        // A part of the expected message, not all of it. It holds the layer's name and the
        // offending value, so a refusal for another cause does not pass.
        const char* reason;
    };
    // The numbers are chosen so that one rule breaks at a time. With group 3, the 4 outputs do not
    // divide. With group 2 they do, and the 3 input channels do not. A blob of shape 4 x 3 x 3 x 3
    // needs 108 values and holds 72. A classifier of 4 inputs and 3 outputs needs 12 weights and
    // has 15. An input of height 1 with no padding is smaller than the kernel of 3.
    const Case cases[] = {
        {"a convolution of no outputs", conv("num_output: 0 kernel_size: 3 pad: 1"),
         weights, "layer 'conv1' has num_output 0"},
        {"a convolution of negative outputs", conv("num_output: -4 kernel_size: 3"),
         weights, "layer 'conv1' has num_output -4"},
        {"a convolution without num_output", conv("kernel_size: 3 pad: 1"), weights,
         "layer 'conv1' has no num_output"},
        {"a classifier of no outputs",
         Replaced(prototxt, "inner_product_param { num_output: 3 }",
                  "inner_product_param { num_output: 0 }"),
         weights, "layer 'fc' has num_output 0"},
        {"group 0", conv("num_output: 4 kernel_size: 3 pad: 1 group: 0"), weights,
         "layer 'conv1' has group 0"},
        {"outputs the groups do not divide",
         conv("num_output: 4 kernel_size: 3 pad: 1 group: 3"), weights,
         "layer 'conv1' has num_output 4 in 3 groups"},
        {"input channels the groups do not divide",
         conv("num_output: 4 kernel_size: 3 pad: 1 group: 2"), weights,
         "layer 'conv1' takes 3 channels in 2 groups"},
        {"kernel 0", conv("num_output: 4 kernel_size: 0 pad: 1"), weights,
         "layer 'conv1' has kernel_size 0"},
        {"kernel_h 0", conv("num_output: 4 kernel_h: 0 kernel_w: 3 pad: 1"), weights,
         "layer 'conv1' has kernel_h 0"},
        {"stride 0", conv("num_output: 4 kernel_size: 3 pad: 1 stride: 0"), weights,
         "layer 'conv1' has stride 0"},
        {"dilation 0", conv("num_output: 4 kernel_size: 3 pad: 1 dilation: 0"), weights,
         "layer 'conv1' has dilation 0"},
        {"a negative pad", conv("num_output: 4 kernel_size: 3 pad: -2"), weights,
         "layer 'conv1' has pad -2"},
        {"no kernel", conv("num_output: 4 pad: 1"), weights,
         "layer 'conv1' has no kernel size"},
        {"a count that is no number", conv("num_output: four kernel_size: 3"), weights,
         "layer 'conv1' gives num_output 'four'"},
        {"a kernel the weights were not made for", conv("num_output: 4 kernel_size: 5 pad: 2"),
         weights, "layer 'conv1' has weights of shape 4 x 3 x 3 x 3 for 4 x 3 x 5 x 5"},
        {"more outputs than the weights have", conv("num_output: 8 kernel_size: 3 pad: 1"),
         weights, "layer 'conv1' has weights of shape 4 x 3 x 3 x 3 for 8 x 3 x 3 x 3"},
        {"an input of other channels than the weights",
         Replaced(prototxt, "dim: 1 dim: 3 dim: 8", "dim: 1 dim: 5 dim: 8"), weights,
         "layer 'conv1' has weights of shape 4 x 3 x 3 x 3 for 4 x 5 x 3 x 3"},
        {"a kernel larger than its padded input",
         Replaced(Replaced(prototxt, "dim: 8 dim: 10", "dim: 1 dim: 10"), "pad: 1", "pad: 0"),
         weights, "layer 'conv1' has a kernel of 3 for an input of 1 with padding 0"},
        {"fewer classes than the classifier's weights",
         Replaced(prototxt, "inner_product_param { num_output: 3 }",
                  "inner_product_param { num_output: 2 }"),
         weights, "layer 'fc' has 3 biases for 2 outputs"},
        {"a pooling of kernel 0",
         Replaced(prototxt, "global_pooling: true", "kernel_size: 0"), weights,
         "layer 'pool1' has kernel_size 0"},
        {"a pooling padded past its kernel",
         Replaced(prototxt, "global_pooling: true", "kernel_size: 2 pad: 2"), weights,
         "layer 'pool1' pads 2 for a kernel of 2"},
        {"a type OpenCV does not know",
         Replaced(prototxt, "type: \"InnerProduct\"", "type: \"InnerProdukt\""), weights,
         "layer 'fc' has the type 'InnerProdukt', which the CPU engine does not run"},
        {"a type changed in the prototxt",
         Replaced(prototxt, "type: \"InnerProduct\"", "type: \"Convolution\""), weights,
         "layer 'fc' is a Convolution in the prototxt and a InnerProduct in the caffemodel"},
        {"a type changed in the caffemodel", prototxt, model("altered_type"),
         "layer 'fc' is a InnerProduct in the prototxt and a Convolution in the caffemodel"},
        {"a blob of fewer values than its shape", prototxt, model("short_blob"),
         "blob 0 of layer 'conv1' holds 72 values for its shape 4 x 3 x 3 x 3 (108)"},
        {"a bias of fewer values than outputs", prototxt, model("short_bias"),
         "layer 'conv1' has 3 biases for 4 outputs"},
        {"a negative dimension", prototxt, model("negative_dim"),
         "blob 1 of layer 'conv1' has a dimension of -1"},
        {"classifier weights for more inputs", prototxt, model("wide_fc"),
         "layer 'fc' has 15 weights for 4 inputs and 3 outputs"},
        {"raw values without their kind", prototxt, model("untyped_raw"),
         "blob 1 of layer 'conv1' holds raw values of kind 0, which OpenCV does not read"},
        {"a convolution without weights", prototxt, model("no_conv_weights"),
         "layer 'conv1' has no weights in the caffemodel"},
        {"convolution weights of swapped axes", prototxt, model("transposed_conv"),
         "layer 'conv1' has weights of shape 3 x 4 x 3 x 3 for 4 x 3 x 3 x 3"},
        {"a caffemodel cut inside a layer", prototxt, weights.substr(0, weights.size() / 2),
         "the caffemodel is cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reason = m.Refusal(c.prototxt, c.weights);
        // A body that opened gives an empty reason, in which no expected text is found, so this
        // one check covers both a wrong reason and a missing refusal.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

// What the checks follow through a network must not refuse what OpenCV
// runs: grouped and one-sided convolutions, batch norm, scale, concat,
// sums, deconvolution, max pooling, flatten.
TEST(CaffeChecks, ANetworkOfOtherLayersOpens) {
    CpuModule m;
    ASSERT_NE(m.init, nullptr);
    // The size 6 x 6 takes the place of the 10 x 8 in the shared parameters, which were generated
    // for the other network.
    EXPECT_EQ(m.Refusal(ReadBytes(DataPath("caffe_varied.prototxt")),
                        ReadBytes(DataPath("caffe_varied.caffemodel")), 6, 6),
              "");
    // The shapes followed through all of them: with a global pooling, the
    // classifier's weights are for more inputs than it gets.
    const std::string reason =
        m.Refusal(Replaced(ReadBytes(DataPath("caffe_varied.prototxt")),
                           "pool: MAX kernel_size: 2 stride: 2", "pool: AVE global_pooling: true"),
                  ReadBytes(DataPath("caffe_varied.caffemodel")), 6, 6);
    // 216 weights for 3 outputs are 72 inputs each. Global pooling leaves one value per channel,
    // here 2, so only 2 x 3 = 6 weights would fit. The message can give the 2 only if the shapes
    // were carried through the layers before the classifier.
    EXPECT_NE(reason.find("layer 'fc' has 216 weights for 2 inputs and 3 outputs"),
              std::string::npos)
        << reason;
}

// A source position: "file.cpp:123", "OpenCV(4.6.0)", "in function".
bool HasSourcePosition(const std::string& text) {
    // The pattern is compiled once and kept. A file name counts only with a colon and digits after
    // it, and "OpenCV" only with an opening bracket, so a reason may still name the library in
    // plain words, as the test below requires.
    static const std::regex position(R"(\.(cpp|hpp|h|cc|inl):[0-9]+|OpenCV\(|in function ')");
    return std::regex_search(text, position);
}

TEST(CaffeChecks, ReasonsFromOpenCvCarryNoSourcePosition) {
    CpuModule m;
    ASSERT_NE(m.init, nullptr);
    const std::string prototxt = ReadBytes(DataPath("caffe_classifier.prototxt"));
    const std::string weights = ReadBytes(DataPath("caffe_classifier.caffemodel"));
    // Refused by OpenCV's own reading: a field its message does not have,
    // and a layer whose bottom no layer makes.
    for (const std::string& text :
         {Replaced(prototxt, "pad: 1 }", "pad: 1 paddle: 2 }"),
          Replaced(prototxt, "bottom: \"pool1\"", "bottom: \"nowhere\"")}) {
        const std::string reason = m.Refusal(text, weights);
        EXPECT_NE(reason, "");
        // The library's name shows that the refusal came from OpenCV's own reading. A refusal by
        // the module's earlier checks would make the next expectation pass without testing
        // anything.
        EXPECT_NE(reason.find("OpenCV"), std::string::npos) << reason;
        EXPECT_FALSE(HasSourcePosition(reason)) << reason;
    }
}

// Calls the conversion directly, with no module or model file, so the exact wording can be
// compared for each description.
TEST(CaffeChecks, OpenCvDescriptionsLoseTheirNestedSourcePositions) {
    struct Case {
        const char* description;
        const char* reason;
    };
    // In the nested case everything from "OpenCV(" to the end of "(-215:Assertion failed)" goes,
    // as does the tail from "in function", which leaves "ngroups > 0" after the outer message. A
    // line break between words becomes one space, leading "> " marks and the last line break are
    // dropped, and an empty description gets a fixed sentence, so the reason is not blank.
    const Case cases[] = {
        {"Can't create layer \"fc\" of type \"X\"", "Can't create layer \"fc\" of type \"X\""},
        {"Node [Conv]:(x) parse error: OpenCV(4.6.0) /root/.cache/tervix/opencv/"
         "modules/dnn/src/layers/convolution_layer.cpp:409: error: (-215:Assertion "
         "failed) ngroups > 0 in function 'getMemoryShapes'\n",
         "Node [Conv]:(x) parse error: ngroups > 0"},
        {"first\nsecond", "first second"},
        {"> one\n> two\n", "one two"},
        {"", "OpenCV gave no description"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backend::opencv::ReasonFromOpenCv(c.description), c.reason);
    }
}

}  // namespace
}  // namespace tervix::engine_test
