/*
 * Gives each dispatch test an isolated copy of the library and opens a view into it and its fake
 * back-ends. A Layout makes the folder and fills it, a Library loads the copy found there and
 * resolves its exports into function pointers, and Fake reaches the control block of a back-end
 * module by its path in the same folder. The Layout therefore comes first, and a back-end's file
 * has to be in place before the library looks for it. The free functions at the end read a fake's
 * call log and form expected values.
 */
#include "support/dispatch_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace dispatch_test {
namespace fs = std::filesystem;
namespace platform = tervix::platform;

namespace {

// The directory of this test program; the library and the fakes are found
// relative to it.
fs::path ProgramDir() {
    char path[4096] = {};
    if (platform::OwnModulePath(path, sizeof path) == 0) return fs::path();
    return fs::path(path).parent_path();
}

fs::path BuiltFile(const char* relative) {
    return (ProgramDir() / relative).lexically_normal();
}

fs::path BuiltFake(const char* fake) {
    return BuiltFile(TEST_FAKES_DIR) / (std::string(fake) + ".dll");
}

std::string TestName() {
    // Null outside a running test, for instance in code run before the tests start; such callers
    // share the name "no_test".
    const testing::TestInfo* info =
        testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) +
                                             "." + info->name()
                                       : "no_test";
    // Parameterised tests carry slashes in their names, which would turn one folder into nested
    // ones: "Sizes/Det.Runs/0" becomes "Sizes_Det.Runs_0".
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '_';
    }
    return name;
}

// A folder name not used before in this process: the system hands back
// modules already loaded from a path, so a repeated test needs new paths.
std::string FreshName(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, int> uses;
    std::lock_guard<std::mutex> hold(mutex);
    // A new name starts at 0, so its first use is 1 and stays bare; the second "Det.Runs" comes
    // back as "Det.Runs#2".
    const int use = ++uses[name];
    return use == 1 ? name : name + "#" + std::to_string(use);
}

platform::Module LoadLibraryCopy(const std::string& path,
                                 Library::Scope scope) {
#if defined(_WIN32)
    (void)scope;
#else
    if (scope == Library::Scope::kGlobal) {
        return dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
#endif
    return platform::LoadModule(path.c_str());
}

}  // namespace

Layout::Layout(const std::string& suffix) {
    root_ = (ProgramDir() / "dispatch_tmp" / FreshName(TestName() + suffix))
                .lexically_normal()
                .make_preferred();
    // Leftovers of an earlier run are reported as a test failure here, while the create and copy
    // calls below throw when they fail.
    std::error_code error;
    fs::remove_all(root_, error);
    EXPECT_FALSE(error) << "cannot clear " << root_ << ": " << error.message();
    fs::create_directories(root_);
    for (const char* sub : {kLibTorchDir, kOpenVinoDir, kTensorRtDir}) {
        fs::create_directory(root_ / sub);
    }
    fs::copy_file(BuiltFile(TEST_LIBRARY_FILE), root_ / TEST_LIBRARY_NAME);
}

Layout::~Layout() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void Layout::AddFake(const char* fake, const char* as_file) {
    // Overwriting lets a test put another fake in the place of one already added.
    fs::copy_file(BuiltFake(fake), root_ / as_file,
                  fs::copy_options::overwrite_existing);
}

void Layout::AddAllFakes() {
    AddFake(kFakeLibTorch, kLibTorchFile);
    AddFake(kFakeOpenVino, kOpenVinoFile);
    AddFake(kFakeTensorRt, kTensorRtFile);
}

void Layout::AddHelper(const char* subdirectory) {
    // Without the overwrite option, adding the helper twice to one sub-directory throws.
    fs::copy_file(BuiltFake(kFakeHelper),
                  root_ / subdirectory / (std::string(kFakeHelper) + ".dll"));
}

std::string Layout::WriteModel(const std::string& name,
                               const std::string& bytes) {
    const fs::path path = root_ / name;
    // The stream is a temporary, so the file is flushed and closed before its path is returned;
    // binary mode keeps newlines in the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

std::string Layout::Path(const std::string& relative) const {
    return (root_ / relative).make_preferred().string();
}

std::string Layout::LibraryPath() const { return Path(TEST_LIBRARY_NAME); }

Library::Library(const Layout& layout, Scope scope)
    : module_(LoadLibraryCopy(layout.LibraryPath(), scope)) {
    // The export pointers keep their null initialisers in this case, so a test checks loaded()
    // before calling through them.
    if (module_ == nullptr) return;
#define DISPATCH_TEST_RESOLVE(name) \
    name = reinterpret_cast<decltype(name)>(platform::FindSymbol(module_, #name));
    DISPATCH_TEST_EXPORTS(DISPATCH_TEST_RESOLVE)
#undef DISPATCH_TEST_RESOLVE
}

Library::~Library() { platform::FreeModule(module_); }

bool Library::Built() const {
    // With the count at 0 the raise builds and prints, so the answer is false; at 2 it goes to 3
    // and back in silence, so it is true. Googletest allows one stdout capture at a time, so a
    // caller must not have its own open.
    testing::internal::CaptureStdout();
    Tervix_InitGlobalLog();
    Tervix_UnInitGlobalLog();
    return testing::internal::GetCapturedStdout().empty();
}

FakeControl* Fake(const Layout& layout, const char* file) {
    // Loading a path that is already loaded yields the same instance and one more reference. That
    // reference is not released here, which keeps the returned control block valid.
    const platform::Module module =
        platform::LoadModule(layout.Path(file).c_str());
    if (module == nullptr) return nullptr;
    const auto control = reinterpret_cast<FakeBackendControlEntry>(
        platform::FindSymbol(module, "FakeBackend_Control"));
    return control != nullptr ? control() : nullptr;
}

int CountLogged(const FakeControl& fake, int32_t slot) {
    int count = 0;
    for (int i = 0; i < fake.logged; ++i) count += fake.log[i].slot == slot;
    return count;
}

const FakeCall* LastLogged(const FakeControl& fake, int32_t slot) {
    // Walks from the newest entry down: with 3 logged it visits 2, 1, 0, and with none logged the
    // body is not entered.
    for (int i = fake.logged; i-- > 0;) {
        if (fake.log[i].slot == slot) return &fake.log[i];
    }
    return nullptr;
}

bool SameDirectory(const std::string& a, const std::string& b) {
    std::error_code error;
    // A path that does not exist sets the error and gives false instead of throwing.
    return fs::equivalent(a, b, error) && !error;
}

std::string BuildOutput(const Layout& layout) {
    const std::string line = layout.LibraryPath() + " " + layout.Root() + "\n";
    return line + line + line;
}

}  // namespace dispatch_test
