// Windows: tervix.dll, found beside the tool (an install keeps both in
// bin/) with the tool's own UTF-16 path, so any folder name works.
#include "run_library.h"

#include <windows.h>
#include <io.h>

#include <cstdio>
#include <vector>

#ifndef TERVIX_TOOL_LIBRARY_DIR
// Finds and loads tervix.dll and asks its modules for errors through the Windows loader. Paths
// stay UTF-16 while files are looked up and loaded, and become UTF-8 once stored in LoadedLibrary;
// ModuleOpenFailure turns its UTF-8 directory back to UTF-16. LoadTervixLibrary tries the
// program's folder, then the configured folder, then the bare name, and only afterwards asks the
// system which file it got. StdoutToStderr swaps C runtime descriptors, independently of the
// loading.
#define TERVIX_TOOL_LIBRARY_DIR "."
#endif

namespace tervix::tool {
namespace {

// The folder of the running program, with its trailing backslash.
std::wstring ProgramFolder() {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(),
                                       static_cast<DWORD>(buf.size()));
    // A cut path is reported by a result equal to the buffer's size, so that case counts as
    // unknown, like a failure.
    if (n == 0 || n >= buf.size()) return {};
    const std::wstring path(buf.data(), n);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring()
                                       : path.substr(0, slash + 1);
}

// Widens byte by byte, which is right for ASCII only; it is used for the library's file name and
// the configured folder.
std::wstring Wide(const char* text) {
    std::wstring wide;
    for (; *text != '\0'; ++text) wide += static_cast<wchar_t>(*text);
    return wide;
}

// The path of a loaded module as UTF-8.
std::string ModulePath(HMODULE module) {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(module, buf.data(),
                                       static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    // The first call only measures. As the length n is passed instead of -1, the size counts no
    // terminator and the string ends up exactly as long as the path.
    const int size = WideCharToMultiByte(CP_UTF8, 0, buf.data(),
                                         static_cast<int>(n), nullptr, 0,
                                         nullptr, nullptr);
    std::string path(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n),
                            path.data(), size, nullptr, nullptr);
    }
    return path;
}

// Reads the calling thread's last error, so it must run before another system call can replace it.
// The message is kept to its first line, non-ASCII units become '?', and trailing points and
// spaces go, so it fits inside a longer sentence. Without a system message the result is like
// "error 126".
std::string LastErrorText() {
    wchar_t* text = nullptr;
    const DWORD code = GetLastError();
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0,
                   nullptr);
    std::string result;
    if (text != nullptr) {
        for (const wchar_t* c = text; *c != L'\0'; ++c) {
            if (*c == L'\r' || *c == L'\n') break;
            result += *c < 0x80 ? static_cast<char>(*c) : '?';
        }
        LocalFree(text);
    }
    while (!result.empty() && (result.back() == '.' || result.back() == ' ')) {
        result.pop_back();
    }
    return result.empty() ? "error " + std::to_string(code) : result;
}

template <typename F>
bool Resolve(HMODULE module, const char* name, F& slot) {
    // The step through void* serves both uses: F is void* itself in LoadTervixLibrary and a
    // function pointer in ModuleOpenFailure.
    slot = reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(module, name)));
    return slot != nullptr;
}

}  // namespace

const char* LibraryFileName() { return "tervix.dll"; }

bool LoadTervixLibrary(LoadedLibrary& library, std::string& why) {
    const std::wstring folder = ProgramFolder();
    std::vector<std::wstring> candidates;
    if (!folder.empty()) {
        candidates.push_back(folder + Wide(LibraryFileName()));
        candidates.push_back(folder + Wide(TERVIX_TOOL_LIBRARY_DIR) + L"\\" +
                             Wide(LibraryFileName()));
    }
    HMODULE module = nullptr;
    for (const std::wstring& path : candidates) {
        // A missing file is passed over, but one that exists and fails to load ends the search
        // with the system's reason.
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        module = LoadLibraryW(path.c_str());
        if (module == nullptr) {
            why = "cannot load " + std::string(LibraryFileName()) + " beside "
                  "the tool: " + LastErrorText();
            return false;
        }
        break;
    }
    if (module == nullptr) {
        module = LoadLibraryW(Wide(LibraryFileName()).c_str());
        if (module == nullptr) {
            why = std::string("found no ") + LibraryFileName() +
                  " beside the tool or on the system's search path (in a "
                  "build tree, run the tool's copy in the engine folder)";
            return false;
        }
    }
    LibraryExports& e = library.exports;
    const bool ok = ResolveExports(e, [&](const char* name) {
        void* symbol = nullptr;
        Resolve(module, name, symbol);
        return symbol;
    });
    library.path = ModulePath(module);
    if (library.path.empty()) library.path = LibraryFileName();
    const size_t slash = library.path.find_last_of("\\/");
    library.directory =
        slash == std::string::npos ? "." : library.path.substr(0, slash);
    if (!ok) {
        why = library.path + " lacks exports of this version of the tool";
        return false;
    }
    return true;
}

StdoutToStderr::StdoutToStderr() {
    std::fflush(stdout);
    saved_ = _dup(1);
    // _dup2 returns 0 on success, not the new descriptor as POSIX dup2 does, hence the different
    // test here.
    if (saved_ >= 0 && _dup2(2, 1) != 0) {
        _close(saved_);
        saved_ = -1;
    }
}

StdoutToStderr::~StdoutToStderr() {
    // The library's buffered lines must go out while descriptor 1 still points at the standard
    // error.
    std::fflush(stdout);
    if (saved_ >= 0) {
        _dup2(saved_, 1);
        _close(saved_);
    }
}

std::string ModuleOpenFailure(const std::string& directory,
                              const char* module_file) {
    // directory is UTF-8, as ModulePath gave it.
    const std::string path = directory + "\\" + module_file;
    const int size = MultiByteToWideChar(CP_UTF8, 0, path.data(),
                                         static_cast<int>(path.size()),
                                         nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                        wide.data(), size);
    // Finds only a module already loaded and adds no reference, so there is nothing to release
    // afterwards.
    const HMODULE module = GetModuleHandleW(wide.c_str());
    if (module == nullptr) return {};
    const char* (*error_string)(TervixHandle) = nullptr;
    if (!Resolve(module, "Tervix_GetErrorString", error_string)) return {};
    const char* text = error_string(0);
    return text != nullptr ? text : "";
}

bool StderrIsTerminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds only for a console handle; with a file or a pipe it fails.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace tervix::tool
