// The operating-system layer: the few calls whose form differs between
// Windows and Linux. win32.cpp or posix.cpp implements it; nothing else in
// the library knows which system it runs on.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tervix::platform {

using Module = void*;

// Loads a module by path; null on failure. A backslash separates like '/'.
Module LoadModule(const char* path);
void* FindSymbol(Module module, const char* name);
void FreeModule(Module module);

// The absolute path of the module that holds this code (the library, not
// the executable), NUL-terminated in buf. Returns its length, 0 on failure
// or when it does not fit.
uint32_t OwnModulePath(char* buf, uint32_t size);

// The current directory into buf; returns its length, 0 on failure.
uint32_t GetCurrentDir(char* buf, uint32_t size);
bool SetCurrentDir(const char* path);

// A re-entrant lock: the owning thread may take it again.
class RecursiveLock {
public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void Lock();
    void Unlock();

private:
    alignas(16) unsigned char storage_[64];
};

// Holds the lock for one scope.
class LockGuard {
public:
    explicit LockGuard(RecursiveLock& lock) : lock_(lock) { lock_.Lock(); }
    ~LockGuard() { lock_.Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    RecursiveLock& lock_;
};

// 64-bit positions in byte streams, whatever the C runtime's long is.
bool Seek64(std::FILE* file, int64_t offset, int origin);
int64_t Tell64(std::FILE* file);

// Pushes the stream's buffered bytes to the disk itself.
bool SyncToDisk(std::FILE* file);

}  // namespace tervix::platform
