// The back-end modules and the library's lifetime: what a build prints and
// loads, in which directory, and how the initialisation count decides when
// the back-end objects exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dispatch/inference.h"
#include "support/dispatch_harness.h"

namespace dispatch_test {
namespace {

namespace fs = std::filesystem;

// Each back-end module's file and the folder it is loaded from.
struct Backend {
    const char* file;
    const char* dir;
};
constexpr Backend kBackends[] = {{kLibTorchFile, kLibTorchDir},
                                 {kOpenVinoFile, kOpenVinoDir},
                                 {kTensorRtFile, kTensorRtDir}};

// On Windows a backslash separates, and wins over a later '/'; on Linux
// only '/' does, and a backslash is a character of a folder's name.
TEST(ModuleDirectory, SplitsAtTheLastSeparatorOfTheSystem) {
    struct Row {
        const char* path;
        const char* on_windows;
        const char* on_linux;
    } const rows[] = {
        {"C:\\app\\tervix.dll", "C:\\app", "C:\\app\\tervix.dll"},
        {"C:\\app\\bin\\tervix.dll", "C:\\app\\bin", "C:\\app\\bin\\tervix.dll"},
        {"/opt/app/libtervix.so", "/opt/app", "/opt/app"},
        {"C:\\app\\bin/x/tervix.dll", "C:\\app", "C:\\app\\bin/x"},
        {"/opt/bs/a\\b/libtervix.so", "/opt/bs/a", "/opt/bs/a\\b"},
        {"tervix.dll", "tervix.dll", "tervix.dll"},  // no separator: all of it
        {"\\tervix.dll", "", "\\tervix.dll"},
        {"/libtervix.so", "", ""},
        {"", "", ""},
    };
    for (const Row& row : rows) {
#if defined(_WIN32)
        const char* expected = row.on_windows;
#else
        const char* expected = row.on_linux;
#endif
        EXPECT_EQ(tervix::ModuleDirectory(row.path), expected) << row.path;
    }
}

// Each test owns a folder with a copy of the library, so each starts with
// the count at 0; the test's current directory is put back afterwards.
class Lifetime : public testing::Test {
protected:
    void TearDown() override { fs::current_path(saved_dir_); }

    // Makes a directory of the layout the current one; its path.
    std::string EnterDir(const std::string& name) {
        const std::string dir = layout_.Path(name);
        fs::create_directories(dir);
        fs::current_path(dir);
        return dir;
    }

    std::string ModelFile(const char* magic) {
        return layout_.WriteModel(std::string(magic) + ".model",
                                  std::string(magic) + "-body");
    }

    const fs::path saved_dir_ = fs::current_path();
    Layout layout_;
    Library lib_{layout_};
};

TEST_F(Lifetime, BuildPrintsThreeLinesAndLoadsEachModuleInItsSubdirectory) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();
    const std::string before = EnterDir("elsewhere");

    testing::internal::CaptureStdout();
    lib_.Tervix_InitGlobalLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout_));
    EXPECT_TRUE(SameDirectory(fs::current_path().string(), before));

    for (const Backend& backend : kBackends) {
        SCOPED_TRACE(backend.file);
        const FakeControl* fake = Fake(layout_, backend.file);
        ASSERT_NE(fake, nullptr);
        EXPECT_EQ(fake->loads, 1);
        EXPECT_TRUE(SameDirectory(fake->load_cwd, layout_.Path(backend.dir)))
            << fake->load_cwd;
        // Its global initialisation ran once, in the same directory, and
        // nothing else of it was called.
        ASSERT_EQ(fake->logged, 1);
        EXPECT_EQ(fake->log[0].slot, kSlotInitGlobalLog);
        EXPECT_TRUE(SameDirectory(fake->log[0].cwd, layout_.Path(backend.dir)))
            << fake->log[0].cwd;
    }

    // Built in the order LibTorch, TensorRT, OpenVINO.
    const FakeControl* torch = Fake(layout_, kLibTorchFile);
    const FakeControl* gpu = Fake(layout_, kTensorRtFile);
    const FakeControl* cpu = Fake(layout_, kOpenVinoFile);
    EXPECT_LT(torch->load_tick, gpu->load_tick);
    EXPECT_LT(gpu->load_tick, cpu->load_tick);
}

