// A folder of the test's own under the system's temporary folder, removed
// with everything in it when the test is done, and the file chores of
// tests that work on real files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace tervix::test_support {

class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(random()) + "-" +
                 std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool Exists() const { return std::filesystem::is_directory(path_); }

    std::string PathOf(const std::string& name) const {
        return (path_ / name).string();
    }

    // Writes bytes as the whole file; returns its path.
    std::string Put(const std::string& name, const std::string& bytes) const {
        const std::string path = PathOf(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return out ? path : std::string();
    }

private:
    std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
inline std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fixture whose tests make their files in a folder of their own.
class FileTest : public ::testing::Test {
protected:
    explicit FileTest(const std::string& prefix) : dir_(prefix) {}

    void SetUp() override { ASSERT_TRUE(dir_.Exists()); }

    std::string PathOf(const std::string& name) const {
        return dir_.PathOf(name);
    }

    std::string Put(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.Put(name, bytes);
        EXPECT_FALSE(path.empty()) << name;
        return path;
    }

    static std::string Contents(const std::string& path) {
        return test_support::Contents(path);
    }

    TempDir dir_;
};

}  // namespace tervix::test_support
