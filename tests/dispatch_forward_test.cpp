// The forwarded calls: each reaches the back-end that owns the handle with
// its arguments as given and returns what it answered; Tervix_GetDeviceInfo
// asks the back-ends in order; and no two back-end calls ever overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/dispatch_harness.h"

namespace dispatch_test {
namespace {

// Loads the library against fake back-ends and checks what crosses the boundary in both
// directions. A table pairs a call with the arguments a fake must log, and Expected takes the
// answer from the fake that owns the handle; the tests then compare results, call counters and log
// entries. A fake can be reached through its FakeControl once a raise of the library's count has
// built the back-ends, so the tests raise first, set the answers next and make the checked calls
// last. The device info tests follow the same pattern with the order of asking, and the
// concurrency test joins all three fakes through one shared counter.
void* P(uintptr_t value) { return reinterpret_cast<void*>(value); }

// The arguments after the handle, as the fake logs them.
FakeCall Args(std::vector<uintptr_t> pointers, std::vector<int32_t> ints = {},
              std::vector<float> floats = {}) {
    // Starts zeroed, so entries a row does not name are expected to be 0 in the log too. The
    // copies below check no bounds: a row must not list more values than the arrays in FakeCall
    // hold. Five pointers is the longest list here.
    FakeCall call{};
    std::copy(pointers.begin(), pointers.end(), call.pointers);
    std::copy(ints.begin(), ints.end(), call.ints);
    std::copy(floats.begin(), floats.end(), call.floats);
    return call;
}

// Tells Expected which field of the fake holds the answer, and ExpectNoCallResult whether
// "nothing" is 0 or an empty text.
enum class Answer { kByte, kInt, kText };

struct ForwardRow {
    const char* name;
    int32_t slot;
    Answer answer;
    // Makes the call; the result widened to 64 bits.
    std::function<uint64_t(const Library&, TervixHandle)> call;
    FakeCall args;
};

// Widens the address, not the characters, so a text answer matches only when the library hands on
// the very pointer to the fake's buffer. A copy with equal text would fail.
uint64_t Widen(const char* text) { return reinterpret_cast<uintptr_t>(text); }
uint64_t Widen(uint8_t value) { return value; }
// Goes through uint32_t so that a negative number is not sign-extended: -123456 becomes 4294843840
// with the upper half 0. Expected uses the same overload, so both sides widen alike.
uint64_t Widen(int32_t value) { return static_cast<uint32_t>(value); }

// The pointer arguments are plain numbers whose last digit is the position, such as 0x42 for the
// second one, so a swapped or dropped argument shows. They refer to no memory: the rows work only
// as long as nothing on the way reads through them.
const std::vector<ForwardRow>& ForwardRows() {
    static const std::vector<ForwardRow> rows = {
        {"Tervix_GetInputInfo", kSlotGetInputInfo, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             return Widen(lib.Tervix_GetInputInfo(h, P(0x11), P(0x12), P(0x13),
                                                  P(0x14), P(0x15)));
         },
         Args({0x11, 0x12, 0x13, 0x14, 0x15})},
        {"Tervix_GetModelType", kSlotGetModelType, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             return Widen(lib.Tervix_GetModelType(h));
         },
         Args({})},
        {"Tervix_GetErrorString", kSlotGetErrorString, Answer::kText,
         [](const Library& lib, TervixHandle h) {
             return Widen(lib.Tervix_GetErrorString(h));
         },
         Args({})},
        {"Tervix_Cls_Infer", kSlotClsInfer, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             // The null goes in as an argument like any other, and the log must show 0 in its
             // place while the call still reaches the back-end.
             return Widen(lib.Tervix_Cls_Infer(h, P(0x21), P(0x22), nullptr));
         },
         Args({0x21, 0x22, 0})},
        {"Tervix_Det_Infer", kSlotDetInfer, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             // The int stands between pointers in the call but is logged in an array of its own,
             // so 0x33 is expected as pointer 2 and -5 as int 0.
             return Widen(lib.Tervix_Det_Infer(h, P(0x31), P(0x32), -5, P(0x33)));
         },
         Args({0x31, 0x32, 0x33}, {-5})},
        {"Tervix_Det_InferV2", kSlotDetInferV2, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             // Two floats that differ in value and sign, so that exchanging them cannot go
             // unnoticed.
             return Widen(lib.Tervix_Det_InferV2(h, P(0x41), P(0x42), 300,
                                                 P(0x43), 0.125f, -3.5f));
         },
         Args({0x41, 0x42, 0x43}, {300}, {0.125f, -3.5f})},
        {"Tervix_Seg_Infer", kSlotSegInfer, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             return Widen(lib.Tervix_Seg_Infer(h, nullptr, P(0x52)));
         },
         Args({0, 0x52})},
        {"Tervix_Seg_InferV2", kSlotSegInferV2, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             return Widen(lib.Tervix_Seg_InferV2(h, P(0x61), P(0x62), P(0x63)));
         },
         Args({0x61, 0x62, 0x63})},
        {"Tervix_Seg_InferV3", kSlotSegInferV3, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             return Widen(lib.Tervix_Seg_InferV3(h, P(0x71), P(0x72)));
         },
         Args({0x71, 0x72})},
        {"Tervix_GetLabelName", kSlotGetLabelName, Answer::kByte,
         [](const Library& lib, TervixHandle h) {
             // The smallest int32_t, written as a subtraction because 2147483648 does not fit an
             // int. It must pass through with no range check or clamping.
             return Widen(lib.Tervix_GetLabelName(h, P(0x81), -2147483647 - 1));
         },
         Args({0x81}, {-2147483647 - 1})},
        {"Tervix_GetClassNum", kSlotGetClassNum, Answer::kInt,
         [](const Library& lib, TervixHandle h) {
             return Widen(lib.Tervix_GetClassNum(h));
         },
         Args({})},
    };
    return rows;
}