TEST_F(Lifetime, BuildWithoutModulesStillPrintsThreeLinesAndRestoresTheDirectory) {
    ASSERT_TRUE(lib_.loaded());
    const std::string before = EnterDir("elsewhere");

    testing::internal::CaptureStdout();
    lib_.Tervix_InitGlobalLog();
    lib_.Tervix_InitGlobalLog();  // only counts
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout_));
    EXPECT_TRUE(SameDirectory(fs::current_path().string(), before));

    EXPECT_EQ(lib_.Tervix_Init(ModelFile("ONXRT").c_str(), 0, DEVICE_GPU, 0),
              0u);
    int info = 0;
    EXPECT_EQ(lib_.Tervix_GetDeviceInfo(&info), 0);
    EXPECT_TRUE(SameDirectory(fs::current_path().string(), before));
}

// On Linux a backslash is an ordinary character of a name; the directory
// the library leaves must still be the one it came from.
TEST_F(Lifetime, DirectoryWithABackslashInItsNameIsRestored) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();
    const std::string before = EnterDir("back\\slash");

    testing::internal::CaptureStdout();
    lib_.Tervix_InitGlobalLog();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(SameDirectory(fs::current_path().string(), before));
    const FakeControl* cpu = Fake(layout_, kOpenVinoFile);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->calls[kSlotInitGlobalLog], 1);
}

// A library whose folder holds a backslash in its name (on Linux one
// folder, on Windows a folder in a folder) finds its modules beside it and
// loads each in its own sub-directory.
TEST(ModuleDirectory, LibraryInAFolderNamedWithABackslashFindsItsModules) {
    Layout layout("-bs\\a\\b");
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();

    testing::internal::CaptureStdout();
    lib.Tervix_InitGlobalLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout));
    for (const Backend& backend : kBackends) {
        SCOPED_TRACE(backend.file);
        const FakeControl* fake = Fake(layout, backend.file);
        ASSERT_NE(fake, nullptr);
        EXPECT_EQ(fake->calls[kSlotInitGlobalLog], 1);
        EXPECT_TRUE(SameDirectory(fake->load_cwd, layout.Path(backend.dir)))
            << fake->load_cwd;
    }
    const std::string model = layout.WriteModel("m.onx", "ONXRT-body");
    const TervixHandle handle =
        lib.Tervix_Init(model.c_str(), 0, DEVICE_CPU, 0);
    EXPECT_NE(handle, 0u);
    lib.Tervix_Close(handle);
    lib.Tervix_UnInitGlobalLog();
}

TEST_F(Lifetime, RebuildInitialisesTheModulesStillInMemoryAgain) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();
    lib_.Tervix_InitGlobalLog();
    lib_.Tervix_UnInitGlobalLog();

    testing::internal::CaptureStdout();
    lib_.Tervix_InitGlobalLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout_));
    for (const char* file : {kLibTorchFile, kOpenVinoFile, kTensorRtFile}) {
        SCOPED_TRACE(file);
        const FakeControl* fake = Fake(layout_, file);
        ASSERT_NE(fake, nullptr);
        EXPECT_EQ(fake->loads, 1);  // never unloaded in between
        EXPECT_EQ(fake->calls[kSlotInitGlobalLog], 2);
        EXPECT_EQ(fake->calls[kSlotUnInitGlobalLog], 0);
    }
}

TEST_F(Lifetime, EveryRaiseNeedsItsRelease) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();

    lib_.Tervix_UnInitGlobalLog();  // at 0: nothing
    EXPECT_FALSE(lib_.Built());

    lib_.Tervix_InitGlobalLog();
    lib_.Tervix_InitGlobalLog();
    lib_.Tervix_UnInitGlobalLog();
    EXPECT_TRUE(lib_.Built());
    lib_.Tervix_UnInitGlobalLog();
    EXPECT_FALSE(lib_.Built());
    lib_.Tervix_UnInitGlobalLog();
    EXPECT_FALSE(lib_.Built());

    // And a build after all that is a normal one.
    testing::internal::CaptureStdout();
    lib_.Tervix_InitGlobalLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout_));
}

TEST_F(Lifetime, OpenBuildsAndCloseTearsDown) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();

    const TervixHandle handle =
        lib_.Tervix_Init(ModelFile("ONXRT").c_str(), 3, DEVICE_GPU, 4);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(lib_.Built());

    lib_.Tervix_Close(handle);
    const FakeControl* gpu = Fake(layout_, kTensorRtFile);
    ASSERT_NE(gpu, nullptr);
    ASSERT_EQ(gpu->calls[kSlotClose], 1);
    EXPECT_EQ(LastLogged(*gpu, kSlotClose)->handle, handle);
    EXPECT_FALSE(lib_.Built());
}

