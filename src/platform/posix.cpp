// The platform layer on Linux. Paths that the library forms the Windows way
// (with backslashes) are turned into POSIX paths here.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace tervix::platform {
namespace {

// The library forms paths the Windows way, with backslashes. A backslash
// may also be a character of a name here (a directory of this system, the
// saved current directory that must come back exactly), so the longest
// part before a backslash that names something as it stands is kept, and
// only the backslashes after it become separators.
std::string NativePath(const char* path) {
    std::string native(path);
    if (native.find('\\') == std::string::npos || access(path, F_OK) == 0) {
        return native;
    }
    size_t kept = 0;
    for (size_t at = native.rfind('\\'); at != std::string::npos && at > 0;
         at = native.rfind('\\', at - 1)) {
        if (access(native.substr(0, at).c_str(), F_OK) == 0) {
            kept = at;
            break;
        }
    }
    std::replace(native.begin() + static_cast<std::ptrdiff_t>(kept),
                 native.end(), '\\', '/');
    return native;
}

// dladdr reports the path the application gave dlopen, possibly relative;
// it is made absolute once, at load time, before anyone changes directory.
std::string LocateOwnModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LocateOwnModule), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::string();
    }
    std::string path(info.dli_fname);
    if (!path.empty() && path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
        std::string prefix(cwd);
        while (path.compare(0, 2, "./") == 0) path.erase(0, 2);
        path = prefix + (prefix.back() == '/' ? "" : "/") + path;
    }
    return path;
}

const std::string& OwnPath() {
    static const std::string path = LocateOwnModule();
    return path;
}

// Runs when the library is loaded.
const bool own_path_resolved = !OwnPath().empty();

pthread_mutex_t* Mutex(unsigned char* storage) {
    return reinterpret_cast<pthread_mutex_t*>(storage);
}

}  // namespace

