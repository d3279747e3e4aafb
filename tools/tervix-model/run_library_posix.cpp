// Linux: dlopen of libtervix.so.<major>, found beside the tool or in the
// install's library folder.
#include "run_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tervix_version.h"

#ifndef TERVIX_TOOL_LIBRARY_DIR
// Finds and loads the library, and reports on its modules, through the POSIX loader.
// LoadTervixLibrary builds its candidate paths from the program's own folder, opens the first that
// exists, fills the exports and records the folder the library came from. That folder is what
// ModuleOpenFailure expects as its directory. StdoutToStderr and StderrIsTerminal work on the
// process's file descriptors and need no loaded library.
#define TERVIX_TOOL_LIBRARY_DIR "../lib"
#endif

namespace tervix::tool {
namespace {

// Two steps are needed because # does not expand its argument: the outer macro expands the version
// macro first, so a major of 2 gives "2" and not the macro's name.
#define TERVIX_STRING2(x) #x
#define TERVIX_STRING(x) TERVIX_STRING2(x)

// The folder of the running program, with its trailing '/'; empty when the
// system does not say.
std::string ProgramFolder() {
    std::vector<char> buf(4096);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink cuts a long path without an error and adds no terminator, so a result that fills
    // all 4095 bytes counts as unknown.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) return {};
    const std::string path(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

template <typename F>
bool Resolve(void* module, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(module, name));
    return slot != nullptr;
}

}  // namespace

const char* LibraryFileName() {
    return "libtervix.so." TERVIX_STRING(TERVIX_VERSION_MAJOR);
}

bool LoadTervixLibrary(LoadedLibrary& library, std::string& why) {
    const std::string folder = ProgramFolder();
    std::vector<std::string> candidates;
    if (!folder.empty()) {
        candidates.push_back(folder + LibraryFileName());
        candidates.push_back(folder + TERVIX_TOOL_LIBRARY_DIR "/" +
                             LibraryFileName());
    }
    void* module = nullptr;
    for (const std::string& path : candidates) {
        // Only a missing file moves the search on; one that exists but does not load ends it with
        // the loader's message.
        if (access(path.c_str(), F_OK) != 0) continue;
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* error = dlerror();
            why = error != nullptr ? error : "cannot load " + path;
            return false;
        }
        break;
    }
    if (module == nullptr) {
        module = dlopen(LibraryFileName(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            why = std::string("found no ") + LibraryFileName() +
                  " beside the tool, in " + TERVIX_TOOL_LIBRARY_DIR +
                  " from it, or on the system's library path (in a build "
                  "tree, run the tool's copy in the engine folder)";
            return false;
        }
    }
    // Where the loader found it: the library looks for its modules there.
    LibraryExports& e = library.exports;
    const bool ok = ResolveExports(
        e, [&](const char* name) { return dlsym(module, name); });
    Dl_info info{};
    // An address inside the library leads back to its file, which also works when the bare name
    // was found by the system's search.
    if (dladdr(reinterpret_cast<void*>(e.Init), &info) != 0 &&
        info.dli_fname != nullptr) {
        library.path = info.dli_fname;
    } else {
        library.path = LibraryFileName();
    }
    const size_t slash = library.path.rfind('/');
    library.directory =
        slash == std::string::npos ? "." : library.path.substr(0, slash);
    if (!ok) {
        why = library.path + " lacks exports of this version of the tool";
        return false;
    }
    return true;
}

StdoutToStderr::StdoutToStderr() {
    // Text already buffered must leave before descriptor 1 changes, or it would come out on the
    // standard error.
    std::fflush(stdout);
    saved_ = dup(1);
    if (saved_ >= 0 && dup2(2, 1) < 0) {
        close(saved_);
        saved_ = -1;
    }
}

StdoutToStderr::~StdoutToStderr() {
    std::fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, 1);
        close(saved_);
    }
}

std::string ModuleOpenFailure(const std::string& directory,
                              const char* module_file) {
    const std::string path = directory + "/" + module_file;
    // RTLD_NOLOAD gives a handle only for a module already in the process, but still adds a
    // reference, which dlclose returns. The text is copied before that.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return {};
    std::string reason;
    const char* (*error_string)(TervixHandle) = nullptr;
    if (Resolve(module, "Tervix_GetErrorString", error_string)) {
        const char* text = error_string(0);
        if (text != nullptr) reason = text;
    }
    dlclose(module);
    return reason;
}

bool StderrIsTerminal() { return isatty(2) == 1; }

}  // namespace tervix::tool
