// Linux: dlopen by full path, the module found by dladdr on its own code.
#include <dlfcn.h>

#include <stdexcept>

#include "runtime_library.h"

namespace tervix::backend::onnxruntime {

RuntimeLibrary LoadRuntimeLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadRuntimeLibrary), &info) == 0 ||
        info.dli_fname == nullptr) {
        throw std::runtime_error("cannot tell the path of the engine module");
    }
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash + 1);
    path += "openvino/libonnxruntime.so." TERVIX_ONNXRUNTIME_VERSION;
    // Local: its symbols stay out of the process's global scope.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        throw std::runtime_error("cannot load ONNX Runtime from " + path + ": " +
                                 (reason != nullptr ? reason : "unknown reason"));
    }
    void* entry = dlsym(library, "OrtGetApiBase");
    if (entry == nullptr) {
        dlclose(library);
        throw std::runtime_error(path + " exports no OrtGetApiBase: it is no ONNX Runtime");
    }
    return {entry, path};
}

}  // namespace tervix::backend::onnxruntime