// dlopen takes an empty path for the program itself, and dlsym a null
// handle for a search of everything loaded: neither is a module.
Module LoadModule(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    return dlopen(NativePath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

Module LoadModule(const char* path, std::string& why) {
    dlerror();  // forget an older failure
    Module module = LoadModule(path);
    if (module == nullptr) {
        const char* text = dlerror();
        why = text != nullptr ? text : "the loader gave no reason";
    }
    return module;
}

void* FindSymbol(Module module, const char* name) {
    return module != nullptr ? dlsym(module, name) : nullptr;
}

void FreeModule(Module module) {
    if (module != nullptr) dlclose(module);
}

uint32_t LastLoadError(char* buf, uint32_t size) {
    const char* text = dlerror();
    if (text == nullptr || size == 0) return 0;
    const size_t n = std::min<size_t>(std::strlen(text), size - 1);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return static_cast<uint32_t>(n);
}

const char* LastSeparator(const char* path) { return std::strrchr(path, '/'); }

std::string SystemPath(const char* path) { return NativePath(path); }

uint32_t OwnModulePath(char* buf, uint32_t size) {
    (void)own_path_resolved;
    const std::string& path = OwnPath();
    if (path.empty() || path.size() >= size) return 0;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return static_cast<uint32_t>(path.size());
}

bool PinOwnModule() {
    const std::string& path = OwnPath();
    if (path.empty()) return false;
    // Loaded already: this takes a reference that dlclose never drops.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

void OnForkChild(void (*reset)()) { pthread_atfork(nullptr, nullptr, reset); }

uint32_t GetCurrentDir(char* buf, uint32_t size) {
    if (getcwd(buf, size) == nullptr) return 0;
    return static_cast<uint32_t>(std::strlen(buf));
}

bool SetCurrentDir(const char* path) {
    return chdir(NativePath(path).c_str()) == 0;
}

static_assert(sizeof(pthread_mutex_t) <= 64, "lock storage too small");

RecursiveLock::RecursiveLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (storage_) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(Mutex(storage_)); }

void RecursiveLock::Lock() { pthread_mutex_lock(Mutex(storage_)); }

void RecursiveLock::Unlock() { pthread_mutex_unlock(Mutex(storage_)); }

namespace {

// Closes fd, keeping the errno that told why it is given up.
void CloseKeepingErrno(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

// The descriptor of path opened as OpenRegularFile opens it, blocking
// again, with what fstat tells of it; -1 when it is no regular file or
// cannot be opened.
int OpenRegularDescriptor(const char* path, bool for_update,
                          struct stat& facts) {
    // Looked at first, so that no device is even opened; checked again on
    // what was opened. O_NONBLOCK: a FIFO without a writer (or, for update,
    // without a reader) would otherwise hold the open for ever.
    if (stat(path, &facts) != 0) return -1;
    if (!S_ISREG(facts.st_mode)) {
        errno = S_ISDIR(facts.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    const int fd = open(path,
                        (for_update ? O_RDWR : O_RDONLY) | O_NONBLOCK |
                            O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &facts) != 0) {
        CloseKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(facts.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        CloseKeepingErrno(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::FILE* OpenRegularFile(const char* path, FileAccess access) {
    const bool for_update = access == FileAccess::kReadWrite;
    struct stat facts {};
    const int fd = OpenRegularDescriptor(path, for_update, facts);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, for_update ? "rb+" : "rb");
    if (file == nullptr) CloseKeepingErrno(fd);
    return file;
}

std::FILE* CreateNewFile(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        // What was made goes again: the caller knows no file by that name.
        CloseKeepingErrno(fd);
        const int error = errno;
        unlink(path);
        errno = error;
    }
    return file;
}

bool ReplaceFile(const char* source, const char* target) {
    return rename(source, target) == 0;
}

bool RemoveFile(const char* path) { return unlink(path) == 0; }

bool LookUpFile(const char* path, FileFacts& facts) {
    facts = FileFacts{};
    struct stat st {};
    if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    facts.exists = true;
    facts.regular = S_ISREG(st.st_mode);
    facts.volume = static_cast<uint64_t>(st.st_dev);
    facts.index = static_cast<uint64_t>(st.st_ino);
    return true;
}

void MappedFile::Unmap() {
    if (base_ != nullptr) munmap(base_, length_);
    base_ = nullptr;
    data_ = nullptr;
    length_ = size_ = 0;
}

// In one pass (MADV_POPULATE_READ, Linux 5.14 on), which costs less than
// a fault for each run of pages; kernels that do not know it (EINVAL) take
// a read of each page. Any other failure (a file cut short meanwhile) is
// left to the reader, which the read of a page past the end would end.
void MappedFile::PageIn() const {
    if (base_ == nullptr) return;
    if (madvise(base_, length_, MADV_POPULATE_READ) == 0 || errno != EINVAL) return;
    const volatile uint8_t* page = static_cast<const uint8_t*>(base_);
    const size_t step = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < length_; at += step) (void)page[at];
}

// The whole file is mapped (an offset of mmap must be a multiple of the
// page size) and the view starts at offset. MAP_PRIVATE keeps the pages
// read-only to us.
bool MapFileReadOnly(const char* path, uint64_t offset, MappedFile& mapped) {
    mapped.Unmap();
    struct stat facts {};
    const int fd = OpenRegularDescriptor(path, false, facts);
    if (fd < 0) return false;
    if (facts.st_size <= 0 || static_cast<uint64_t>(facts.st_size) <= offset ||
        static_cast<uint64_t>(facts.st_size) > SIZE_MAX) {
        close(fd);
        errno = ERANGE;
        return false;
    }
    const size_t length = static_cast<size_t>(facts.st_size);
    void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    CloseKeepingErrno(fd);  // the mapping holds the file by itself
    if (base == MAP_FAILED) return false;
    mapped.base_ = base;
    mapped.length_ = length;
    mapped.data_ = static_cast<const uint8_t*>(base) + offset;
    mapped.size_ = length - static_cast<size_t>(offset);
    return true;
}

bool Seek64(std::FILE* file, int64_t offset, int origin) {
    return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

int64_t Tell64(std::FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool SyncToDisk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

}  // namespace tervix::platform
