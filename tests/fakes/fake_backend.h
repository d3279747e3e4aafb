// The control block of a fake back-end module. A test reaches it through
// the module's FakeBackend_Control export (loading the module's path again
// hands back the instance the library loaded), sets the answers before it
// makes its calls, and reads what the module saw afterwards.
#pragma once

#include <atomic>
#include <cstdint>

// Slots as the back-end contract numbers them.
enum FakeSlot {
    kSlotInitGlobalLog = 1,
    kSlotUnInitGlobalLog,
    kSlotGetDeviceInfo,
    kSlotInit,
    kSlotInitV2,
    kSlotGetInputInfo,
    kSlotGetModelType,
    kSlotGetErrorString,
    kSlotClsInfer,
    kSlotDetInfer,
    kSlotDetInferV2,
    kSlotSegInfer,
    kSlotSegInferV2,
    kSlotSegInferV3,
    kSlotClose,
    kSlotGetLabelName,
    kSlotGetClassNum,
    kSlotCount
};

// One call as it arrived. Unused fields stay zero.
struct FakeCall {
    int32_t slot;
    uint64_t handle;
    uintptr_t pointers[5];  // in argument order
    int32_t ints[3];        // in argument order
    float floats[2];
    char text[264];         // the model path of the open calls
    char cwd[512];          // current directory during the call
};

constexpr int kFakeLogSize = 256;

struct FakeControl {
    // Answers, set by the test.
    uint64_t handle_base;       // opens hand out handle_base + 1, + 2, ...
    uint8_t open_fails;         // Tervix_Init gives 0, Tervix_InitV2 gives 0
    uint8_t v2_zero_handle;     // Tervix_InitV2 says 1 but stores 0
    uint8_t result;             // every other 8-bit entry
    uint8_t device_info;        // Tervix_GetDeviceInfo
    uint8_t null_error_text;    // Tervix_GetErrorString gives null
    int32_t class_num;
    char error_text[64];
    char v2_message[64];        // Tervix_InitV2 writes it into the buffer
    uint32_t hold_us;           // each call stays inside so long
    std::atomic<int>* process_calls;  // shared by the fakes of a test
    uint8_t global_log_throws;  // Tervix_InitGlobalLog throws
    uint8_t close_throws;       // Tervix_Close throws
    // Called from inside Tervix_InitGlobalLog, as a back-end that calls
    // back into the library would.
    void (*on_global_log)(void* context);
    void* on_global_log_context;

    // What the module saw.
    char load_cwd[512];         // current directory when it was loaded
    int32_t loads;              // times its load-time code ran
    int64_t load_tick;          // steady clock at load, in nanoseconds
    int32_t helper_answer;      // from the helper module, where imported
    int32_t opened;
    int32_t overlaps;           // calls that found another call inside
    int32_t calls[kSlotCount];  // by slot, every call
    int32_t logged;             // entries in log
    FakeCall log[kFakeLogSize]; // the first calls in order
};

using FakeBackendControlEntry = FakeControl* (*)();
