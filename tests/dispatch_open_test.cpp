// Opening models: which back-end a model type and device code select, what
// the back-end receives, and Tervix_InitV2's messages and handle rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/dispatch_harness.h"

namespace dispatch_test {
namespace {

// Opens small model files through Tervix_Init and Tervix_InitV2 and checks which fake back-end was
// called, with what, and what the caller finds in its message buffer and handle afterwards. The
// fakes are reached by building once and releasing again, which leaves the count at 0, so that a
// later build shows a raise by the open under test. One table covers the choice of back-end; the
// InitV2 tests then go through failures before the raise, failures after it, and success. Outputs
// supplies marked buffers, which tell an untouched result from one that was written.
struct Backends {
    FakeControl* torch;
    FakeControl* cpu;
    FakeControl* gpu;
};

// Builds, so that the fakes are loaded and can be reached, and releases.
bool Reach(const Library& lib, const Layout& layout, Backends& backends) {
    lib.Tervix_InitGlobalLog();
    // The order must follow the fields of Backends, since these are filled by position.
    backends = {Fake(layout, kLibTorchFile), Fake(layout, kOpenVinoFile),
                Fake(layout, kTensorRtFile)};
    // The pointers stay in use after this release, so the fakes' control data has to outlast the
    // tear-down.
    lib.Tervix_UnInitGlobalLog();
    return backends.torch && backends.cpu && backends.gpu;
}

TEST(Open, SelectsTheBackendByModelTypeAndDevice) {
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();
    Backends fakes{};
    ASSERT_TRUE(Reach(lib, layout, fakes));

    // The values index by_expect below, so the two orders must agree.
    enum Expect { kNone, kTorch, kCpu, kGpu };
    // The rows state the rule: TORCH goes to LibTorch whatever the device, even 7 or -1; CAFFE and
    // ONXRT go to OpenVINO on the CPU and TensorRT on the GPU; NVTRT works on the GPU only. Other
    // device codes, an unknown magic and lower case select nothing.
    struct Row {
        const char* magic;
        int32_t device;
        Expect backend;
    } const rows[] = {
        {"CAFFE", DEVICE_CPU, kCpu},  {"CAFFE", DEVICE_GPU, kGpu},
        {"CAFFE", 7, kNone},          {"CAFFE", -1, kNone},
        {"TORCH", DEVICE_CPU, kTorch}, {"TORCH", DEVICE_GPU, kTorch},
        {"TORCH", 7, kTorch},         {"TORCH", -1, kTorch},
        {"NVTRT", DEVICE_CPU, kNone}, {"NVTRT", DEVICE_GPU, kGpu},
        {"NVTRT", 2, kNone},          {"ONXRT", DEVICE_CPU, kCpu},
        {"ONXRT", DEVICE_GPU, kGpu},  {"ONXRT", 2, kNone},
        {"XXXXX", DEVICE_CPU, kNone}, {"XXXXX", DEVICE_GPU, kNone},
        {"onxrt", DEVICE_GPU, kNone},
    };
    // Entry 0 is null and stands for no back-end, which is why the loops over k start at 1.
    FakeControl* const by_expect[] = {nullptr, fakes.torch, fakes.cpu,
                                      fakes.gpu};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.magic) + " device " +
                     std::to_string(row.device));
        // The bytes after the magic are no valid model, so the choice can rest on the first five
        // letters alone.
        const std::string path =
            layout.WriteModel(std::string(row.magic) + ".model",
                              std::string(row.magic) + "\x01\x02 body");
        FakeControl* const expected = by_expect[row.backend];

