// A fake back-end module, built several times: as the three back-ends
// (FAKE_HANDLE_BASE tells their handles apart) and as variants without
// Tervix_Init (FAKE_NO_INIT), without Tervix_InitGlobalLog
// (FAKE_NO_GLOBAL_LOG), or importing a helper module that lies only in its
// sub-directory (FAKE_NEEDS_HELPER), or calling its own entries by name
// (FAKE_CALLS_ITSELF): Tervix_GetDeviceInfo from its Tervix_InitGlobalLog
// and Tervix_Init from its Tervix_InitV2, calls that must reach this module
// and not the library's exports of the same names.
#include "fake_backend.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tervix.h"

#ifdef _WIN32
// C linkage leaves the entry names unmangled, so a loader can look them up as plain strings;
// dllexport puts them in the DLL's export table.
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the entries exported even when the module is built with hidden symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifdef FAKE_NEEDS_HELPER
extern "C" int FakeHelper_Answer();
#endif

namespace {

// Static storage zeroes this block before any constructor runs, so answers that LoadTime does not
// set start as 0 or null and every counter starts at 0.
FakeControl control;
std::mutex log_mutex;     // keeps the log whole; never serialises calls
std::atomic<int> inside;  // calls in this module right now

// Cuts what does not fit and still terminates: a 300-character path put into a 264-byte field
// keeps its first 263 characters.
void CopyText(char* to, size_t size, const std::string& text) {
    std::snprintf(to, size, "%s", text.c_str());
}

// The error_code overload reports an unreadable current directory as an error instead of throwing,
// and the result is then an empty string.
std::string CurrentDir() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

#ifdef FAKE_NO_INIT
// This variant is released as soon as it is found lacking; what it saw
// goes to a file in its load-time directory, which outlives it.
std::string events_file;
// Opened and closed for each event, so a line is written out before the module can go away. A file
// that cannot be opened drops the event silently.
void NoteEvent(const char* event) {
    if (std::FILE* file = std::fopen(events_file.c_str(), "a")) {
        std::fprintf(file, "%s\n", event);
        std::fclose(file);
    }
}
#endif

// The static object below runs this constructor when the module is loaded. It is defined after
// control and events_file, so both exist before it and are still there when it is destroyed.
struct LoadTime {
    LoadTime() {
        control.handle_base = FAKE_HANDLE_BASE;
        // Entries that answer with result report success unless a test says otherwise; device_info
        // and class_num stay 0.
        control.result = 1;
        CopyText(control.load_cwd, sizeof control.load_cwd, CurrentDir());
        ++control.loads;
        // Steady-clock readings never run backwards, so the load times of several modules can be
        // compared for order; the value alone has no calendar meaning.
        control.load_tick =
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
#ifdef FAKE_NEEDS_HELPER
        control.helper_answer = FakeHelper_Answer();
#endif
#ifdef FAKE_NO_INIT
        // Fixed at load, so later events reach the same file even after the current directory has
        // changed.
        events_file = CurrentDir() + "/no_init_events.txt";
        NoteEvent("load");
#endif
    }
#ifdef FAKE_NO_INIT
    ~LoadTime() { NoteEvent("unload"); }
#endif
} load_time;

// Marks one call from entry to return: notices any other call inside this
// module, or inside any fake of the test, and logs the call on leaving.
class Call {
public:
    // Fills in the record, enters the counters, then holds. fetch_add returns the count before the
    // addition: with two calls inside, the first sees 0 and the second sees 1, so the later one
    // alone reports the overlap.
    explicit Call(int32_t slot) {
        record_.slot = slot;
        CopyText(record_.cwd, sizeof record_.cwd, CurrentDir());
        bool overlapped = inside.fetch_add(1) != 0;
        // Both counters are raised whatever the first one showed, because the destructor lowers
        // both. The shared one also notices a call that is inside another fake while this module's
        // own count is 0.
        if (control.process_calls != nullptr &&
            control.process_calls->fetch_add(1) != 0) {
            overlapped = true;
        }
        if (overlapped) {
            // overlaps is a plain integer, so the increment needs the lock; a call seen by both
            // counters still adds just one.
            std::lock_guard<std::mutex> hold(log_mutex);
            ++control.overlaps;
        }
        // The wait comes after the counting and outside the lock, so a second call can enter and
        // be noticed meanwhile.
        if (control.hold_us != 0) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(control.hold_us));
        }
    }
    // Runs on a normal return and while an exception unwinds, so entries that throw are logged
    // too. The log is in order of leaving: a nested call stands before the one that made it.
    ~Call() {
        {
            std::lock_guard<std::mutex> hold(log_mutex);
            ++control.calls[record_.slot];
            // Once 256 records are held the log stops growing, while calls goes on counting.
            if (control.logged < kFakeLogSize) {
                control.log[control.logged++] = record_;
            }
        }
        // The pointer is read afresh here, so a test must not set or clear process_calls while a
        // call is inside, or the shared count loses its balance.
        if (control.process_calls != nullptr) control.process_calls->fetch_sub(1);
        inside.fetch_sub(1);
    }
    // A copy would log the call twice and lower the counters twice.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Entries write their arguments through this reference; the record is copied into the log when
    // the Call ends.
    FakeCall& record() { return record_; }

    // Under the log lock: opens may come from several threads at once when
    // the library's lock is broken, and the handles must still differ.
    uint64_t NextHandle() {
        std::lock_guard<std::mutex> hold(log_mutex);
        return control.handle_base + static_cast<uint64_t>(++control.opened);
    }

