// The platform layer on Linux. Paths that the library forms the Windows way
// (with backslashes) are turned into POSIX paths here.
#include "platform/platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

namespace tervix::platform {
namespace {

// The library forms paths the Windows way, with backslashes. A path that
// names something as it stands is kept (a directory of this system may hold
// a backslash in its name, and the saved current directory must come back
// exactly); any other has its backslashes made separators.
std::string NativePath(const char* path) {
    std::string native(path);
    if (native.find('\\') == std::string::npos ||
        access(path, F_OK) == 0) {
        return native;
    }
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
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

void* FindSymbol(Module module, const char* name) {
    return module != nullptr ? dlsym(module, name) : nullptr;
}

void FreeModule(Module module) {
    if (module != nullptr) dlclose(module);
}

uint32_t OwnModulePath(char* buf, uint32_t size) {
    (void)own_path_resolved;
    const std::string& path = OwnPath();
    if (path.empty() || path.size() >= size) return 0;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return static_cast<uint32_t>(path.size());
}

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

bool Seek64(std::FILE* file, int64_t offset, int origin) {
    return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

int64_t Tell64(std::FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool SyncToDisk(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

}  // namespace tervix::platform
