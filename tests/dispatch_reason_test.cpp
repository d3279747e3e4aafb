// Tervix_GetInitErrorString: the reason of the calling thread's last failed
// open, from the library's own checks and from the back-end that refused.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/dispatch_harness.h"

namespace dispatch_test {
namespace {

// How a row opens its model.
enum class Road { kInit, kInitV2, kBoth };

// Outcome of one open: whether the call reported success, and the thread's reason read straight
// after it, on success too.
struct Opened {
    bool ok;
    std::string reason;
};

// Passes the path on as it is, null included, so the library's own null check can be reached. The
// reason is copied into a std::string before the close, so later calls into the library cannot
// alter what the test compares.
Opened OpenByInit(const Library& lib, const char* path, int32_t device) {
    const TervixHandle handle = lib.Tervix_Init(path, 0, device, 0);
    Opened result{handle != 0, lib.Tervix_GetInitErrorString()};
    if (handle != 0) lib.Tervix_Close(handle);
    return result;
}

// The path is an array inside the block and cannot itself be null, so a null path here stands for
// a null block. Success is judged by the returned flag and not by the handle, which lets a row
// test a reported success with handle 0.
Opened OpenByInitV2(const Library& lib, const char* path, int32_t device) {
    InitV2Param param{};
    if (path != nullptr) {
        // snprintf cuts the text to the field and terminates it, so a path has to fit with its
        // terminator or the expected reason will no longer match.
        std::snprintf(param.model_path, sizeof param.model_path, "%s", path);
    }
    param.device = device;
    TervixHandle handle = 0;
    char message[TERVIX_MESSAGE_SIZE] = {};
    const uint8_t ok = lib.Tervix_InitV2(path != nullptr ? &param : nullptr,
                                         &handle, message);
    Opened result{ok != 0, lib.Tervix_GetInitErrorString()};
    if (ok != 0) lib.Tervix_Close(handle);
    return result;
}

// Each part must appear in the reason, in this order.
void ExpectParts(const std::string& reason,
                 std::initializer_list<std::string> parts) {
    // Where the next search starts. With the reason "ab, ab" and the parts "ab", "ab", the first
    // is found at 0, the search moves to 2 and the second is found at 4, so one occurrence cannot
    // satisfy two parts.
    size_t at = 0;
    for (const std::string& part : parts) {
        const size_t found = reason.find(part, at);
        EXPECT_NE(found, std::string::npos)
            << "\"" << part << "\" missing from \"" << reason << "\"";
        // EXPECT_NE does not leave the function. Going on would add the part's size to npos, which
        // wraps to a small offset and makes the later searches meaningless.
        if (found == std::string::npos) return;
        at = found + part.size();
    }
}

// Fixture with fake LibTorch and OpenVINO modules and a valid ONXRT file. CPU opens of that file
// reach the OpenVINO fake, whose answers the tests steer through cpu_.
class InitError : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.loaded());
        // No TensorRT module: GPU opens find it missing.
        layout_.AddFake(kFakeLibTorch, kLibTorchFile);
        layout_.AddFake(kFakeOpenVino, kOpenVinoFile);
        // This raise and the release below leave the count at 0 again, so each test's first open
        // past the file test builds the back-ends itself. The modules stay in memory after the
        // tear-down, which keeps cpu_ usable.
        lib_.Tervix_InitGlobalLog();
        cpu_ = Fake(layout_, kOpenVinoFile);
        lib_.Tervix_UnInitGlobalLog();
        ASSERT_NE(cpu_, nullptr);
        onnx_ = layout_.WriteModel("net.onx", "ONXRT....{}");
    }
    // An open that fails after the file test keeps its raise, so a test may end with several held;
    // the loop releases until nothing is built.
    void TearDown() override {
        while (lib_.Built()) lib_.Tervix_UnInitGlobalLog();
    }

    // Must stay declared before lib_, which is constructed from it; members are destroyed in
    // reverse, so the library goes first.
    Layout layout_;
    Library lib_{layout_};
    FakeControl* cpu_ = nullptr;
    std::string onnx_;
};

