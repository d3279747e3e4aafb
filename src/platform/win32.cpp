// The platform layer on Windows: the real Win32 calls.
#include "platform/platform.h"

#include <windows.h>
#include <io.h>
// windows.h defines FreeModule as a macro; this layer's function wins.
#undef FreeModule

#include <new>

namespace tervix::platform {
namespace {

CRITICAL_SECTION* Section(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace

Module LoadModule(const char* path) { return LoadLibraryA(path); }

void* FindSymbol(Module module, const char* name) {
    // Through void*: a FARPROC is no data pointer.
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(module), name));
}

void FreeModule(Module module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

uint32_t OwnModulePath(char* buf, uint32_t size) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&OwnModulePath), &self)) {
        return 0;
    }
    DWORD length = GetModuleFileNameA(self, buf, size);
    if (length == 0 || length >= size) return 0;  // failed or cut short
    return length;
}

uint32_t GetCurrentDir(char* buf, uint32_t size) {
    DWORD length = GetCurrentDirectoryA(size, buf);
    return length < size ? length : 0;
}

bool SetCurrentDir(const char* path) { return SetCurrentDirectoryA(path) != 0; }

static_assert(sizeof(CRITICAL_SECTION) <= 64, "lock storage too small");

RecursiveLock::RecursiveLock() {
    InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

RecursiveLock::~RecursiveLock() { DeleteCriticalSection(Section(storage_)); }

void RecursiveLock::Lock() { EnterCriticalSection(Section(storage_)); }

void RecursiveLock::Unlock() { LeaveCriticalSection(Section(storage_)); }

bool Seek64(std::FILE* file, int64_t offset, int origin) {
    return _fseeki64(file, offset, origin) == 0;
}

int64_t Tell64(std::FILE* file) { return _ftelli64(file); }

bool SyncToDisk(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

}  // namespace tervix::platform
