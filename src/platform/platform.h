// The operating-system layer: the few calls whose form differs between
// Windows and Linux. win32.cpp or posix.cpp implements it; nothing else in
// the library knows which system it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace tervix::platform {

using Module = void*;

// Loads a module by path; null on failure. A backslash separates like '/'.
Module LoadModule(const char* path);
// The same, with the loader's own reason in why on failure (dlerror's
// text; on Windows the error code and the system's message for it).
Module LoadModule(const char* path, std::string& why);
void* FindSymbol(Module module, const char* name);
void FreeModule(Module module);
// Why this thread's last LoadModule failed, as the system says it (on Linux
// the loader's text, which names the library it could not find), into buf;
// returns its length, 0 when the system says nothing.
uint32_t LastLoadError(char* buf, uint32_t size);

// The last directory separator of path, or null when it has none. On
// Windows that is its last backslash, else its last '/'; on Linux only a
// '/' separates, and a backslash is a character of a name.
const char* LastSeparator(const char* path);

// path as the system names it, for messages: on Linux the backslashes the
// library forms paths with become '/' where they separate; on Windows the
// path as it is.
std::string SystemPath(const char* path);

// The absolute path of the module that holds this code (the library, not
// the executable), NUL-terminated in buf. Returns its length, 0 on failure
// or when it does not fit.
uint32_t OwnModulePath(char* buf, uint32_t size);

// Keeps the module that holds this code loaded until the process ends,
// whatever frees it: for threads that wait in its code. False when the
// system refuses.
bool PinOwnModule();

// Calls reset in the child of a fork, which has none of its parent's
// other threads; what waited for them must start afresh. Windows has no
// fork: nothing to do there.
void OnForkChild(void (*reset)());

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

// ---- Files of the caller's paths ---------------------------------------

// Opens path for reading, or for reading and writing, when it is a regular
// file or a link to one. Anything else (a FIFO, a device, a folder, a pipe,
// a console) gives null at once: the open never waits, and the type is
// checked on what was opened, so a name that changes in between cannot
// slip through. On failure errno tells why (EINVAL: not a regular file).
enum class FileAccess { kRead, kReadWrite };
std::FILE* OpenRegularFile(const char* path, FileAccess access);

// Creates path for writing; null when something of that name exists
// already or it cannot be made.
std::FILE* CreateNewFile(const char* path);

// Puts the file source in the place of target in one step: a reader of
// target finds the old file or the new one, never neither.
bool ReplaceFile(const char* source, const char* target);
bool RemoveFile(const char* path);

// What a path names, told without opening it to read or write (nothing is
// waited for). volume and index together tell one file from another,
// whatever names lead to it.
struct FileFacts {
    bool exists = false;
    bool regular = false;  // a regular file or a link to one
    uint64_t volume = 0;
    uint64_t index = 0;
};
// False when it cannot be told (facts then say nothing).
bool LookUpFile(const char* path, FileFacts& facts);

// A read-only view of a regular file from a byte offset to its end, over
// the system's file cache: no copy, nothing written. The view lives as
// long as the object; the file stays mapped until then.
//
// Hold it only briefly. Another program that cuts the file short while it
// is mapped makes reads past the new end fault (on Linux a SIGBUS; Windows
// refuses to cut a mapped file), and one that rewrites it in place changes
// what the view shows.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { Unmap(); }
    MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }
    MappedFile& operator=(MappedFile&& other) noexcept {
        if (this != &other) {
            Unmap();
            base_ = std::exchange(other.base_, nullptr);
            length_ = std::exchange(other.length_, 0);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    void Unmap();
    // Brings the view's pages into the process now, so that reading them
    // takes no fault: done on another thread while this one starts
    // reading, it moves the faults off the reader's path.
    void PageIn() const;

private:
    friend bool MapFileReadOnly(const char* path, uint64_t offset,
                                MappedFile& mapped);
    void* base_ = nullptr;  // what the system mapped
    size_t length_ = 0;
    const uint8_t* data_ = nullptr;  // base_ + offset
    size_t size_ = 0;
};

// Maps path from offset to its end into mapped (which unmaps what it held).
// The opening checks of OpenRegularFile apply. False when it cannot; errno
// then tells why: EINVAL not a regular file, ERANGE the file ends at or
// before offset (nothing to map), others as the system says.
bool MapFileReadOnly(const char* path, uint64_t offset, MappedFile& mapped);

// 64-bit positions in byte streams, whatever the C runtime's long is.
bool Seek64(std::FILE* file, int64_t offset, int origin);
int64_t Tell64(std::FILE* file);

// Pushes the stream's buffered bytes to the disk itself.
bool SyncToDisk(std::FILE* file);

}  // namespace tervix::platform
