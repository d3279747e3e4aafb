// A FILE* that is closed on every road out of the scope that opened it.
#pragma once

#include <cstdio>

namespace tervix {

class ScopedFile {
public:
    ScopedFile(const char* path, const char* mode)
        : file_(std::fopen(path, mode)) {}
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