        // Through Tervix_Init: all four arguments as given.
        int before[4];
        for (int k = 1; k < 4; ++k) before[k] = by_expect[k]->calls[kSlotInit];
        // The values -11 and 2147483647 differ from all device codes in the table, so arguments in
        // the wrong order would show in the log.
        const TervixHandle handle =
            lib.Tervix_Init(path.c_str(), -11, row.device, 2147483647);
        // Looks at all three back-ends: the expected one gains exactly one call and the others
        // none. For a kNone row, null equals no entry and all must gain 0.
        for (int k = 1; k < 4; ++k) {
            EXPECT_EQ(by_expect[k]->calls[kSlotInit] - before[k],
                      by_expect[k] == expected ? 1 : 0)
                << "back-end " << k;
        }
        if (expected == nullptr) {
            EXPECT_EQ(handle, 0u);
        } else {
            // The fake numbers its handles from handle_base by its count of opens, so this must be
            // the handle of the latest open, unchanged.
            EXPECT_EQ(handle, expected->handle_base + expected->opened);
            const FakeCall* call = LastLogged(*expected, kSlotInit);
            ASSERT_NE(call, nullptr);
            EXPECT_STREQ(call->text, path.c_str());
            EXPECT_EQ(call->ints[0], -11);
            EXPECT_EQ(call->ints[1], row.device);
            EXPECT_EQ(call->ints[2], 2147483647);
        }

        // Through Tervix_InitV2: the block, handle and buffer as given.
        InitV2Param param{};
        // Writes at most the size of the field and always terminates it.
        std::snprintf(param.model_path, sizeof param.model_path, "%s",
                      path.c_str());
        param.device = row.device;
        TervixHandle v2_handle = 0;
        char message[TERVIX_MESSAGE_SIZE] = {};
        for (int k = 1; k < 4; ++k) before[k] = by_expect[k]->calls[kSlotInitV2];
        const uint8_t opened = lib.Tervix_InitV2(&param, &v2_handle, message);
        for (int k = 1; k < 4; ++k) {
            EXPECT_EQ(by_expect[k]->calls[kSlotInitV2] - before[k],
                      by_expect[k] == expected ? 1 : 0)
                << "back-end " << k;
        }
        EXPECT_EQ(opened, expected != nullptr ? 1 : 0);
        if (expected != nullptr) {
            EXPECT_EQ(v2_handle, expected->handle_base + expected->opened);
            const FakeCall* call = LastLogged(*expected, kSlotInitV2);
            ASSERT_NE(call, nullptr);
            // The addresses must be the caller's own: the back-end works directly on this block,
            // handle and buffer, not on copies in the library.
            EXPECT_EQ(call->pointers[0], reinterpret_cast<uintptr_t>(&param));
            EXPECT_EQ(call->pointers[1],
                      reinterpret_cast<uintptr_t>(&v2_handle));
            EXPECT_EQ(call->pointers[2], reinterpret_cast<uintptr_t>(message));
            EXPECT_EQ(call->ints[0], row.device);
        }
    }
}

// A message buffer filled with a mark byte and a handle location holding a
// mark value, to tell what was written.
struct Outputs {
    // A value that no fake is set to return, so finding it again means the location was not
    // written. Zero would not do, since a failed open could store it.
    static constexpr TervixHandle kMarkHandle = 0xABCDEF0123456789u;
    char message[TERVIX_MESSAGE_SIZE];
    TervixHandle handle = kMarkHandle;
    // Leaves no terminator in the buffer, so it must not be read as a string before something has
    // been written to it.
    Outputs() { std::memset(message, 'x', sizeof message); }

    // The message holds text, its terminator, and the mark after them.
    bool MessageIs(const char* text) const {
        const size_t length = std::strlen(text);
        // The + 1 takes in the terminator. For "opened", bytes 0 to 6 must match and 'x' must
        // follow from byte 7; for "", byte 0 is the terminator and 'x' starts at byte 1. The text
        // has to fit the buffer with its terminator.
        if (std::memcmp(message, text, length + 1) != 0) return false;
        for (size_t i = length + 1; i < sizeof message; ++i) {
            if (message[i] != 'x') return false;
        }
        return true;
    }
    // Stricter than an empty message: writing "" stores a terminator in byte 0 and makes this
    // false.
    bool MessageUntouched() const {
        for (char c : message) {
            if (c != 'x') return false;
        }
        return true;
    }
};

// Both messages are given as escaped bytes, so the encoding of the source file has no influence on
// the comparison.
const char kNullInput[] = "\xCA\xE4\xC8\xEB\xCA\xC7\xBF\xD5\xD6\xB8\xD5\xEB";
const char kInitError[] = "\xB3\xF5\xCA\xBC\xBB\xAF\xD2\xEC\xB3\xA3";

