// The platform layer on Windows: the real Win32 calls.
#include "platform/platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
// windows.h defines FreeModule and ReplaceFile as macros; this layer's
// functions win.
#undef FreeModule
#undef ReplaceFile

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace tervix::platform {
namespace {

CRITICAL_SECTION* Section(unsigned char* storage) {
    return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

// errno for the last Win32 error, for callers that report strerror.
void SetErrnoFromLastError() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        default:
            errno = EIO;
    }
}

// A file on a disk and no folder: neither a pipe, a console nor a device;
// size is its length. The standard information alone: the whole record of
// GetFileInformationByHandle asks for the volume too, which costs Wine
// 0.7 ms a call, and an open reads a model file three times.
bool IsRegular(HANDLE handle, uint64_t& size) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return false;
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                      sizeof standard) ||
        standard.Directory) {
        return false;
    }
    size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    return true;
}

// A C stream over the handle, which it then owns; null (and the handle
// closed) when that fails.
std::FILE* StreamOf(HANDLE handle, int flags, const char* mode) {
    const int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, mode);
    if (file == nullptr) _close(fd);
    return file;
}

}  // namespace

Module LoadModule(const char* path) { return LoadLibraryA(path); }

// "error 126: The specified module could not be found", the system's text
// in the ANSI code page without its line end.
Module LoadModule(const char* path, std::string& why) {
    Module module = LoadLibraryA(path);
    if (module != nullptr) return module;
    const DWORD error = GetLastError();
    why = "error " + std::to_string(error);
    char text[512] = {};
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    std::string message(text, length);
    // Some messages name the file as an insert ("%1 is not a valid Win32
    // application"); it is the module's path.
    for (size_t at = message.find("%1"); at != std::string::npos;
         at = message.find("%1", at + std::strlen(path))) {
        message.replace(at, 2, path);
    }
    if (!message.empty()) why += ": " + message;
    return nullptr;
}

void* FindSymbol(Module module, const char* name) {
    // Through void*: a FARPROC is no data pointer.
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(module), name));
}

void FreeModule(Module module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

uint32_t LastLoadError(char* buf, uint32_t size) {
    const DWORD code = GetLastError();
    if (code == 0 || size == 0) return 0;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, buf, size, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) {
        buf[--n] = '\0';
    }
    if (n == 0) n = static_cast<DWORD>(std::snprintf(buf, size, "error %lu", code));
    return n < size ? n : size - 1;
}

// A backslash wins even when a '/' follows it.
const char* LastSeparator(const char* path) {
    const char* separator = std::strrchr(path, '\\');
    return separator != nullptr ? separator : std::strrchr(path, '/');
}

std::string SystemPath(const char* path) { return std::string(path); }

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

void OnForkChild(void (*)()) {}

bool PinOwnModule() {
    HMODULE self = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCSTR>(&PinOwnModule), &self) != 0;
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

namespace {

// Opens path when it is a regular file, with its length in size;
// INVALID_HANDLE_VALUE and errno set when not. Shared as the C
// runtime's fopen shares: others may read and write.
HANDLE OpenRegularHandle(const char* path, bool for_update, uint64_t& size) {
    HANDLE handle = CreateFileA(
        path, GENERIC_READ | (for_update ? GENERIC_WRITE : 0),
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A folder does not open as a file at all; say so rather than
        // "access denied".
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EISDIR;
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(error);
        SetErrnoFromLastError();
        return INVALID_HANDLE_VALUE;
    }
    if (!IsRegular(handle, size)) {
        CloseHandle(handle);
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

std::FILE* OpenRegularFile(const char* path, FileAccess access) {
    const bool for_update = access == FileAccess::kReadWrite;
    uint64_t size = 0;
    HANDLE handle = OpenRegularHandle(path, for_update, size);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return StreamOf(handle, for_update ? _O_RDWR : _O_RDONLY,
                    for_update ? "rb+" : "rb");
}

std::FILE* CreateNewFile(const char* path) {
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        return nullptr;
    }
    std::FILE* file = StreamOf(handle, _O_WRONLY, "wb");
    if (file == nullptr) {
        // What was made goes again: the caller knows no file by that name.
        const int error = errno;
        DeleteFileA(path);
        errno = error;
    }
    return file;
}

bool ReplaceFile(const char* source, const char* target) {
    if (MoveFileExA(source, target,
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    SetErrnoFromLastError();
    return false;
}

bool RemoveFile(const char* path) {
    if (DeleteFileA(path)) return true;
    SetErrnoFromLastError();
    return false;
}

// Opened without the right to read or write, which is enough to ask what
// it is; folders open only with backup semantics.
bool LookUpFile(const char* path, FileFacts& facts) {
    facts = FileFacts{};
    HANDLE handle = CreateFileA(
        path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        SetErrnoFromLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    facts.exists = true;
    uint64_t size = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    facts.regular = IsRegular(handle, size) && GetFileInformationByHandle(handle, &info);
    if (facts.regular) {
        facts.volume = info.dwVolumeSerialNumber;
        facts.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) |
                      info.nFileIndexLow;
    }
    CloseHandle(handle);
    return true;
}

void MappedFile::Unmap() {
    if (base_ != nullptr) UnmapViewOfFile(base_);
    base_ = nullptr;
    data_ = nullptr;
    length_ = size_ = 0;
}

// A read of each page: Windows faults a view's pages in as they are read.
void MappedFile::PageIn() const {
    const volatile uint8_t* page = static_cast<const uint8_t*>(base_);
    for (size_t at = 0; at < length_; at += 4096) (void)page[at];
}

// The whole file is viewed (an offset of a view must be a multiple of the
// allocation granularity) and the view starts at offset. While a view is
// open, Windows refuses to cut the file short.
bool MapFileReadOnly(const char* path, uint64_t offset, MappedFile& mapped) {
    mapped.Unmap();
    uint64_t length = 0;
    HANDLE handle = OpenRegularHandle(path, false, length);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (length <= offset || length > SIZE_MAX) {
        CloseHandle(handle);
        errno = ERANGE;
        return false;
    }
    // The section of exactly this length: a file that grows meanwhile
    // cannot widen it.
    HANDLE section =
        CreateFileMappingA(handle, nullptr, PAGE_READONLY,
                           static_cast<DWORD>(length >> 32),
                           static_cast<DWORD>(length & 0xffffffffu), nullptr);
    void* base = nullptr;
    if (section != nullptr) {
        base = MapViewOfFile(section, FILE_MAP_READ, 0, 0,
                             static_cast<SIZE_T>(length));
    }
    if (base == nullptr) SetErrnoFromLastError();
    // The view holds the section and the file by itself.
    const int error = errno;
    if (section != nullptr) CloseHandle(section);
    CloseHandle(handle);
    errno = error;
    if (base == nullptr) return false;
    mapped.base_ = base;
    mapped.length_ = static_cast<size_t>(length);
    mapped.data_ = static_cast<const uint8_t*>(base) + offset;
    mapped.size_ = static_cast<size_t>(length - offset);
    return true;
}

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
