// Bad input the other suites do not reach: files too short for a magic,
// files that cannot be read, records of any bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "reliability_files.h"
#include "reliability_records.h"
#include "support/dispatch_harness.h"
#include "tervix.h"

// After our own headers: <windows.h> makes a macro of FreeModule.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace reliability {
namespace {

using namespace dispatch_test;

Bytes FileBytes(const std::string& path) { return ReadPrefix(path, 1 << 20); }

// Files of fewer than five bytes carry no magic: both exports refuse them
// and leave record and file alone; an open fails after the raise, as for
// any readable file without a known magic. Five bytes of a magic are a
// model file without a body: read, never written.
TEST(BadInput, FilesShorterThanAMagicAreRefusedUntouched) {
    TempDir dir("tervix-short");
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    for (const std::string bytes : {"", "C", "TO", "NVT", "ONXR", "CAFF"}) {
        SCOPED_TRACE("\"" + bytes + "\"");
        const std::string path = dir.PathOf("short.model");
        ASSERT_TRUE(WriteWhole(path, Bytes(bytes.begin(), bytes.end()), {}));
        InferParam p = Filled(0xFF);
        EXPECT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &p), 0);
        EXPECT_TRUE(SameRecord(p, Filled(0xFF)));
        const InferParam record = Record(0);
        EXPECT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &record), 0);
        EXPECT_EQ(FileBytes(path), Bytes(bytes.begin(), bytes.end()));

        testing::internal::CaptureStdout();  // the build's lines
        const TervixHandle handle =
            lib.Tervix_Init(path.c_str(), 0, DEVICE_CPU, 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(handle, 0u);
        EXPECT_TRUE(lib.Built());
        lib.Tervix_UnInitGlobalLog();
    }
    const std::string magic = dir.PathOf("magic.model");
    ASSERT_TRUE(WriteWhole(magic, Bytes{'T', 'O', 'R', 'C', 'H'}, {}));
    InferParam p = Filled(0xFF);
    EXPECT_EQ(Tervix_GetInferParamFormModelFile(magic.c_str(), &p), 1);
    EXPECT_EQ(p.batch_size, 1);
    EXPECT_EQ(Tervix_SetInferParamToModelFile(magic.c_str(), &p), 0);
    EXPECT_EQ(FileBytes(magic), (Bytes{'T', 'O', 'R', 'C', 'H'}));
}

#if !defined(_WIN32)
// Gives up the rights to read or write past a file's mode (and to change
// the mode back) in this process.
bool DropFileRights() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned rights = (1u << CAP_DAC_OVERRIDE) |
                            (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    data[0].effective &= ~rights;
    data[0].permitted &= ~rights;
    data[0].inheritable &= ~rights;
    return syscall(SYS_capset, &header, data) == 0;
}
#endif

// Runs check while the file exists but cannot be opened at all: on Linux
// in a child process without the rights that let root past a mode of 000,
// on Windows while the test holds the file open and shares it with no one.
::testing::AssertionResult WhileUnreadable(const std::string& path,
                                           const std::function<bool()>& check) {
    auto opens = [&] {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f != nullptr) std::fclose(f);
        return f != nullptr;
    };
#if defined(_WIN32)
    HANDLE holder = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (holder == INVALID_HANDLE_VALUE) {
        return ::testing::AssertionFailure() << "cannot hold " << path;
    }
    const bool still_opens = opens();
    const bool passed = !still_opens && check();
    CloseHandle(holder);
    if (still_opens) return ::testing::AssertionFailure() << "still readable";
