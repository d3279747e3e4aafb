// Loading ONNX Runtime from the module's own sub-directory by its full
// path, so that the module's import table names no part of it and a
// missing or wrong library is an open failure rather than a module that
// cannot load. One implementation per system; CMake compiles one.
#ifndef TERVIX_ONNXRUNTIME_RUNTIME_LIBRARY_H
#define TERVIX_ONNXRUNTIME_RUNTIME_LIBRARY_H

#include <string>

namespace tervix::backend::onnxruntime {

// The loaded runtime: the address of its OrtGetApiBase, and its path as
// reports name it.
struct RuntimeLibrary {
    void* get_api_base = nullptr;
    std::string path;
};

// Loads the runtime library for the rest of the process from the folder of
// the module that holds this code, its sub-directory openvino, by the
// library's file name. Throws std::runtime_error naming the path and the
// system's reason when it cannot be loaded or exports no OrtGetApiBase.
RuntimeLibrary LoadRuntimeLibrary();

}  // namespace tervix::backend::onnxruntime

#endif  // TERVIX_ONNXRUNTIME_RUNTIME_LIBRARY_H