// The fake must have its answers set before this is read, and must be the owner of the handle used
// in the call.
uint64_t Expected(const ForwardRow& row, const FakeControl& fake) {
    switch (row.answer) {
        case Answer::kByte: return fake.result;
        case Answer::kInt: return Widen(fake.class_num);
        case Answer::kText: return Widen(fake.error_text);
    }
    // All three enumerators return above; this only gives the function a value on its last path.
    return 0;
}

// Without a back-end call: 0, or an empty text that is not null.
void ExpectNoCallResult(const ForwardRow& row, uint64_t result) {
    if (row.answer == Answer::kText) {
        const char* text = reinterpret_cast<const char*>(result);
        // A fatal assertion leaves this helper alone, so after a null text the calling test still
        // goes on with its next row.
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    } else {
        EXPECT_EQ(result, 0u);
    }
}

// Summed over all fakes so that a call to the wrong back-end is seen. An owner's count up by 1
// with the total also up by 1 means that nobody else was called.
int TotalCalls(const std::vector<FakeControl*>& fakes, int32_t slot) {
    int total = 0;
    for (const FakeControl* fake : fakes) total += fake->calls[slot];
    return total;
}

// Both models come from one file and differ only in the device, so only the handle can tell the
// library where a call belongs. LibTorch opens nothing and serves as a bystander in the totals.
TEST(Forward, EveryCallReachesItsOwnerUnchanged) {
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();
    const std::string onnx = layout.WriteModel("net.model", "ONXRT....{}");

    // Builds the back-ends before any open, because handle_base and the answers have to be in
    // place when the first handle is made.
    lib.Tervix_InitGlobalLog();
    FakeControl* gpu = Fake(layout, kTensorRtFile);
    FakeControl* cpu = Fake(layout, kOpenVinoFile);
    FakeControl* torch = Fake(layout, kLibTorchFile);
    ASSERT_TRUE(gpu && cpu && torch);
    // Distinct answers, and GPU handles with the top bit set.
    gpu->handle_base = 0xFFFFFFFF00000000u;
    gpu->result = 0xA5;
    // Negative, to show that all 32 bits of the answer come back unchanged.
    gpu->class_num = -123456;
    std::strcpy(gpu->error_text, "gpu says");
    cpu->result = 0x5A;
    cpu->class_num = 77;
    std::strcpy(cpu->error_text, "cpu says");
    const std::vector<FakeControl*> all = {gpu, cpu, torch};

    const TervixHandle on_gpu = lib.Tervix_Init(onnx.c_str(), 0, DEVICE_GPU, 0);
    const TervixHandle on_cpu = lib.Tervix_Init(onnx.c_str(), 0, DEVICE_CPU, 0);
    // The base plus 1 for the first open. A handle cut to 32 bits anywhere on the way would come
    // back as 1.
    ASSERT_EQ(on_gpu, 0xFFFFFFFF00000001u);
    ASSERT_NE(on_cpu, 0u);

    for (const ForwardRow& row : ForwardRows()) {
        SCOPED_TRACE(row.name);
        // Runs the same function on both owners in turn, so a library that stuck to one back-end
        // would fail on the other.
        for (FakeControl* owner : {gpu, cpu}) {
            const TervixHandle handle = owner == gpu ? on_gpu : on_cpu;
            const int before = TotalCalls(all, row.slot);
            const int owner_before = owner->calls[row.slot];
            EXPECT_EQ(row.call(lib, handle), Expected(row, *owner));
            EXPECT_EQ(owner->calls[row.slot] - owner_before, 1);
            EXPECT_EQ(TotalCalls(all, row.slot) - before, 1);

            // Counting shows that the owner was called; its newest log entry for the slot shows
            // with what.
            const FakeCall* call = LastLogged(*owner, row.slot);
            ASSERT_NE(call, nullptr);
            EXPECT_EQ(call->handle, handle);
            // Compares unused entries as well: they are 0 in Args and have to be 0 in the log.
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(call->pointers[i], row.args.pointers[i]) << i;
            }
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(call->ints[i], row.args.ints[i]) << i;
            }
            for (int i = 0; i < 2; ++i) {
                // Compares bits instead of values, since == would let -0.0 pass for 0.0.
                EXPECT_EQ(std::memcmp(&call->floats[i], &row.args.floats[i],
                                      sizeof(float)),
                          0)
                    << i;
            }
        }

        // No owner, no call: handle 0 and an unknown handle.
        const int before = TotalCalls(all, row.slot);
        ExpectNoCallResult(row, row.call(lib, 0));
        // Two handles exist at this point and this number is neither of them, so it has no owner
        // although it lies close to a valid CPU handle.
        ExpectNoCallResult(row, row.call(lib, on_cpu + 999));
        EXPECT_EQ(TotalCalls(all, row.slot), before);
    }

    // Closed handles are no one's.
    lib.Tervix_Close(on_gpu);
    lib.Tervix_Close(on_cpu);
    // One close each, at the back-end that made the handle.
    EXPECT_EQ(gpu->calls[kSlotClose], 1);
    EXPECT_EQ(cpu->calls[kSlotClose], 1);
    lib.Tervix_InitGlobalLog();  // keep the back-ends built
    for (const ForwardRow& row : ForwardRows()) {
        SCOPED_TRACE(row.name);
        const int before = TotalCalls(all, row.slot);
        // The back-ends did issue these numbers once, so the empty answers show that closing
        // removed the library's record of the owner.
        ExpectNoCallResult(row, row.call(lib, on_gpu));
        ExpectNoCallResult(row, row.call(lib, on_cpu));
        EXPECT_EQ(TotalCalls(all, row.slot), before);
    }
}