#else
    if (chmod(path.c_str(), 0) != 0) {
        return ::testing::AssertionFailure() << "cannot chmod " << path;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (!DropFileRights()) _exit(2);
        if (opens()) _exit(3);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    chmod(path.c_str(), 0644);
    if (!waited || !WIFEXITED(status)) {
        return ::testing::AssertionFailure() << "the child did not finish";
    }
    if (WEXITSTATUS(status) == 2) {
        return ::testing::AssertionFailure() << "cannot give up file rights";
    }
    if (WEXITSTATUS(status) == 3) {
        return ::testing::AssertionFailure() << "still readable";
    }
    const bool passed = WEXITSTATUS(status) == 0;
#endif
    if (!passed) {
        return ::testing::AssertionFailure()
               << "the check failed while " << path << " was unreadable";
    }
    return ::testing::AssertionSuccess();
}

// A model file that cannot be read: no parameters, no write, no open, and
// the count stays where it was; afterwards the file is as it was.
TEST(BadInput, UnreadableFileIsRefusedEverywhere) {
    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    const std::string header(StampedHeader("CAFFE", 7, InitialText()).data(),
                             kBlock);
    const std::string bytes = header + std::string(1000, 'b');
    const std::string path = layout.WriteModel("locked.model", bytes);

    EXPECT_TRUE(WhileUnreadable(path, [&] {
        InferParam p = Filled(0xFF);
        const InferParam record = Record(1);
        InitV2Param v2{};
        std::snprintf(v2.model_path, sizeof v2.model_path, "%s", path.c_str());
        TervixHandle handle = 7;
        return Tervix_GetInferParamFormModelFile(path.c_str(), &p) == 0 &&
               SameRecord(p, Filled(0xFF)) &&
               Tervix_SetInferParamToModelFile(path.c_str(), &record) == 0 &&
               lib.Tervix_Init(path.c_str(), 0, DEVICE_CPU, 0) == 0 &&
               lib.Tervix_InitV2(&v2, &handle, nullptr) == 0 && handle == 7 &&
               !lib.Built();
    }));
    const Bytes after = FileBytes(path);
    EXPECT_EQ(std::string(after.begin(), after.end()), bytes);
}

// A record of any bytes (names without a NUL, counts past their ranges,
// NaN and infinite scales) is stored as a text that reads back, and the
// body stays as it was.
TEST(BadInput, RecordOfAnyBytesIsStoredAsReadableText) {
    TempDir dir("tervix-record");
    const std::string path = dir.PathOf("any.onxrt");
    const Bytes body = PseudoRandomBody(5000);
    ASSERT_TRUE(
        WriteWhole(path, StampedHeader("ONXRT", 7, InitialText()), body));

    InferParam p = Filled(0x6E);  // 'n' in every byte, NUL nowhere
    p.channel = kChannel;
    p.label_num = 2;
    p.batch_size = std::numeric_limits<int32_t>::max();
    p.input_count = 1000;
    p.output_count = std::numeric_limits<int32_t>::min();
    p.input_scale = std::numeric_limits<double>::quiet_NaN();
    p.image_scale = -std::numeric_limits<double>::infinity();
    p.mean_values[0] = std::numeric_limits<float>::infinity();
    p.scale_values[1] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_EQ(Tervix_SetInferParamToModelFile(path.c_str(), &p), 1);

    EXPECT_EQ(fs::file_size(path), kBlock + body.size());
    EXPECT_TRUE(BodyIntact(path, body));
    InferParam back = Filled(0xFF);
    ASSERT_EQ(Tervix_GetInferParamFormModelFile(path.c_str(), &back), 1);
    EXPECT_EQ(back.batch_size, p.batch_size);
    EXPECT_EQ(back.input_count, 1000);
    EXPECT_EQ(back.output_count, p.output_count);
    EXPECT_EQ(back.label_num, 2);
    EXPECT_TRUE(std::isfinite(back.input_scale) &&
                std::isfinite(back.image_scale));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(std::memchr(back.input_name[i], 0, 64), nullptr);
        EXPECT_NE(std::memchr(back.output_name[i], 0, 64), nullptr);
    }
    for (int i = 0; i < kChannel; ++i) {
        EXPECT_TRUE(std::isfinite(back.mean_values[i]) &&
                    std::isfinite(back.scale_values[i]));
    }
}

}  // namespace
}  // namespace reliability
