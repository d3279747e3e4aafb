// The run's folder and the shipped library loaded from a copy of it, with
// the fake back-end beside it as the OpenVINO module.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "bench_support.h"
#include "quiet_stdout.h"

namespace fs = std::filesystem;

namespace tervix::bench {
namespace {

// Gives the benchmarks one shared library, loaded from a copy in a fresh folder, and the entry
// points they call. SetUp comes first: it makes the folder, copies the library and the fake
// back-end into it, resolves the exports and lets OpenDispatch open the handles. Failures are kept
// as text, in error for the parameter exports and in dispatch_error for the rest, so a dispatch
// failure alone leaves the former usable. TearDown closes the handles before it deletes the
// folder.
ShippedLibrary library;
std::string work_dir;

template <typename Fn>
bool Resolve(void* module, const char* name, Fn& fn, std::string& error) {
    // A missing symbol leaves fn null, and error keeps the first name that failed.
    fn = reinterpret_cast<Fn>(dlsym(module, name));
    if (fn == nullptr && error.empty()) {
        error = std::string("the library does not export ") + name;
    }
    return fn != nullptr;
}

void OpenDispatch() {
    ShippedLibrary& lib = library;
    const std::string model = WorkPath("dispatch.caffe");
    if (!WriteModelFile(model, "CAFFE", kInferText, 8192)) {
        lib.dispatch_error = "cannot write " + model;
        return;
    }
    {
        QuietStdout quiet;
        for (int i = 0; i < kMaxThreads; ++i) {
            TervixHandle handle = lib.init(model.c_str(), 0, DEVICE_CPU, 0);
            if (handle == 0) break;
            lib.handles.push_back(handle);
        }
    }
    // Handles opened before a failure stay in the list, and TearDown closes them.
    if (lib.handles.size() != kMaxThreads) {
        lib.dispatch_error = "Tervix_Init did not open the model on the fake";
        return;
    }
    if (lib.cls_infer(lib.handles[0], nullptr, nullptr, nullptr) != 1) {
        lib.dispatch_error = "Tervix_Cls_Infer did not reach the fake";
        return;
    }
    // The instance the library loaded, not a second one.
    void* backend = dlopen(WorkPath("tervixcpudll.dll").c_str(),
                           RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    // RTLD_NOLOAD loads nothing: null means that this copy is not in the process yet.
    if (backend == nullptr) {
        lib.dispatch_error = "the library did not load the fake back-end";
        return;
    }
    Resolve(backend, "Tervix_Cls_Infer", lib.backend_cls_infer,
            lib.dispatch_error);
}

}  // namespace

const std::string& WorkDir() { return work_dir; }

// Without a folder this gives a path in the root, so callers check WorkDir first.
std::string WorkPath(const char* name) { return work_dir + "/" + name; }

const ShippedLibrary& Library() { return library; }

void SetUp() {
    const char* base = std::getenv("TERVIX_BENCH_DIR");
    std::error_code ec;
    fs::path parent = base != nullptr && *base != '\0'
                          ? fs::path(base)
                          : fs::temp_directory_path(ec);
    fs::create_directories(parent, ec);
    std::string pattern = (parent / "tervix-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        library.error = "cannot make a folder in " + parent.string();
        library.dispatch_error = library.error;
        return;
    }
    work_dir = fs::absolute(pattern).string();

    fs::copy_file(TERVIX_BENCH_LIBRARY, WorkPath("libtervix.so"), ec);
    // The second copy would reset ec, so it runs only when the first succeeded.
    if (!ec) {
        fs::copy_file(TERVIX_BENCH_BACKEND, WorkPath("tervixcpudll.dll"), ec);
    }
    if (ec) {
        library.error = "cannot copy the library: " + ec.message();
        library.dispatch_error = library.error;
        return;
    }
    void* module = dlopen(WorkPath("libtervix.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        library.error = why != nullptr ? why : "cannot load libtervix.so";
        library.dispatch_error = library.error;
        return;
    }
    std::string& error = library.error;
    Resolve(module, "Tervix_GetInferParamFormModelFile", library.get_param, error);
    Resolve(module, "Tervix_SetInferParamToModelFile", library.set_param, error);
    std::string& dispatch_error = library.dispatch_error;
    Resolve(module, "Tervix_Init", library.init, dispatch_error);
    Resolve(module, "Tervix_Close", library.close, dispatch_error);
    Resolve(module, "Tervix_Cls_Infer", library.cls_infer, dispatch_error);
    // OpenDispatch calls init and cls_infer unchecked, so it needs every dispatch export resolved.
    if (dispatch_error.empty()) OpenDispatch();
}

void TearDown() {
    // A null close means SetUp stopped before any handle was opened.
    if (library.close != nullptr) {
        for (TervixHandle handle : library.handles) library.close(handle);
    }
    library.handles.clear();
    if (!work_dir.empty()) {
        std::error_code ec;
        fs::remove_all(work_dir, ec);
    }
}

}  // namespace tervix::bench
