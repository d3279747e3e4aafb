// How run reaches the library: as an application does, through the exports
// of the shipped libtervix.so / tervix.dll, which then loads the back-end
// modules that lie beside it. The rest of the tool links the library's code
// statically; run must not, or the modules would be looked for beside the
// tool. run_library_posix.cpp or run_library_win32.cpp implements it.
#pragma once

#include <string>
#include <type_traits>

#include "tervix.h"

namespace tervix::tool {

// The exports run calls, resolved from the loaded library.
struct LibraryExports {
    decltype(&Tervix_Init) Init = nullptr;
    decltype(&Tervix_Close) Close = nullptr;
    decltype(&Tervix_GetErrorString) GetErrorString = nullptr;
    decltype(&Tervix_GetInputInfo) GetInputInfo = nullptr;
    decltype(&Tervix_GetClassNum) GetClassNum = nullptr;
    decltype(&Tervix_GetLabelName) GetLabelName = nullptr;
    decltype(&Tervix_Cls_Infer) ClsInfer = nullptr;
    decltype(&Tervix_Det_InferV2) DetInferV2 = nullptr;
    decltype(&Tervix_Seg_InferV2) SegInferV2 = nullptr;
    // The reason of the last failed open, where the library has it (older
    // libraries do not: null then).
    const char* (*GetInitErrorString)() = nullptr;
};

// Fills every slot through find(name), the system's symbol lookup in the
// loaded library; false when one that run needs is missing (the failed-open
// reason may be: older libraries lack it).
template <typename Find>
bool ResolveExports(LibraryExports& e, Find find) {
    bool ok = true;
    auto take = [&](const char* name, auto& slot, bool needed) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(find(name));
        if (needed && slot == nullptr) ok = false;
    };
    take("Tervix_Init", e.Init, true);
    take("Tervix_Close", e.Close, true);
    take("Tervix_GetErrorString", e.GetErrorString, true);
    take("Tervix_GetInputInfo", e.GetInputInfo, true);
    take("Tervix_GetClassNum", e.GetClassNum, true);
    take("Tervix_GetLabelName", e.GetLabelName, true);
    take("Tervix_Cls_Infer", e.ClsInfer, true);
    take("Tervix_Det_InferV2", e.DetInferV2, true);
    take("Tervix_Seg_InferV2", e.SegInferV2, true);
    take("Tervix_GetInitErrorString", e.GetInitErrorString, false);
    return ok;
}

struct LoadedLibrary {
    std::string path;       // the file loaded, as the system spells it
    std::string directory;  // where its modules lie
    LibraryExports exports;
};

// The library's file name: libtervix.so.<major> or tervix.dll.
const char* LibraryFileName();

// Loads the library. It is looked for, in this order: in the tool's own
// folder (an install's bin/ on Windows, the build's engine folder), in the
// install's library folder relative to the tool (TERVIX_TOOL_LIBRARY_DIR,
// "../lib" on Linux), and then by the system loader's own search for the
// bare name. False, with why, when none loads or an export is missing.
bool LoadTervixLibrary(LoadedLibrary& library, std::string& why);

// While it lives, what the process writes to its standard output goes to
// its standard error: the library's set-up lines (one per module, printed
// by the first open) stay out of the tool's own output.
class StdoutToStderr {
public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    int saved_ = -1;
};

// The last failed open as the back-end module of that file name tells it
// (its own Tervix_GetErrorString(0)), when that module is loaded in the
// process from directory; empty otherwise.
std::string ModuleOpenFailure(const std::string& directory,
                              const char* module_file);

// True when the standard error is a terminal (not a file or a pipe).
bool StderrIsTerminal();

}  // namespace tervix::tool
