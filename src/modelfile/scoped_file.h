// A FILE* that is closed on every road out of the scope that opened it.
// Model files are opened only through the platform layer, which refuses
// anything that is not a regular file without waiting on it.
#pragma once

#include <cstdio>

#include "platform/platform.h"

namespace tervix {

class ScopedFile {
public:
    // A regular file for reading, or for reading and writing.
    ScopedFile(const char* path, platform::FileAccess access)
        : file_(platform::OpenRegularFile(path, access)) {}
    // Takes over a stream opened otherwise (may be null).
    explicit ScopedFile(std::FILE* file) : file_(file) {}
    ~ScopedFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    std::FILE* get() const { return file_; }

    // Closes now, for callers that must know whether the close succeeded.
    bool Close() {
        std::FILE* file = file_;
        file_ = nullptr;
        return file != nullptr && std::fclose(file) == 0;
    }

private:
    std::FILE* file_;
};

}  // namespace tervix
