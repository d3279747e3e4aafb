// Windows: LoadLibraryExW by full path with the library's own folder first
// in its dependencies' search (LOAD_WITH_ALTERED_SEARCH_PATH), the module
// found by the address of its own code.
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "runtime_library.h"

namespace tervix::backend::onnxruntime {
namespace {

// Paths are UTF-16 inside; texts the caller reads are in the ANSI code
// page, like every other path the module reports.
std::string Narrow(const std::wstring& wide) {
    // WideCharToMultiByte fails on a length of zero, so empty text is answered here.
    if (wide.empty()) return std::string();
    // This first call only measures. The length is passed explicitly, so n counts no terminator.
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                            &out[0], n, nullptr, nullptr);
    }
    return out;
}

// Finds the module by the address of this very function, so it works whatever the module file is
// called. The separator stays at the end, so the caller can append a relative path directly.
std::wstring ModuleFolder() {
    HMODULE self = nullptr;
    // With the reference count unchanged, no FreeLibrary is owed for this handle.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModuleFolder), &self)) {
        throw std::runtime_error("cannot tell the path of the engine module");
    }
    // Long paths: grown until the name fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, buffer.data(),
                                           static_cast<DWORD>(buffer.size()));
        if (n == 0) throw std::runtime_error("cannot tell the path of the engine module");
        // A name that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // the name whole.
        if (n < buffer.size()) {
            std::wstring path(buffer.data(), n);
            const size_t slash = path.find_last_of(L"\\/");
            path.erase(slash == std::wstring::npos ? 0 : slash + 1);
            return path;
        }
        // Doubling from 260 passes 16640 and ends at 33280, more than the longest path Windows
        // allows, so the loop is bounded.
        if (buffer.size() >= 32768) {
            throw std::runtime_error("the engine module's path is too long");
        }
        buffer.resize(buffer.size() * 2);
    }
}

// FormatMessageA allocates the text itself, and it must go back through LocalFree once copied.
std::string SystemReason(DWORD code) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string reason = n > 0 && text != nullptr ? std::string(text, n) : std::string();
    if (text != nullptr) LocalFree(text);
    // System messages end in a full stop and a line break, which would split the caller's
    // sentence.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
        reason.pop_back();
    }
    return "error " + std::to_string(code) + (reason.empty() ? "" : ", " + reason);
}

}  // namespace

RuntimeLibrary LoadRuntimeLibrary() {
    const std::wstring wide = ModuleFolder() + L"openvino\\onnxruntime.dll";
    const std::string path = Narrow(wide);
    HMODULE library =
        LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) {
        // Read at once, because later calls may overwrite the thread's last error.
        const DWORD code = GetLastError();
        throw std::runtime_error("cannot load ONNX Runtime from " + path + ": " +
                                 SystemReason(code));
    }
    void* entry = reinterpret_cast<void*>(GetProcAddress(library, "OrtGetApiBase"));
    if (entry == nullptr) {
        FreeLibrary(library);
        throw std::runtime_error(path + " exports no OrtGetApiBase: it is no ONNX Runtime");
    }
    // The library handle is dropped without FreeLibrary, since unloading would leave the returned
    // address dangling.
    return {entry, path};
}

}  // namespace tervix::backend::onnxruntime
