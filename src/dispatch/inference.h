// One back-end module: its file beside the library, loaded once, and the
// table of its entry points.
#pragma once

#include <string>

#include "dispatch/entry_points.h"
#include "platform/platform.h"
#include "tervix.h"

namespace tervix {

constexpr BackendKind kNoBackend = -1;

// The directory part of a module path: before its last separator (on
// Windows its last backslash, else its last '/'; on Linux its last '/'),
// else the whole path.
std::string ModuleDirectory(const char* module_path);

// A kind as messages name it: "LibTorch", "OpenVINO", "TensorRT".
const char* BackendName(BackendKind kind);

class CInference {
public:
    // Prints "<library path> <library directory>", then loads the kind's
    // module while its sub-directory is the current directory. Never fails;
    // an object whose module did not load is not usable.
    explicit CInference(BackendKind kind);
    // Frees the object only: the module stays loaded for the process.
    virtual ~CInference();

    CInference(const CInference&) = delete;
    CInference& operator=(const CInference&) = delete;

    // Loads the file, fills the table and runs the module's
    // Tervix_InitGlobalLog; false when it does not load, lacks Tervix_Init
    // or its initialisation throws (such a module is released again), with
    // the reason in LoadError.
    bool LoadModule(const char* path);

    bool IsUsable() const;
    const EntryTable& Entries() const { return entries_; }
    // Why the object is not usable, naming the module's file; empty when
    // it is.
    const std::string& LoadError() const { return load_error_; }

private:
    EntryTable entries_;
    platform::Module module_ = nullptr;
    std::string load_error_;
    BackendKind kind_ = kNoBackend;
};

}  // namespace tervix