// Runs a table of failing opens, most of them through both entry points, and checks that each
// gives the same reason on either road.
TEST_F(InitError, EveryFailureNamesItsFileAndCause) {
    // The reason shows the first five bytes, 89 50 4E 47 0D here, and prints those that are not
    // printable as '?', hence "?PNG?" in the row below.
    const std::string png = layout_.WriteModel(
        "photo.onx", std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR....");
    // A raw ONNX protobuf: a field tag and a version, no header.
    const std::string raw = layout_.WriteModel(
        "raw.onnx", std::string("\x08\x07\x12\x07pytorch", 11));
    const std::string empty = layout_.WriteModel("empty.onx", "");
    // Shorter than the five-letter magic, so the reason gives the length and all the bytes: 4F 4E
    // 58.
    const std::string short_file = layout_.WriteModel("short.onx", "ONX");
    const std::string engine = layout_.WriteModel("net.engine", "NVTRT....{}");
    const std::string caffe = layout_.WriteModel("net.caffe", "CAFFE....{}");
    const std::string missing = layout_.Path("missing.onx");
    // SetUp put the fake OpenVINO module in this directory, so the path exists but is no regular
    // file.
    const std::string folder = layout_.Path(kOpenVinoDir);
    // Nothing is placed at this path; the reason must still spell it out.
    const std::string gpu_module = layout_.Path(kTensorRtFile);

    struct Row {
        const char* what;
        Road road;
        const std::string* path;  // null: no path at all
        int32_t device;
        // Runs after the fake's switches are reset, so a row sets only what differs from a willing
        // back-end.
        std::function<void()> arrange;
        // The strings live as long as the rows array, because each row is initialised in place
        // from its braces. A copy of a Row would only point at them, so do not return or store one
        // beyond the array.
        std::initializer_list<std::string> parts;
    };
    // Every row's arrange is called, and an empty std::function would throw
    // std::bad_function_call.
    const auto nothing = [] {};
    const Row rows[] = {
        {"null path", Road::kInit, nullptr, DEVICE_CPU, nothing,
         {"no model path given"}},
        {"null block", Road::kInitV2, nullptr, DEVICE_CPU, nothing,
         {"no parameter block given"}},
        {"no such file", Road::kBoth, &missing, DEVICE_CPU, nothing,
         {missing + ": no such file"}},
        {"a folder", Road::kBoth, &folder, DEVICE_CPU, nothing,
         {folder + ": not a regular file"}},
        {"a PNG renamed", Road::kBoth, &png, DEVICE_CPU, nothing,
         {png + ": not a model file: it begins with 89 50 4E 47 0D (\"?PNG?\")",
          "CAFFE, TORCH, NVTRT, ONXRT"}},
        {"a raw ONNX body", Road::kBoth, &raw, DEVICE_CPU, nothing,
         {raw + ": not a model file: it begins with 08 07 12 07 70"}},
        {"an empty file", Road::kBoth, &empty, DEVICE_CPU, nothing,
         {empty + ": not a model file: it is empty"}},
        {"three bytes", Road::kBoth, &short_file, DEVICE_CPU, nothing,
         {short_file + ": not a model file: it holds only 3 bytes, 4F 4E 58"}},
        {"NVTRT on the CPU", Road::kBoth, &engine, DEVICE_CPU, nothing,
         {engine + ": an NVTRT file, which device code 0 does not serve: "
                   "NVTRT files open on DEVICE_GPU (1) only"}},
        {"CAFFE on device 7", Road::kBoth, &caffe, 7, nothing,
         {caffe + ": a CAFFE file, which device code 7 does not serve: "
                  "CAFFE files open on DEVICE_CPU (0) and DEVICE_GPU (1)"}},
        {"module missing", Road::kBoth, &onnx_, DEVICE_GPU, nothing,
         {onnx_ + ": the TensorRT back-end module " + gpu_module +
          " is missing"}},
        {"back-end refuses with its reason", Road::kBoth, &onnx_, DEVICE_CPU,
         [&] {
             cpu_->open_fails = 1;
             std::snprintf(cpu_->error_text, sizeof cpu_->error_text, "%s",
                           "height 48, the parameters give 96");
         },
         {"OpenVINO back-end: height 48, the parameters give 96"}},
        {"back-end refuses without a reason", Road::kBoth, &onnx_, DEVICE_CPU,
         [&] {
             cpu_->open_fails = 1;
             cpu_->error_text[0] = '\0';
         },
         {"OpenVINO back-end: " + onnx_ + ": the back-end refused the file"}},
        {"back-end's error text is null", Road::kBoth, &onnx_, DEVICE_CPU,
         [&] {
             cpu_->open_fails = 1;
             cpu_->null_error_text = 1;
         },
         {"OpenVINO back-end: " + onnx_ + ": the back-end refused the file"}},
        {"success with a zero handle", Road::kInitV2, &onnx_, DEVICE_CPU,
         [&] { cpu_->v2_zero_handle = 1; },
         {"OpenVINO back-end: " + onnx_ +
          ": the back-end reported success but gave handle 0"}},
    };
    for (const Row& row : rows) {
        for (Road road : {Road::kInit, Road::kInitV2}) {
            // A kBoth row passes on both rounds; "null path" runs only with Tervix_Init and
            // "success with a zero handle" only with Tervix_InitV2.
            if (row.road != Road::kBoth && row.road != road) continue;
            SCOPED_TRACE(std::string(row.what) +
                         (road == Road::kInit ? " (Tervix_Init)"
                                              : " (Tervix_InitV2)"));
            // All rows share one fake, so a refusal set by an earlier row, or by the same row's
            // first round, has to be cleared here.
            cpu_->open_fails = 0;
            cpu_->v2_zero_handle = 0;
            cpu_->null_error_text = 0;
            // Leaves a text in the back-end that no row expects. In the zero-handle row the path
            // must follow "OpenVINO back-end: " directly, so this text cannot take the place of
            // the library's own reason.
            std::snprintf(cpu_->error_text, sizeof cpu_->error_text, "%s",
                          "stale");
            row.arrange();
            const char* path = row.path != nullptr ? row.path->c_str() : nullptr;
            const Opened opened = road == Road::kInit
                                      ? OpenByInit(lib_, path, row.device)
                                      : OpenByInitV2(lib_, path, row.device);
            EXPECT_FALSE(opened.ok);
            ExpectParts(opened.reason, row.parts);
            // The handle-less error text stays the library's empty one.
            EXPECT_STREQ(lib_.Tervix_GetErrorString(0), "");
        }
        while (lib_.Built()) lib_.Tervix_UnInitGlobalLog();
    }
}

TEST_F(InitError, AnUnterminatedPathFieldIsNamedSo) {
    InitV2Param param{};
    // Fills the field to its last byte, leaving no zero to end the path.
    std::memset(param.model_path, 'n', sizeof param.model_path);
    TervixHandle handle = 0;
    EXPECT_EQ(lib_.Tervix_InitV2(&param, &handle, nullptr), 0);
    EXPECT_STREQ(lib_.Tervix_GetInitErrorString(),
                 "the model path fills its 260-byte field without a "
                 "terminator");
}

TEST_F(InitError, ASuccessEmptiesItAndEachThreadHasItsOwn) {
    EXPECT_STREQ(lib_.Tervix_GetInitErrorString(), "");  // before any open
    const std::string missing = layout_.Path("missing.onx");
    EXPECT_FALSE(OpenByInit(lib_, missing.c_str(), DEVICE_CPU).ok);
    // Copied, since the opens that follow on this thread change what the library returns.
    const std::string failed = lib_.Tervix_GetInitErrorString();
    EXPECT_EQ(failed, missing + ": no such file");

    // Another thread's opens leave this thread's reason alone.
    std::string other_before;
    std::string other_after;
    std::thread other([&] {
        // This thread has opened nothing yet, so it must see an empty reason although the first
        // thread already holds one.
        other_before = lib_.Tervix_GetInitErrorString();
        const Opened opened = OpenByInit(lib_, onnx_.c_str(), DEVICE_CPU);
        EXPECT_TRUE(opened.ok);
        other_after = lib_.Tervix_GetInitErrorString();
        EXPECT_FALSE(OpenByInitV2(lib_, missing.c_str(), DEVICE_CPU).ok);
    });
    // The two strings are written by the other thread and may be read only after the join.
    other.join();
    EXPECT_EQ(other_before, "");
    EXPECT_EQ(other_after, "");
    EXPECT_EQ(lib_.Tervix_GetInitErrorString(), failed);

    // A success on this thread empties it, on both roads.
    EXPECT_TRUE(OpenByInit(lib_, onnx_.c_str(), DEVICE_CPU).ok);
    EXPECT_STREQ(lib_.Tervix_GetInitErrorString(), "");
    // Sets a reason again, so that the check after the Tervix_InitV2 success has something to see
    // emptied.
    EXPECT_FALSE(OpenByInit(lib_, missing.c_str(), DEVICE_CPU).ok);
    EXPECT_TRUE(OpenByInitV2(lib_, onnx_.c_str(), DEVICE_CPU).ok);
    EXPECT_STREQ(lib_.Tervix_GetInitErrorString(), "");
}

// The reason InitV2 gives is the library's; the caller's message buffer
// still holds what the rules say (emptied on a refusal).
TEST_F(InitError, TheMessageBufferKeepsItsRules) {
    cpu_->open_fails = 1;
    std::snprintf(cpu_->error_text, sizeof cpu_->error_text, "%s", "bad body");
    // Differs from error_text on purpose: the reason must come out as "bad body", which shows
    // which of the two texts the library took.
    std::snprintf(cpu_->v2_message, sizeof cpu_->v2_message, "%s", "v2 text");
    InitV2Param param{};
    std::snprintf(param.model_path, sizeof param.model_path, "%s", onnx_.c_str());
    TervixHandle handle = 0;
    char message[TERVIX_MESSAGE_SIZE];
    // Filled with a visible character, so an empty string afterwards can only come from the
    // library writing to it.
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(lib_.Tervix_InitV2(&param, &handle, message), 0);
    EXPECT_STREQ(message, "");
    EXPECT_STREQ(lib_.Tervix_GetInitErrorString(), "OpenVINO back-end: bad body");
}

// A module that is there but cannot serve: each reason names its file.
TEST(InitErrorModules, AModuleThatDoesNotServeIsNamedWithItsReason) {
    struct Row {
        const char* what;
        std::function<void(Layout&)> arrange;
        // The end of the expected reason, directly after the module's path.
        std::string cause;
        bool loader_text;  // the loader's own text follows the cause
    } const rows[] = {
        {"lacks Tervix_Init",
         [](Layout& layout) { layout.AddFake(kFakeNoInit, kOpenVinoFile); },
         " lacks Tervix_Init", false},
        {"no module at all",
         [](Layout& layout) {
             // The file exists, so the reason must be that it does not load, not that it is
             // missing.
             layout.WriteModel(kOpenVinoFile, "these bytes are no module");
         },
         " does not load: ", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row has its own folder and library, so neither a loaded module nor a held raise
        // carries over to the next.
        Layout layout(std::string("_") + row.what);
        Library lib(layout);
        ASSERT_TRUE(lib.loaded());
        // Has to come before the first open, which is what builds the back-ends and looks for the
        // module.
        row.arrange(layout);
        const std::string model = layout.WriteModel("net.onx", "ONXRT....{}");
        const std::string module = layout.Path(kOpenVinoFile);
        // The first failed open keeps its raise, so the second finds the back-ends already built
        // and must still give the full cause.
        for (bool v2 : {false, true}) {
            const Opened opened =
                v2 ? OpenByInitV2(lib, model.c_str(), DEVICE_CPU)
                   : OpenByInit(lib, model.c_str(), DEVICE_CPU);
            EXPECT_FALSE(opened.ok);
            ExpectParts(opened.reason, {model + ": the OpenVINO back-end module " +
                                            module + row.cause});
            // The loader's own text follows, whatever it says.
            const size_t before =
                (model + ": the OpenVINO back-end module " + module + row.cause)
                    .size();
            if (row.loader_text) {
                EXPECT_GT(opened.reason.size(), before + 5) << opened.reason;
            } else {
                // The expected text was found in the reason, so equal length means that the reason
                // is exactly that text with nothing around it.
                EXPECT_EQ(opened.reason.size(), before) << opened.reason;
            }
        }
        while (lib.Built()) lib.Tervix_UnInitGlobalLog();
    }
}

TEST(InitErrorModules, AModuleWhoseSetUpThrowsIsNamed) {
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddFake(kFakeOpenVino, kOpenVinoFile);
    // A first build with a working set-up, released again at once. The count is then 0, so the
    // open below builds anew and runs the set-up of the module still in memory a second time, now
    // with the throw switched on.
    lib.Tervix_InitGlobalLog();
    FakeControl* cpu = Fake(layout, kOpenVinoFile);
    lib.Tervix_UnInitGlobalLog();
    ASSERT_NE(cpu, nullptr);
    cpu->global_log_throws = 1;  // at the next set-up
    const std::string model = layout.WriteModel("net.onx", "ONXRT....{}");
    EXPECT_FALSE(OpenByInit(lib, model.c_str(), DEVICE_CPU).ok);
    EXPECT_EQ(std::string(lib.Tervix_GetInitErrorString()),
              model + ": the OpenVINO back-end module " +
                  layout.Path(kOpenVinoFile) +
                  " failed in its Tervix_InitGlobalLog");
    cpu->global_log_throws = 0;
    while (lib.Built()) lib.Tervix_UnInitGlobalLog();
}

}  // namespace
}  // namespace dispatch_test