TEST_F(Lifetime, FailedOpensRaiseOnlyPastTheFileTest) {
    ASSERT_TRUE(lib_.loaded());
    // No TensorRT module in this layout.
    layout_.AddFake(kFakeLibTorch, kLibTorchFile);
    layout_.AddFake(kFakeOpenVino, kOpenVinoFile);
    lib_.Tervix_InitGlobalLog();
    FakeControl* cpu = Fake(layout_, kOpenVinoFile);
    ASSERT_NE(cpu, nullptr);
    cpu->open_fails = 1;
    lib_.Tervix_UnInitGlobalLog();

    const std::string missing = layout_.Path("missing.model");
    const std::string directory = layout_.Path("folder.model");
    fs::create_directories(directory);
    const std::string unknown = ModelFile("XXXXX");
    const std::string engine = ModelFile("NVTRT");
    const std::string onnx = ModelFile("ONXRT");
    struct Row {
        const char* what;
        const char* path;
        int32_t device;
        bool raised;
    } const rows[] = {
        {"null path", nullptr, DEVICE_GPU, false},
        {"missing file", missing.c_str(), DEVICE_GPU, false},
        {"a directory", directory.c_str(), DEVICE_GPU, false},
        {"unknown magic", unknown.c_str(), DEVICE_GPU, true},
        {"no back-end for the device", engine.c_str(), DEVICE_CPU, true},
        {"back-end not loaded", onnx.c_str(), DEVICE_GPU, true},
        {"back-end refuses the model", onnx.c_str(), DEVICE_CPU, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(lib_.Tervix_Init(row.path, 1, row.device, 2), 0u);
        EXPECT_EQ(lib_.Built(), row.raised);
        if (row.raised) {
            lib_.Tervix_UnInitGlobalLog();
            EXPECT_FALSE(lib_.Built());
        }
    }
    EXPECT_EQ(cpu->calls[kSlotInit], 1);  // only the last row reached it
}

TEST_F(Lifetime, CloseOfZeroChangesNothing) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();

    testing::internal::CaptureStdout();
    lib_.Tervix_Close(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(lib_.Built());

    lib_.Tervix_InitGlobalLog();
    lib_.Tervix_Close(0);
    EXPECT_TRUE(lib_.Built());
    for (const char* file : {kLibTorchFile, kOpenVinoFile, kTensorRtFile}) {
        EXPECT_EQ(Fake(layout_, file)->calls[kSlotClose], 0) << file;
    }
}

TEST_F(Lifetime, CloseOfAnUnknownHandleReleasesAndForgetsTheOthers) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();
    const TervixHandle handle =
        lib_.Tervix_Init(ModelFile("ONXRT").c_str(), 0, DEVICE_GPU, 0);
    ASSERT_NE(handle, 0u);
    FakeControl* gpu = Fake(layout_, kTensorRtFile);
    ASSERT_NE(gpu, nullptr);
    gpu->class_num = 12;
    ASSERT_EQ(lib_.Tervix_GetClassNum(handle), 12);

    lib_.Tervix_Close(handle + 1000);  // brings the count to 0
    EXPECT_FALSE(lib_.Built());
    EXPECT_EQ(gpu->calls[kSlotClose], 0);

    EXPECT_EQ(lib_.Tervix_GetClassNum(handle), 0);
    EXPECT_EQ(gpu->calls[kSlotGetClassNum], 1);
}

TEST_F(Lifetime, HandlesOpenAtTearDownAreForgotten) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();
    const TervixHandle handle =
        lib_.Tervix_Init(ModelFile("TORCH").c_str(), 0, DEVICE_CPU, 0);
    ASSERT_NE(handle, 0u);
    FakeControl* torch = Fake(layout_, kLibTorchFile);
    ASSERT_NE(torch, nullptr);
    torch->class_num = 5;

    lib_.Tervix_UnInitGlobalLog();  // the open's raise: tears down
    EXPECT_EQ(lib_.Tervix_GetClassNum(handle), 0);
    lib_.Tervix_InitGlobalLog();  // a new build knows nothing of it
    EXPECT_EQ(lib_.Tervix_GetClassNum(handle), 0);
    EXPECT_EQ(torch->calls[kSlotGetClassNum], 0);

    lib_.Tervix_Close(handle);  // no back-end call, but it still releases
    EXPECT_EQ(torch->calls[kSlotClose], 0);
    EXPECT_FALSE(lib_.Built());
}

