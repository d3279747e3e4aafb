// What the dispatch tests stand on: a folder of each test's own holding a
// copy of the library and the fake back-ends it needs, the exports of that
// copy (a fresh registry for every test), and the fakes' control blocks.
#pragma once

#include <filesystem>
#include <string>

#include "fake_backend.h"
#include "platform/platform.h"
#include "tervix.h"

namespace dispatch_test {

// The fakes as built.
constexpr const char* kFakeLibTorch = "fake_libtorch";
constexpr const char* kFakeOpenVino = "fake_openvino";
constexpr const char* kFakeTensorRt = "fake_tensorrt";
constexpr const char* kFakeNoInit = "fake_no_init";
constexpr const char* kFakeNoGlobalLog = "fake_no_global_log";
constexpr const char* kFakeCallsItself = "fake_calls_itself";
constexpr const char* kFakeNeedsHelper = "fake_needs_helper";
constexpr const char* kFakeHelper = "fakehelper";

// The back-ends' files and sub-directories.
constexpr const char* kLibTorchFile = "tervixdll.dll";
constexpr const char* kOpenVinoFile = "tervixcpudll.dll";
constexpr const char* kTensorRtFile = "tervixgpudll.dll";
constexpr const char* kLibTorchDir = "libtorch";
constexpr const char* kOpenVinoDir = "openvino";
constexpr const char* kTensorRtDir = "tensorrt";

// <test program's directory>/dispatch_tmp/<test name><suffix>, numbered
// when the name comes again in one process: emptied when the test starts,
// with the library copied in and the three sub-directories made. Removed
// again at the end where the system lets it (Windows keeps loaded modules'
// files; the next run of the test clears them).
class Layout {
public:
    explicit Layout(const std::string& suffix = "");
    ~Layout();
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    // Copies a built fake in, under a back-end's file name.
    void AddFake(const char* fake, const char* as_file);
    // The three fakes under their own back-ends' names.
    void AddAllFakes();
    // Copies a built helper module into a sub-directory.
    void AddHelper(const char* subdirectory);
    // A model file whose content is exactly the given bytes; its path.
    std::string WriteModel(const std::string& name, const std::string& bytes);

    // Native paths, as the library reports and forms them.
    std::string Path(const std::string& relative) const;
    std::string Root() const { return root_.string(); }
    std::string LibraryPath() const;

private:
    std::filesystem::path root_;
};

// The exports of the layout's copy of the library.
class Library {
public:
    // kLocal keeps the copy's names to itself. kGlobal puts them in the
    // process's global scope, as for an application linked with the
    // library, where a module's calls to the same names could find them
    // (Linux; a Windows DLL has no such scope).
    enum class Scope { kLocal, kGlobal };
    explicit Library(const Layout& layout, Scope scope = Scope::kLocal);
    // Unloads the copy (its registry goes with it); the back-end modules it
    // loaded stay.
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool loaded() const { return module_ != nullptr; }

#define DISPATCH_TEST_EXPORT(name) decltype(&::name) name = nullptr;
#define DISPATCH_TEST_EXPORTS(X)                                           \
    X(Tervix_InitGlobalLog) X(Tervix_UnInitGlobalLog) X(Tervix_Close)      \
    X(Tervix_Init) X(Tervix_InitV2) X(Tervix_GetDeviceInfo)                \
    X(Tervix_GetInputInfo) X(Tervix_GetModelType) X(Tervix_GetErrorString) \
    X(Tervix_Cls_Infer) X(Tervix_Det_Infer) X(Tervix_Det_InferV2)          \
    X(Tervix_Seg_Infer) X(Tervix_Seg_InferV2) X(Tervix_Seg_InferV3)        \
    X(Tervix_GetLabelName) X(Tervix_GetClassNum) X(Tervix_GetInitErrorString)
    DISPATCH_TEST_EXPORTS(DISPATCH_TEST_EXPORT)
#undef DISPATCH_TEST_EXPORT

    // Whether the back-end objects exist (the count is above 0), seen
    // without a lasting change: a raise prints only when it builds, and
    // the release after it restores the count.
    bool Built() const;

private:
    tervix::platform::Module module_ = nullptr;
};

// The control block of the module at the layout's file, the instance the
// library loaded; null when it is not there.
FakeControl* Fake(const Layout& layout, const char* file);

// Calls of a slot the fake logged, in order.
int CountLogged(const FakeControl& fake, int32_t slot);
const FakeCall* LastLogged(const FakeControl& fake, int32_t slot);

// Whether two paths name the same existing directory.
bool SameDirectory(const std::string& a, const std::string& b);

// What one build prints: the library's path and directory, three times.
std::string BuildOutput(const Layout& layout);

}  // namespace dispatch_test