private:
    FakeCall record_{};
};

// Kept as a number, to be compared with the pointer a test passed and not to be followed.
uintptr_t Address(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

}  // namespace

// Makes no Call, so fetching the block leaves the counts and the log alone.
FAKE_EXPORT FakeControl* FakeBackend_Control() { return &control; }

#ifndef FAKE_NO_GLOBAL_LOG
FAKE_EXPORT void Tervix_InitGlobalLog() {
#ifdef FAKE_NO_INIT
    NoteEvent("Tervix_InitGlobalLog");
#endif
    Call call(kSlotInitGlobalLog);
#ifdef FAKE_CALLS_ITSELF
    unsigned char info[64] = {};
    Tervix_GetDeviceInfo(info);
#endif
    // The Call is still open here, so a callback that comes back into this module counts as an
    // overlap.
    if (control.on_global_log != nullptr) {
        control.on_global_log(control.on_global_log_context);
    }
    if (control.global_log_throws) {
        throw std::runtime_error("fake: initialisation failed");
    }
}
#endif

FAKE_EXPORT void Tervix_UnInitGlobalLog() { Call call(kSlotUnInitGlobalLog); }

// Records the address and leaves the caller's buffer unwritten.
FAKE_EXPORT uint8_t Tervix_GetDeviceInfo(void* info) {
    Call call(kSlotGetDeviceInfo);
    call.record().pointers[0] = Address(info);
    return control.device_info;
}

#ifndef FAKE_NO_INIT
FAKE_EXPORT uint64_t Tervix_Init(const char* model_path, int32_t value1,
                                 int32_t device, int32_t value2) {
    Call call(kSlotInit);
    FakeCall& record = call.record();
    CopyText(record.text, sizeof record.text, model_path ? model_path : "");
    record.ints[0] = value1;
    record.ints[1] = device;
    record.ints[2] = value2;
    // A refused open takes no number, so the next successful one continues the sequence without a
    // gap.
    return control.open_fails ? 0 : call.NextHandle();
}
#endif

FAKE_EXPORT uint8_t Tervix_InitV2(const InitV2Param* param, uint64_t* handle,
                                  char* message) {
    Call call(kSlotInitV2);
    FakeCall& record = call.record();
    record.pointers[0] = Address(param);
    record.pointers[1] = Address(handle);
    record.pointers[2] = Address(message);
    // Copies the whole array, including bytes after the terminator; param must not be null.
    std::memcpy(record.text, param->model_path, sizeof param->model_path);
    record.ints[0] = param->device;
    // Done before the failure check, so a failing open can deliver its message too. An empty
    // v2_message leaves the caller's buffer as it was.
    if (message != nullptr && control.v2_message[0] != '\0') {
        std::strcpy(message, control.v2_message);
    }
    if (control.open_fails) return 0;
#ifdef FAKE_CALLS_ITSELF
    *handle = Tervix_Init(param->model_path, 0, param->device, 0);
    // Success follows the handle that the nested open gave; that open has its own record, logged
    // before this one.
    return *handle != 0;
#else
    *handle = control.v2_zero_handle ? 0 : call.NextHandle();
    return 1;
#endif
}