TEST_F(Lifetime, ModuleWithoutInitIsReleasedAtOnce) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddFake(kFakeLibTorch, kLibTorchFile);
    layout_.AddFake(kFakeNoInit, kTensorRtFile);

    lib_.Tervix_InitGlobalLog();
    // The fake notes its own load and unload in its load-time directory.
    std::ifstream events(layout_.Path(kTensorRtDir) + "/no_init_events.txt");
    const std::string seen((std::istreambuf_iterator<char>(events)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "load\nunload\n");

    EXPECT_EQ(lib_.Tervix_Init(ModelFile("ONXRT").c_str(), 0, DEVICE_GPU, 0),
              0u);
    // Device queries go past it to LibTorch.
    FakeControl* torch = Fake(layout_, kLibTorchFile);
    ASSERT_NE(torch, nullptr);
    torch->device_info = 3;
    int info = 0;
    EXPECT_EQ(lib_.Tervix_GetDeviceInfo(&info), 3);
}

TEST_F(Lifetime, ModuleWithoutInitGlobalLogIsUsable) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddFake(kFakeNoGlobalLog, kTensorRtFile);

    lib_.Tervix_InitGlobalLog();
    FakeControl* gpu = Fake(layout_, kTensorRtFile);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->logged, 0);  // nothing of it ran at load time

    gpu->class_num = 8;
    const TervixHandle handle =
        lib_.Tervix_Init(ModelFile("ONXRT").c_str(), 0, DEVICE_GPU, 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(lib_.Tervix_GetClassNum(handle), 8);
}

// A module whose global initialisation throws counts as not loaded, as
// one without Tervix_Init does; the other two are built and work.
TEST_F(Lifetime, ModuleWhoseInitGlobalLogThrowsIsTheOnlyOneLost) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();
    FakeControl* gpu = Fake(layout_, kTensorRtFile);
    ASSERT_NE(gpu, nullptr);
    gpu->global_log_throws = 1;
    gpu->device_info = 5;

    testing::internal::CaptureStdout();
    lib_.Tervix_InitGlobalLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout_));
    EXPECT_TRUE(lib_.Built());
    EXPECT_EQ(gpu->calls[kSlotInitGlobalLog], 1);

    FakeControl* torch = Fake(layout_, kLibTorchFile);
    FakeControl* cpu = Fake(layout_, kOpenVinoFile);
    ASSERT_NE(torch, nullptr);
    ASSERT_NE(cpu, nullptr);
    torch->class_num = 7;
    cpu->class_num = 9;
    torch->device_info = 3;
    const TervixHandle on_torch =
        lib_.Tervix_Init(ModelFile("TORCH").c_str(), 0, DEVICE_CPU, 0);
    const TervixHandle on_cpu =
        lib_.Tervix_Init(ModelFile("ONXRT").c_str(), 0, DEVICE_CPU, 0);
    EXPECT_EQ(lib_.Tervix_GetClassNum(on_torch), 7);
    EXPECT_EQ(lib_.Tervix_GetClassNum(on_cpu), 9);
    // TensorRT is not there: no open on it, and device queries pass it by.
    EXPECT_EQ(lib_.Tervix_Init(ModelFile("NVTRT").c_str(), 0, DEVICE_GPU, 0),
              0u);
    EXPECT_EQ(gpu->calls[kSlotInit], 0);
    int info = 0;
    EXPECT_EQ(lib_.Tervix_GetDeviceInfo(&info), 3);
    EXPECT_EQ(gpu->calls[kSlotGetDeviceInfo], 0);
    EXPECT_EQ(gpu->calls[kSlotInitGlobalLog], 1);  // not tried again
}