// A path longer than the field is cut without notice. The result always has a terminator, so the
// test for a missing one cannot use this.
InitV2Param ParamFor(const std::string& path, int32_t device) {
    InitV2Param param{};
    std::snprintf(param.model_path, sizeof param.model_path, "%s",
                  path.c_str());
    param.device = device;
    return param;
}

class InitV2 : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.loaded());
        // No TensorRT module: GPU opens find nothing loaded.
        layout_.AddFake(kFakeLibTorch, kLibTorchFile);
        layout_.AddFake(kFakeOpenVino, kOpenVinoFile);
        // Builds to get at the fake and releases at once, so each test starts with nothing built.
        lib_.Tervix_InitGlobalLog();
        cpu_ = Fake(layout_, kOpenVinoFile);
        lib_.Tervix_UnInitGlobalLog();
        ASSERT_NE(cpu_, nullptr);
        onnx_ = layout_.WriteModel("net.model", "ONXRT....{}");
        // This type has no CPU back-end, so opening it with the CPU code fails for lack of a
        // choice, not for lack of a module.
        engine_ = layout_.WriteModel("net.engine", "NVTRT....{}");
    }

    Layout layout_;
    // Must stay below layout_: members are initialized in the order of declaration, and this one
    // is made from the layout.
    Library lib_{layout_};
    FakeControl* cpu_ = nullptr;
    std::string onnx_;
    std::string engine_;
};

TEST_F(InitV2, NullInputsGetTheNullPointerMessageAndNoRaise) {
    const InitV2Param param = ParamFor(onnx_, DEVICE_CPU);
    {
        Outputs out;
        EXPECT_EQ(lib_.Tervix_InitV2(nullptr, &out.handle, out.message), 0);
        EXPECT_TRUE(out.MessageIs(kNullInput));
        // The message is written but the handle location is not, so a caller's old value survives
        // the failure.
        EXPECT_EQ(out.handle, Outputs::kMarkHandle);
    }
    {
        Outputs out;
        EXPECT_EQ(lib_.Tervix_InitV2(&param, nullptr, out.message), 0);
        EXPECT_TRUE(out.MessageIs(kNullInput));
    }
    // With no buffer there is nowhere to put the message, and the call must still return 0.
    EXPECT_EQ(lib_.Tervix_InitV2(nullptr, nullptr, nullptr), 0);
    // Covers all three calls above: had one raised the count, the library would be built now.
    EXPECT_FALSE(lib_.Built());
    EXPECT_EQ(cpu_->calls[kSlotInitV2], 0);
}

TEST_F(InitV2, FailuresBeforeTheRaiseLeaveEverythingUntouched) {
    {
        SCOPED_TRACE("missing file");
        const InitV2Param param =
            ParamFor(layout_.Path("missing.model"), DEVICE_CPU);
        Outputs out;
        EXPECT_EQ(lib_.Tervix_InitV2(&param, &out.handle, out.message), 0);
        EXPECT_TRUE(out.MessageUntouched());
        EXPECT_EQ(out.handle, Outputs::kMarkHandle);
        EXPECT_FALSE(lib_.Built());
    }
    {
        // The field is full, with no terminator. Read on into the device
        // code (31 00 00 00), it would name a readable model file whose
        // open would raise the count.
        SCOPED_TRACE("path without a terminator in its field");
        const std::string dir = layout_.Root() + "/";
        // The subtraction below is unsigned, so a directory longer than the field would wrap to a
        // huge length.
        ASSERT_LT(dir.size(), 200u);
        // Directory and name together fill the field to its last byte: a directory of 30
        // characters gets a name 30 shorter than the field.
        const std::string name(sizeof(InitV2Param::model_path) - dir.size(), 'n');
        layout_.WriteModel(name + "1", "ONXRT....{}");
        InitV2Param param{};
        // Copies raw bytes because a formatted write would put a terminator in the last place and
        // lose the case under test.
        std::memcpy(param.model_path, (dir + name).data(),
                    sizeof param.model_path);
        param.device = 0x31;
        Outputs out;
        EXPECT_EQ(lib_.Tervix_InitV2(&param, &out.handle, out.message), 0);
        EXPECT_TRUE(out.MessageUntouched());
        EXPECT_EQ(out.handle, Outputs::kMarkHandle);
        EXPECT_FALSE(lib_.Built());
    }
    EXPECT_EQ(cpu_->calls[kSlotInitV2], 0);
}