FAKE_EXPORT uint8_t Tervix_GetInputInfo(uint64_t handle, void* a, void* b,
                                        void* c, void* d, void* e) {
    Call call(kSlotGetInputInfo);
    FakeCall& record = call.record();
    record.handle = handle;
    const void* pointers[] = {a, b, c, d, e};
    for (int i = 0; i < 5; ++i) record.pointers[i] = Address(pointers[i]);
    return control.result;
}

FAKE_EXPORT uint8_t Tervix_GetModelType(uint64_t handle) {
    Call call(kSlotGetModelType);
    call.record().handle = handle;
    return control.result;
}

// Hands out the control block's own text, so the pointer lasts as long as the module does.
FAKE_EXPORT const char* Tervix_GetErrorString(uint64_t handle) {
    Call call(kSlotGetErrorString);
    call.record().handle = handle;
    return control.null_error_text ? nullptr : control.error_text;
}

FAKE_EXPORT uint8_t Tervix_Cls_Infer(uint64_t handle, void* input,
                                     void* output, void* extra) {
    Call call(kSlotClsInfer);
    FakeCall& record = call.record();
    record.handle = handle;
    record.pointers[0] = Address(input);
    record.pointers[1] = Address(output);
    record.pointers[2] = Address(extra);
    return control.result;
}

// Pointers and integers are numbered separately: count stands between output and extra, yet extra
// is still pointers[2].
FAKE_EXPORT uint8_t Tervix_Det_Infer(uint64_t handle, void* input,
                                     void* output, int32_t count, void* extra) {
    Call call(kSlotDetInfer);
    FakeCall& record = call.record();
    record.handle = handle;
    record.pointers[0] = Address(input);
    record.pointers[1] = Address(output);
    record.ints[0] = count;
    record.pointers[2] = Address(extra);
    return control.result;
}

FAKE_EXPORT uint8_t Tervix_Det_InferV2(uint64_t handle, void* input,
                                       void* output, int32_t count,
                                       void* extra, float threshold1,
                                       float threshold2) {
    Call call(kSlotDetInferV2);
    FakeCall& record = call.record();
    record.handle = handle;
    record.pointers[0] = Address(input);
    record.pointers[1] = Address(output);
    record.ints[0] = count;
    record.pointers[2] = Address(extra);
    record.floats[0] = threshold1;
    record.floats[1] = threshold2;
    return control.result;
}

FAKE_EXPORT uint8_t Tervix_Seg_Infer(uint64_t handle, void* input,
                                     void* output) {
    Call call(kSlotSegInfer);
    FakeCall& record = call.record();
    record.handle = handle;
    record.pointers[0] = Address(input);
    record.pointers[1] = Address(output);
    return control.result;
}

FAKE_EXPORT uint8_t Tervix_Seg_InferV2(uint64_t handle, void* input,
                                       void* output, void* extra) {
    Call call(kSlotSegInferV2);
    FakeCall& record = call.record();
    record.handle = handle;
    record.pointers[0] = Address(input);
    record.pointers[1] = Address(output);
    record.pointers[2] = Address(extra);
    return control.result;
}

FAKE_EXPORT uint8_t Tervix_Seg_InferV3(uint64_t handle, void* input,
                                       void* output) {
    Call call(kSlotSegInferV3);
    FakeCall& record = call.record();
    record.handle = handle;
    record.pointers[0] = Address(input);
    record.pointers[1] = Address(output);
    return control.result;
}

// The handle is recorded before the throw, so a failing close still shows which handle it was
// given.
FAKE_EXPORT void Tervix_Close(uint64_t handle) {
    Call call(kSlotClose);
    call.record().handle = handle;
    if (control.close_throws) throw std::runtime_error("fake: close failed");
}

FAKE_EXPORT uint8_t Tervix_GetLabelName(uint64_t handle, void* name,
                                        int32_t index) {
    Call call(kSlotGetLabelName);
    FakeCall& record = call.record();
    record.handle = handle;
    record.pointers[0] = Address(name);
    record.ints[0] = index;
    return control.result;
}

FAKE_EXPORT int32_t Tervix_GetClassNum(uint64_t handle) {
    Call call(kSlotGetClassNum);
    call.record().handle = handle;
    return control.class_num;
}