// The handle is forgotten and the raise given back whatever the module's
// close does.
TEST_F(Lifetime, CloseThatThrowsStillForgetsAndReleases) {
    ASSERT_TRUE(lib_.loaded());
    layout_.AddAllFakes();
    lib_.Tervix_InitGlobalLog();  // keeps the objects past the close
    FakeControl* gpu = Fake(layout_, kTensorRtFile);
    ASSERT_NE(gpu, nullptr);
    gpu->class_num = 101;
    gpu->close_throws = 1;
    const TervixHandle handle =
        lib_.Tervix_Init(ModelFile("ONXRT").c_str(), 0, DEVICE_GPU, 0);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(lib_.Tervix_GetClassNum(handle), 101);

    lib_.Tervix_Close(handle);
    EXPECT_EQ(gpu->calls[kSlotClose], 1);
    EXPECT_EQ(lib_.Tervix_GetClassNum(handle), 0);
    EXPECT_EQ(gpu->calls[kSlotGetClassNum], 1);
    EXPECT_TRUE(lib_.Built());
    lib_.Tervix_UnInitGlobalLog();  // the last raise: the close gave its own
    EXPECT_FALSE(lib_.Built());
}

// What a module's Tervix_InitGlobalLog does through the library, and what
// it got back.
struct CallBack {
    Library* lib;
    std::string model;
    void (*action)(CallBack&);
    TervixHandle handle = 0;
    uint8_t result = 0;
};

void RunCallBack(void* context) {
    CallBack& call = *static_cast<CallBack*>(context);
    call.action(call);
}

// Releases every raise that is held; how many there were.
int ReleaseAll(Library& lib) {
    int held = 0;
    while (lib.Built() && held < 10) {
        lib.Tervix_UnInitGlobalLog();
        ++held;
    }
    return held;
}

// A call back into the library from inside a build starts no second build:
// a raise only counts, a release never tears down what is being built, and
// the count and the handles come out as the ordinary rules give them.
TEST_F(Lifetime, CallsBackFromInitGlobalLogStartNoSecondBuild) {
    struct Row {
        const char* what;
        const char* module;  // whose Tervix_InitGlobalLog calls back
        void (*action)(CallBack&);
        int held;            // raises held after the application's own
        bool opened;         // the call back opened a TORCH model
    } const rows[] = {
        {"raise, first module", kLibTorchFile,
         [](CallBack& c) { c.lib->Tervix_InitGlobalLog(); }, 2, false},
        {"raise, last module", kOpenVinoFile,
         [](CallBack& c) { c.lib->Tervix_InitGlobalLog(); }, 2, false},
        // LibTorch is not built yet when its own initialisation runs.
        {"open, first module", kLibTorchFile,
         [](CallBack& c) {
             c.handle = c.lib->Tervix_Init(c.model.c_str(), 0, DEVICE_CPU, 0);
         },
         2, false},
        {"open, last module", kOpenVinoFile,
         [](CallBack& c) {
             c.handle = c.lib->Tervix_Init(c.model.c_str(), 0, DEVICE_CPU, 0);
         },
         2, true},
        // Nothing is in the back-end map yet: it raises.
        {"device query, first module", kLibTorchFile,
         [](CallBack& c) {
             int info = 0;
             c.result = c.lib->Tervix_GetDeviceInfo(&info);
         },
         2, false},
        {"release at 0", kLibTorchFile,
         [](CallBack& c) { c.lib->Tervix_UnInitGlobalLog(); }, 1, false},
        {"raise and release", kTensorRtFile,
         [](CallBack& c) {
             c.lib->Tervix_InitGlobalLog();
             c.lib->Tervix_UnInitGlobalLog();
         },
         1, false},
        {"close of an unknown handle", kTensorRtFile,
         [](CallBack& c) { c.lib->Tervix_Close(12345); }, 1, false},
        {"open and close", kOpenVinoFile,
         [](CallBack& c) {
             c.handle = c.lib->Tervix_Init(c.model.c_str(), 0, DEVICE_CPU, 0);
             c.lib->Tervix_Close(c.handle);
         },
         1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Layout layout("_" + std::to_string(&row - rows));
        Library lib(layout);
        ASSERT_TRUE(lib.loaded());
        layout.AddAllFakes();
        CallBack call{&lib, layout.WriteModel("m.torch", "TORCH-body"),
                      row.action};
        FakeControl* caller = Fake(layout, row.module);
        ASSERT_NE(caller, nullptr);
        caller->on_global_log = RunCallBack;
        caller->on_global_log_context = &call;

        testing::internal::CaptureStdout();
        lib.Tervix_InitGlobalLog();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout));
        caller->on_global_log = nullptr;

        // Every module was initialised once and works.
        FakeControl* torch = Fake(layout, kLibTorchFile);
        ASSERT_NE(torch, nullptr);
        torch->class_num = 4;
        for (const char* file : {kLibTorchFile, kOpenVinoFile, kTensorRtFile}) {
            EXPECT_EQ(Fake(layout, file)->calls[kSlotInitGlobalLog], 1) << file;
        }
        if (row.opened) {
            ASSERT_NE(call.handle, 0u);
            EXPECT_EQ(lib.Tervix_GetClassNum(call.handle), 4);
        } else if (call.handle != 0) {
            EXPECT_EQ(lib.Tervix_GetClassNum(call.handle), 0);
        }
        const TervixHandle later =
            lib.Tervix_Init(call.model.c_str(), 0, DEVICE_CPU, 0);
        ASSERT_NE(later, 0u);
        EXPECT_EQ(lib.Tervix_GetClassNum(later), 4);
        lib.Tervix_Close(later);
        EXPECT_EQ(ReleaseAll(lib), row.held);
        if (row.opened) {
            EXPECT_EQ(lib.Tervix_GetClassNum(call.handle), 0);  // torn down
        }
    }
}