// The count goes up before a back-end is chosen, so all these failures leave the library built and
// the caller owes a release. They differ in the message: untouched when no back-end fits, empty
// when it is not loaded or refuses, the error text for a zero handle.
TEST_F(InitV2, FailuresAfterTheRaise) {
    struct Row {
        const char* what;
        bool engine_file;
        int32_t device;
        uint8_t open_fails;
        uint8_t zero_handle;
        const char* message;  // null: untouched
        int backend_calls;
    } const rows[] = {
        {"no back-end for the device", true, DEVICE_CPU, 0, 0, nullptr, 0},
        {"back-end not loaded", false, DEVICE_GPU, 0, 0, "", 0},
        {"back-end refuses the model", false, DEVICE_CPU, 1, 0, "", 1},
        {"back-end gives a zero handle", false, DEVICE_CPU, 0, 1, kInitError, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Both switches are set in each row, so that none carries over from the row before.
        cpu_->open_fails = row.open_fails;
        cpu_->v2_zero_handle = row.zero_handle;
        // Whatever the back-end writes, a failure replaces it.
        std::snprintf(cpu_->v2_message, sizeof cpu_->v2_message, "%s",
                      "back-end text");
        const int calls_before = cpu_->calls[kSlotInitV2];

        const InitV2Param param =
            ParamFor(row.engine_file ? engine_ : onnx_, row.device);
        Outputs out;
        EXPECT_EQ(lib_.Tervix_InitV2(&param, &out.handle, out.message), 0);
        if (row.message == nullptr) {
            EXPECT_TRUE(out.MessageUntouched());
        } else if (row.backend_calls == 0) {
            EXPECT_TRUE(out.MessageIs(row.message));
        } else {
            // Only the text up to the terminator counts here. The back-end's longer message may
            // leave characters behind it, so the mark is not expected there.
            EXPECT_STREQ(out.message, row.message);  // over the back-end's
        }
        // Once a back-end was called it may have written the location itself, so the mark is
        // checked only without a call.
        if (row.backend_calls == 0) {
            EXPECT_EQ(out.handle, Outputs::kMarkHandle);
        }
        EXPECT_EQ(cpu_->calls[kSlotInitV2] - calls_before, row.backend_calls);

        EXPECT_TRUE(lib_.Built());  // the raise stays
        // One release suffices, which shows that the failed open raised the count once, and the
        // next row starts unbuilt.
        lib_.Tervix_UnInitGlobalLog();
        EXPECT_FALSE(lib_.Built());
    }
}

TEST_F(InitV2, SuccessRecordsTheHandleAndKeepsTheBackendsMessage) {
    std::snprintf(cpu_->v2_message, sizeof cpu_->v2_message, "%s", "opened");
    cpu_->class_num = 21;
    const InitV2Param param = ParamFor(onnx_, DEVICE_CPU);
    Outputs out;
    EXPECT_EQ(lib_.Tervix_InitV2(&param, &out.handle, out.message), 1);
    EXPECT_EQ(out.handle, cpu_->handle_base + cpu_->opened);
    // The mark right after the terminator shows that the library added nothing to the back-end's
    // message.
    EXPECT_TRUE(out.MessageIs("opened"));

    // The answer 21 comes from the fake, so the library must have recorded the handle with its
    // owner during the open.
    EXPECT_EQ(lib_.Tervix_GetClassNum(out.handle), 21);
    lib_.Tervix_Close(out.handle);
    EXPECT_EQ(cpu_->calls[kSlotClose], 1);
    // The open raised the count once and the close lowered it, so no separate release is needed.
    EXPECT_FALSE(lib_.Built());
}

TEST_F(InitV2, NullMessageBufferIsNeverWritten) {
    // Chooses the failure that normally writes the error text, so the library itself has a message
    // to store and must skip it.
    cpu_->v2_zero_handle = 1;
    const InitV2Param param = ParamFor(onnx_, DEVICE_CPU);
    TervixHandle handle = 0;
    EXPECT_EQ(lib_.Tervix_InitV2(&param, &handle, nullptr), 0);
    const FakeCall* call = LastLogged(*cpu_, kSlotInitV2);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->pointers[2], 0u);  // handed on as null
}

}  // namespace
}  // namespace dispatch_test
