// The demo's sample back-end, loaded as the library loads it and called
// through its 17 entry points on a model file written here by hand.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sample_backend.h"
#include "tervix.h"
#include "tervix_vision.h"

namespace {

namespace fs = std::filesystem;

using InitFn = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
using InitV2Fn = uint8_t (*)(const InitV2Param*, TervixHandle*, char*);
using DeviceInfoFn = uint8_t (*)(void*);
using InputInfoFn = uint8_t (*)(TervixHandle, void*, void*, void*, void*, void*);
using HandleFn = uint8_t (*)(TervixHandle);
using ErrorFn = const char* (*)(TervixHandle);
using ClsFn = uint8_t (*)(TervixHandle, void*, void*, void*);
using DetFn = uint8_t (*)(TervixHandle, void*, void*, int32_t, void*);
using DetV2Fn = uint8_t (*)(TervixHandle, void*, void*, int32_t, void*, float,
                            float);
using Seg2Fn = uint8_t (*)(TervixHandle, void*, void*);
using Seg3Fn = uint8_t (*)(TervixHandle, void*, void*, void*);
using CloseFn = void (*)(TervixHandle);
using LabelFn = uint8_t (*)(TervixHandle, void*, int32_t);
using ClassNumFn = int32_t (*)(TervixHandle);

// Builds small model files byte by byte and drives a dynamically loaded back-end through function
// pointers looked up by name. The module is loaded once and shared by the suite, while a test gets
// its own temporary directory with a good model in it. A test then opens a file, calls entry
// points with the returned handle and closes it; an open that fails gives handle 0, and its reason
// is read back with that same 0. Expected results follow from this header and the weights and
// picture below, so changing one of them means reworking the numbers in the tests.
const char kParams[] =
    R"({"batch_size":1,"channel":3,"height":4,"width":6,"model_type":0,)"
    R"("Label":["red","green","blue"],"mean_values":[0.0,0.0,0.0],)"
    R"("scale_values":[255.0,255.0,255.0],"input_count":1,)"
    R"("input_name":["rgb"],"output_count":1,"output_name":["p"]})";

// Appends the low byte first whatever the host's byte order, so 3 becomes 03 00 00 00.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// Copies the bits through memcpy, since reading a float through an integer pointer is undefined;
// 8.0f is 0x41000000 and is written as 00 00 00 41.
void PutF32(std::string& out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    PutU32(out, bits);
}

// Three classes, each its own channel against the others.
std::string LincBody() {
    // The body comes to 64 bytes: the 4-byte tag, three integers (12), nine weights (36) and three
    // zero floats (12).
    std::string body = "LINC";
    PutU32(body, 1);
    PutU32(body, 3);
    PutU32(body, 3);
    for (int k = 0; k < 3; ++k) {
        // The weights go out row by row, one row per class; class 0 gets 8, -4, -4, so red raises
        // it and green or blue lowers it.
        for (int c = 0; c < 3; ++c) PutF32(body, k == c ? 8.0f : -4.0f);
    }
    for (int k = 0; k < 3; ++k) PutF32(body, 0.0f);
    return body;
}

// Puts the body at offset 4096, behind a zero-filled block that holds the tag at 0 and the JSON at
// 13. The JSON must stay under 4083 bytes: that keeps a zero after the text, and a longer one
// would make the block grow and push the body off its offset.
std::string ModelFile(const std::string& params, const std::string& body) {
    std::string block(4096, '\0');
    std::memcpy(&block[0], "ONXRT", 5);
    block.replace(13, params.size(), params);
    return block + body;
}

// A 6 x 4 image: red on the left four columns, blue on the right two.
struct Picture {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(6 * 4 * 3, 0);
    // Rows are 18 bytes apart, 6 pixels of 3 channels. The pixel pointer stays null until the
    // constructor body sets it to this object's own vector, so a copied Picture would still point
    // at the first one's pixels.
    TervixImage image{6, 4, 3, 18, TERVIX_PIXELS_AS_STORED, {0, 0, 0, 0}, nullptr};
    Picture() {
        for (int y = 0; y < 4; ++y) {
            // Channel 0 is set for columns 0 to 3 and channel 2 for 4 and 5; the pixel at x = 4, y
            // = 1 sets byte 18 + 12 + 2 = 32.
            for (int x = 0; x < 6; ++x) pixels[y * 18 + x * 3 + (x < 4 ? 0 : 2)] = 240;
        }
        image.pixels = pixels.data();
    }
};

class SampleBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        module_ = tervix::platform::LoadModule(TERVIX_SAMPLE_BACKEND_PATH);
    }

    void SetUp() override {
        // The load is checked here rather than in the suite set-up, so a missing module fails the
        // test with its path before the body can look up a symbol.
        ASSERT_NE(module_, nullptr) << TERVIX_SAMPLE_BACKEND_PATH;
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("tervix-sample-" + std::to_string(random()) + "-" +
                std::to_string(random()));
        // create_directories returns true only when it made something, so a name that already
        // exists fails the test instead of sharing a directory.
        ASSERT_TRUE(fs::create_directories(dir_));
        path_ = Put("model.onx", ModelFile(kParams, LincBody()));
    }

    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the tear-down.
        fs::remove_all(dir_, ignored);
    }

    std::string Put(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        // Binary mode keeps newline bytes in the model from being translated on Windows. The
        // stream closes on return, so the bytes are flushed before the caller hands the path to
        // the back-end.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Fn has to match the exported signature, as the cast checks nothing. The test uses EXPECT
    // because ASSERT works only in functions returning void.
    template <typename Fn>
    static Fn Entry(const char* name) {
        void* symbol = tervix::platform::FindSymbol(module_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }

    static tervix::platform::Module module_;
    fs::path dir_;
    std::string path_;
};

tervix::platform::Module SampleBackendTest::module_ = nullptr;

TEST_F(SampleBackendTest, ExportsAllSeventeenEntryPoints) {
    for (const char* name :
         {"Tervix_InitGlobalLog", "Tervix_UnInitGlobalLog", "Tervix_GetDeviceInfo",
          "Tervix_Init", "Tervix_InitV2", "Tervix_GetInputInfo",
          "Tervix_GetModelType", "Tervix_GetErrorString", "Tervix_Cls_Infer",
          "Tervix_Det_Infer", "Tervix_Det_InferV2", "Tervix_Seg_Infer",
          "Tervix_Seg_InferV2", "Tervix_Seg_InferV3", "Tervix_Close",
          "Tervix_GetLabelName", "Tervix_GetClassNum"}) {
        EXPECT_NE(tervix::platform::FindSymbol(module_, name), nullptr) << name;
    }
    char info[TERVIX_DEVICE_INFO_SIZE] = "";
    EXPECT_EQ(Entry<DeviceInfoFn>("Tervix_GetDeviceInfo")(info), 1);
    EXPECT_NE(std::string(info).find("CPU"), std::string::npos);
}

TEST_F(SampleBackendTest, OpensOnTheCpuWithDistinctHandles) {
    const auto init = Entry<InitFn>("Tervix_Init");
    const auto close = Entry<CloseFn>("Tervix_Close");
    const auto error = Entry<ErrorFn>("Tervix_GetErrorString");
    const auto classes = Entry<ClassNumFn>("Tervix_GetClassNum");

    // The refused open has no handle of its own, so its reason is asked for with handle 0.
    EXPECT_EQ(init(path_.c_str(), 0, DEVICE_GPU, 0), 0u);
    EXPECT_NE(std::string(error(0)).find("CPU"), std::string::npos) << error(0);

    const TervixHandle a = init(path_.c_str(), 0, DEVICE_CPU, 0);
    const TervixHandle b = init(path_.c_str(), 0, DEVICE_CPU, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(classes(a), 3);

    int32_t width = 0, height = 0, channels = 0, batch = 0;
    char name[TERVIX_NAME_SIZE] = "";
    ASSERT_EQ(Entry<InputInfoFn>("Tervix_GetInputInfo")(a, &width, &height,
                                                       &channels, &batch, name),
              1);
    EXPECT_EQ(width, 6);
    EXPECT_EQ(height, 4);
    EXPECT_EQ(channels, 3);
    EXPECT_EQ(batch, 1);
    EXPECT_STREQ(name, "rgb");
    // The expected answer is 1 although the header says model_type 0, so the header's number is
    // not passed through as it stands.
    EXPECT_EQ(Entry<HandleFn>("Tervix_GetModelType")(a), 1);

    char label[TERVIX_LABEL_SIZE] = "";
    const auto label_name = Entry<LabelFn>("Tervix_GetLabelName");
    EXPECT_EQ(label_name(a, label, 2), 1);
    EXPECT_STREQ(label, "blue");
    // Labels count from 0, so with three of them index 2 is the last and 3 is refused.
    EXPECT_EQ(label_name(a, label, 3), 0);

    close(a);
    // A closed handle reports 0 classes, while the second handle on the same file keeps working.
    EXPECT_EQ(classes(a), 0);
    EXPECT_EQ(classes(b), 3);
    close(b);
}

TEST_F(SampleBackendTest, RefusesModelsThatDoNotFitTheFormat) {
    const auto init = Entry<InitFn>("Tervix_Init");
    const auto error = Entry<ErrorFn>("Tervix_GetErrorString");
    std::string short_body = LincBody();
    short_body.pop_back();
    std::string four_labels = kParams;
    // The 7 characters replaced are the last label with its closing bracket, which leaves four
    // labels against a body of three classes.
    four_labels.replace(four_labels.find(R"("blue"])"), 7, R"("blue","x"])");
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // Each case spoils one thing and leaves the rest good, so the reason can be tied to it. The
    // two tag cases swap in tags of equal length, which keeps the later offsets in place.
    const Case cases[] = {
        {"short", ModelFile(kParams, short_body), "size"},
        {"labels", ModelFile(four_labels, LincBody()), "labels"},
        {"caffe", "CAFFE" + ModelFile(kParams, LincBody()).substr(5), "ONXRT"},
        {"body", ModelFile(kParams, "LIND" + LincBody().substr(4)), "LINC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(init(Put(c.name, c.bytes).c_str(), 0, DEVICE_CPU, 0), 0u);
        EXPECT_NE(std::string(error(0)).find(c.reason), std::string::npos)
            << error(0);
    }

    InitV2Param param{};
    std::strcpy(param.model_path, (dir_ / "missing.onx").string().c_str());
    param.device = DEVICE_CPU;
    TervixHandle handle = 0;
    char message[TERVIX_MESSAGE_SIZE] = "";
    // This entry point reports the failure in the caller's message buffer, so no error lookup is
    // needed.
    EXPECT_EQ(Entry<InitV2Fn>("Tervix_InitV2")(&param, &handle, message), 0);
    EXPECT_NE(std::string(message).find("cannot read"), std::string::npos)
        << message;
}

// An exponent past RapidJSON's int count in the header's text reads as 0,
// without overflow, and the model opens.
TEST_F(SampleBackendTest, ExponentPastTheReadersCountReadsAsZero) {
    std::string params = kParams;
    // The number has 18 digits after the point; counting them into the exponent gives -2147483638
    // - 18 = -2147483656, below the smallest 32-bit int, -2147483648.
    params.replace(params.find(R"("mean_values":[0.0,)"), 19,
                   R"("mean_values":[1.100000001490116120e-2147483638,)");
    const TervixHandle handle = Entry<InitFn>("Tervix_Init")(
        Put("long.onx", ModelFile(params, LincBody())).c_str(), 0, DEVICE_CPU,
        0);
    ASSERT_NE(handle, 0u) << Entry<ErrorFn>("Tervix_GetErrorString")(0);
    EXPECT_EQ(Entry<ClassNumFn>("Tervix_GetClassNum")(handle), 3);
    Entry<CloseFn>("Tervix_Close")(handle);
}

TEST_F(SampleBackendTest, ClassifiesSegmentsAndDetects) {
    const TervixHandle model =
        Entry<InitFn>("Tervix_Init")(path_.c_str(), 0, DEVICE_CPU, 0);
    ASSERT_NE(model, 0u);
    Picture picture;

    TervixClass result{-1, 0.0f};
    float scores[3] = {};
    ASSERT_EQ(Entry<ClsFn>("Tervix_Cls_Infer")(model, &picture.image, &result,
                                               scores),
              1);
    EXPECT_EQ(result.index, 0);
    EXPECT_FLOAT_EQ(scores[0] + scores[1] + scores[2], 1.0f);
    EXPECT_EQ(result.score, scores[0]);

    // The fills of 99 and -1 are values no correct result has, so an element left unwritten shows
    // up.
    std::vector<uint8_t> mask(24, 99);
    std::vector<float> probability(24, -1.0f);
    ASSERT_EQ(Entry<Seg3Fn>("Tervix_Seg_InferV2")(model, &picture.image,
                                                  mask.data(), probability.data()),
              1);
    for (int i = 0; i < 24; ++i) {
        // i % 6 is the column: i = 10 is column 4 of the second row, hence blue, class 2.
        EXPECT_EQ(mask[i], i % 6 < 4 ? 0 : 2) << i;
        EXPECT_GT(probability[i], 0.9f) << i;
    }
    int32_t counts[3] = {-1, -1, -1};
    ASSERT_EQ(Entry<Seg2Fn>("Tervix_Seg_InferV3")(model, &picture.image, counts), 1);
    EXPECT_EQ(counts[0], 16);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 8);

    TervixBox boxes[3] = {};
    int32_t found = -1;
    ASSERT_EQ(Entry<DetFn>("Tervix_Det_Infer")(model, &picture.image, boxes, 3,
                                               &found),
              1);
    // Green has no pixels and gets no box, so two of the three slots are used.
    ASSERT_EQ(found, 2);
    EXPECT_EQ(boxes[0].class_index, 0);
    // The score is the class's share of the picture, 16 of 24 pixels; blue has 8 of 24, about
    // 0.33. Right and bottom are exclusive, so columns 0 to 3 give right = 4.
    EXPECT_FLOAT_EQ(boxes[0].score, 16.0f / 24.0f);
    EXPECT_EQ(boxes[0].left, 0);
    EXPECT_EQ(boxes[0].right, 4);
    EXPECT_EQ(boxes[0].top, 0);
    EXPECT_EQ(boxes[0].bottom, 4);
    EXPECT_EQ(boxes[1].class_index, 2);
    EXPECT_EQ(boxes[1].left, 4);
    EXPECT_EQ(boxes[1].right, 6);
    // A share threshold above a third leaves the blue box out.
    ASSERT_EQ(Entry<DetV2Fn>("Tervix_Det_InferV2")(model, &picture.image, boxes,
                                                   3, &found, 0.5f, 0.0f),
              1);
    EXPECT_EQ(found, 1);

    // A per-pixel model takes any size; the same picture read as BGR turns
    // red into blue.
    picture.image.width = 5;
    picture.image.pixel_order = TERVIX_PIXELS_BGR;
    ASSERT_EQ(Entry<Seg2Fn>("Tervix_Seg_InferV3")(model, &picture.image, counts), 1);
    // With the row step still 18, width 5 just drops the last column: each of the 4 rows has 4 red
    // pixels and 1 blue. Swapping the channels then counts 16 for class 2 and 4 for class 0.
    EXPECT_EQ(counts[0], 4);
    EXPECT_EQ(counts[2], 16);

    // Records the contract does not allow fail with a reason.
    picture.image.channels = 2;
    EXPECT_EQ(Entry<ClsFn>("Tervix_Cls_Infer")(model, &picture.image, &result,
                                               nullptr),
              0);
    EXPECT_NE(std::string(Entry<ErrorFn>("Tervix_GetErrorString")(model))
                  .find("channels"),
              std::string::npos);
    picture.image.channels = 1;  // gray has no BGR order
    EXPECT_EQ(Entry<ClsFn>("Tervix_Cls_Infer")(model, &picture.image, &result,
                                               nullptr),
              0);
    // The text is the thread's own copy: a close on another thread leaves
    // it readable (it pointed into the freed model before; AddressSanitizer
    // reported the read).
    const char* text = Entry<ErrorFn>("Tervix_GetErrorString")(model);
    // Copied before the close, so the pointer's text can be compared with it afterwards.
    const std::string before = text;
    ASSERT_FALSE(before.empty());
    std::thread closer([&] { Entry<CloseFn>("Tervix_Close")(model); });
    // Joining first makes sure the close has finished before the text is read again. The model is
    // closed at this point, so the test ends without another close.
    closer.join();
    EXPECT_EQ(std::string(text), before);
}

}  // namespace