TEST(Forward, ErrorStringIsNeverNull) {
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();
    const std::string onnx = layout.WriteModel("net.model", "ONXRT....{}");
    // This open is the first call, so it is also what builds the back-ends; the fake can be
    // reached only after it.
    const TervixHandle handle =
        lib.Tervix_Init(onnx.c_str(), 0, DEVICE_GPU, 0);
    ASSERT_NE(handle, 0u);
    FakeControl* gpu = Fake(layout, kTensorRtFile);
    ASSERT_NE(gpu, nullptr);
    // Makes the fake answer with a null pointer, which the library has to turn into an empty text.
    gpu->null_error_text = 1;

    const char* text = lib.Tervix_GetErrorString(handle);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    // The back-end was asked, so the empty text above replaces its null and is not the answer for
    // a handle without an owner.
    EXPECT_EQ(gpu->calls[kSlotGetErrorString], 1);
}

// A non-zero answer ends the search, and a missing module counts like a 0. OpenVINO is loaded in
// each row but must never be asked.
TEST(DeviceInfo, AsksTensorRtFirstAndLibTorchOnlyAfterAZero) {
    struct Row {
        const char* what;
        bool gpu_module;
        uint8_t gpu_answer;
        uint8_t torch_answer;
        uint8_t result;
        int gpu_calls;
        int torch_calls;
    } const rows[] = {
        {"gpu answers", true, 4, 9, 4, 1, 0},
        {"gpu says 0", true, 0, 9, 9, 1, 1},
        {"both say 0", true, 0, 0, 0, 1, 1},
        {"no gpu module", false, 0, 9, 9, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The distance from the start of the array is the row's index, so the layouts get the
        // suffixes -0 to -3 and do not share one.
        Layout layout(std::string("-") + std::to_string(&row - rows));
        Library lib(layout);
        ASSERT_TRUE(lib.loaded());
        layout.AddFake(kFakeLibTorch, kLibTorchFile);
        layout.AddFake(kFakeOpenVino, kOpenVinoFile);
        if (row.gpu_module) layout.AddFake(kFakeTensorRt, kTensorRtFile);

        lib.Tervix_InitGlobalLog();
        FakeControl* torch = Fake(layout, kLibTorchFile);
        FakeControl* cpu = Fake(layout, kOpenVinoFile);
        // Without the module there is no fake to reach, so gpu stays null and the checks on it are
        // skipped.
        FakeControl* gpu = row.gpu_module ? Fake(layout, kTensorRtFile) : nullptr;
        ASSERT_TRUE(torch && cpu && (gpu || !row.gpu_module));
        torch->device_info = row.torch_answer;
        cpu->device_info = 66;  // would show if it were asked
        if (gpu) gpu->device_info = row.gpu_answer;

        char info[64];
        // In the row "gpu says 0", TensorRT answers 0, LibTorch is asked next and says 9, and 9 is
        // returned after one call to each.
        EXPECT_EQ(lib.Tervix_GetDeviceInfo(info), row.result);
        EXPECT_EQ(torch->calls[kSlotGetDeviceInfo], row.torch_calls);
        EXPECT_EQ(cpu->calls[kSlotGetDeviceInfo], 0);
        if (gpu) {
            EXPECT_EQ(gpu->calls[kSlotGetDeviceInfo], row.gpu_calls);
            // The log is read only where a call is expected, as there is no entry otherwise. The
            // logged pointer must be the caller's own buffer.
            if (row.gpu_calls) {
                EXPECT_EQ(LastLogged(*gpu, kSlotGetDeviceInfo)->pointers[0],
                          reinterpret_cast<uintptr_t>(info));
            }
        }
        if (row.torch_calls) {
            EXPECT_EQ(LastLogged(*torch, kSlotGetDeviceInfo)->pointers[0],
                      reinterpret_cast<uintptr_t>(info));
        }
    }
}

TEST(DeviceInfo, BuildsOnlyWhenNothingIsBuilt) {
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();
    char info[64];

    // A null argument: nothing at all.
    testing::internal::CaptureStdout();
    // A build prints, so the empty capture shows that nothing was built.
    EXPECT_EQ(lib.Tervix_GetDeviceInfo(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // As the first call it builds, and raises the count once.
    testing::internal::CaptureStdout();
    lib.Tervix_GetDeviceInfo(info);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout));
    EXPECT_TRUE(lib.Built());
    // A single release must be enough to tear down; if the call above had raised the count twice,
    // the library would still be built.
    lib.Tervix_UnInitGlobalLog();
    EXPECT_FALSE(lib.Built());

    // Once built, it does not raise.
    lib.Tervix_InitGlobalLog();
    // The count is 1 here and has to stay 1, so that the one release below brings it to 0.
    lib.Tervix_GetDeviceInfo(info);
    lib.Tervix_UnInitGlobalLog();
    EXPECT_FALSE(lib.Built());
}

// Threads open, use and close models on all three back-ends at once, while
// builds and tear-downs come and go with the count. Every fake stays inside
// each call for a while and notes any other back-end call that comes in
// meanwhile.
TEST(Concurrency, BackendCallsNeverOverlap) {
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();
    const std::string onnx = layout.WriteModel("net.model", "ONXRT....{}");
    const std::string torch_model = layout.WriteModel("net.pt", "TORCH{}");

    // One counter for all three fakes, so that calls overlapping in different back-ends are
    // noticed as well as those within one.
    std::atomic<int> in_backends{0};
    lib.Tervix_InitGlobalLog();
    FakeControl* fakes[] = {Fake(layout, kLibTorchFile),
                            Fake(layout, kOpenVinoFile),
                            Fake(layout, kTensorRtFile)};
    // The order of the array matches kind in the threads: LibTorch gives 100 and 1, OpenVINO 200
    // and 2, TensorRT 300 and 3. Changing one order without the other makes correct answers count
    // as wrong.
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(fakes[k], nullptr);
        fakes[k]->process_calls = &in_backends;
        fakes[k]->hold_us = 20;
        fakes[k]->class_num = 100 * (k + 1);
        fakes[k]->result = static_cast<uint8_t>(k + 1);
    }
    // Takes the count back to 0, so that the threads themselves cause the builds. The settings
    // made above have to survive this tear-down, because the threads check against them.
    lib.Tervix_UnInitGlobalLog();

    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::atomic<int> opens{0};
    std::atomic<int> wrong{0};
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Mixes the back-ends over threads and rounds: thread 1 in round 4 gets 5 % 3 = 2,
                // the ONNX file on the GPU.
                const int kind = (t + round) % 3;  // LibTorch, OpenVINO, TensorRT
                const std::string& path = kind == 0 ? torch_model : onnx;
                const int32_t device = kind == 2 ? DEVICE_GPU : DEVICE_CPU;
                TervixHandle handle = 0;
                // Even rounds open through Tervix_Init and odd ones through Tervix_InitV2, so both
                // ways in compete with each other.
                if (round % 2 == 0) {
                    handle = lib.Tervix_Init(path.c_str(), t, device, round);
                } else {
                    InitV2Param param{};
                    std::snprintf(param.model_path, sizeof param.model_path,
                                  "%s", path.c_str());
                    param.device = device;
                    if (!lib.Tervix_InitV2(&param, &handle, nullptr)) handle = 0;
                }
                // Threads count failures and leave the assertions to the main thread after the
                // joins. No handle means nothing to close, so the round ends here.
                if (handle == 0) {
                    ++wrong;
                    continue;
                }
                ++opens;
                if (lib.Tervix_GetClassNum(handle) != 100 * (kind + 1)) ++wrong;
                if (lib.Tervix_Det_InferV2(handle, nullptr, nullptr, 1, nullptr,
                                           0.5f, 0.5f) != kind + 1) {
                    ++wrong;
                }
                if (lib.Tervix_GetErrorString(handle) == nullptr) ++wrong;
                char info[16];
                // The open model keeps the count above 0, so this call cannot raise it. A raise
                // here would have no matching release and break the final check.
                lib.Tervix_GetDeviceInfo(info);
                lib.Tervix_Close(handle);
            }
        });
    }
    // The capture and the fakes' counters are read after all threads have ended, when they no
    // longer change.
    for (std::thread& thread : threads) thread.join();
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(opens.load(), kThreads * kRounds);
    int closes = 0;
    for (const FakeControl* fake : fakes) {
        EXPECT_EQ(fake->overlaps, 0);
        closes += fake->calls[kSlotClose];
    }
    // The closes of all fakes together equal the opens, 8 * 25 = 200 when nothing failed.
    EXPECT_EQ(closes, opens.load());
    // Three lines for every build the threads caused.
    const int builds = fakes[0]->calls[kSlotInitGlobalLog] - 1;
    // The setup's own build is subtracted because it ran before the capture began. How many more
    // there are depends on timing, so only the first is certain.
    EXPECT_GE(builds, 1);
    // Compares lengths: with three builds, the capture must be three times as long as the output
    // of one.
    EXPECT_EQ(printed.size(), BuildOutput(layout).size() * builds);
    // The last close took the count back to 0.
    EXPECT_FALSE(lib.Built());
}

}  // namespace
}  // namespace dispatch_test