// A module's calls to its own Tervix_* names reach the module itself, even
// when the library's exports of the same names are in the global scope, as
// they are for an application linked with the library: every module the
// project builds binds its own references (tervix_backend_module).
TEST(ModuleBinding, CallsToItsOwnNamesStayInTheModule) {
    Layout layout;
    Library lib(layout, Library::Scope::kGlobal);
    ASSERT_TRUE(lib.loaded());
    layout.AddFake(kFakeLibTorch, kLibTorchFile);
    layout.AddFake(kFakeCallsItself, kOpenVinoFile);
    layout.AddFake(kFakeTensorRt, kTensorRtFile);
    const std::string model = layout.WriteModel("m.onx", "ONXRT-body");

    // Its Tervix_InitGlobalLog asks its own Tervix_GetDeviceInfo.
    testing::internal::CaptureStdout();
    lib.Tervix_InitGlobalLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), BuildOutput(layout));
    FakeControl* cpu = Fake(layout, kOpenVinoFile);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->calls[kSlotGetDeviceInfo], 1);
    for (const char* other : {kLibTorchFile, kTensorRtFile}) {
        EXPECT_EQ(Fake(layout, other)->calls[kSlotGetDeviceInfo], 0) << other;
    }

    // Its Tervix_InitV2 opens with its own Tervix_Init, which raises
    // nothing in the library.
    InitV2Param param{};
    std::snprintf(param.model_path, sizeof param.model_path, "%s",
                  model.c_str());
    param.device = DEVICE_CPU;
    TervixHandle handle = 0;
    char message[TERVIX_MESSAGE_SIZE] = {};
    ASSERT_EQ(lib.Tervix_InitV2(&param, &handle, message), 1);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(cpu->calls[kSlotInit], 1);
    lib.Tervix_Close(handle);
    EXPECT_TRUE(lib.Built());
    lib.Tervix_UnInitGlobalLog();
    EXPECT_FALSE(lib.Built());
}

TEST_F(Lifetime, ModuleFindsItsDependenciesInItsSubdirectory) {
#ifndef TEST_HAVE_HELPER_FAKE
    GTEST_SKIP() << "Linux modules find their dependencies by RUNPATH";
#else
    ASSERT_TRUE(lib_.loaded());
    layout_.AddFake(kFakeNeedsHelper, kTensorRtFile);
    layout_.AddHelper(kTensorRtDir);

    // From anywhere else its helper is not found... unless an earlier
    // repetition of this test left a helper in memory, which the loader
    // would take by its name.
    static bool helper_in_memory = false;
    if (!helper_in_memory) {
        EnterDir("elsewhere");
        const tervix::platform::Module direct =
            tervix::platform::LoadModule(layout_.Path(kTensorRtFile).c_str());
        EXPECT_EQ(direct, nullptr);
        tervix::platform::FreeModule(direct);
    }
    helper_in_memory = true;

    // ...but while its sub-directory is the current one, it is.
    lib_.Tervix_InitGlobalLog();
    const FakeControl* gpu = Fake(layout_, kTensorRtFile);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->helper_answer, 42);
    EXPECT_NE(lib_.Tervix_Init(ModelFile("ONXRT").c_str(), 0, DEVICE_GPU, 0),
              0u);
#endif
}

}  // namespace
}  // namespace dispatch_test
