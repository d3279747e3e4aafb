// Reliability: parameter writes survive the writer being killed at any
// moment, and the library stays consistent under many threads mixing every
// kind of call for a bounded time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "reliability_records.h"
#include "support/dispatch_harness.h"
#include "support/temp_dir.h"
#include "tervix.h"

// After our own headers: <windows.h> makes a macro of FreeModule.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace reliability {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<char>;

constexpr size_t kBlock = 4096;

// A whole number from the environment, or fallback.
long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtol(text, nullptr, 10);
}

fs::path ProgramDir() {
    char path[4096] = {};
    if (tervix::platform::OwnModulePath(path, sizeof path) == 0) return {};
    return fs::path(path).parent_path();
}

using tervix::test_support::TempDir;

bool WriteWhole(const std::string& path, const Bytes& header,
                const Bytes& body) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    return static_cast<bool>(out);
}

// The first size bytes of a file; shorter when the file is.
Bytes ReadPrefix(const std::string& path, size_t size) {
    Bytes bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Whether the file's bytes from the end of the header on are body, byte
// for byte; read in pieces, so a 64 MiB body costs no second copy.
bool BodyIntact(const std::string& path, const Bytes& body) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kBlock));
    Bytes chunk(1 << 20);
    size_t at = 0;
    while (at < body.size()) {
        const size_t n = std::min(chunk.size(), body.size() - at);
        in.read(chunk.data(), static_cast<std::streamsize>(n));
        if (static_cast<size_t>(in.gcount()) != n ||
            std::memcmp(chunk.data(), body.data() + at, n) != 0) {
            return false;
        }
        at += n;
    }
    return in.peek() == std::ifstream::traits_type::eof();
}

// Bytes that no header or text resembles, the same on every run.
Bytes PseudoRandomBody(size_t size) {
    Bytes body(size);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(body.data() + i, &x, std::min<size_t>(8, size - i));
    }
    return body;
}

// A stamped header block: magic, time stamp, text, zero bytes.
Bytes StampedHeader(const char* magic, int64_t stamp, const std::string& text) {
    Bytes block(kBlock, 0);
    std::memcpy(block.data(), magic, 5);
    for (int i = 0; i < 8; ++i) {
        block[5 + i] = static_cast<char>(stamp >> (8 * i));
    }
    std::memcpy(block.data() + 13, text.data(), text.size());
    return block;
}

// ---- A child program, its standard output read through a pipe ---------

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return started_; }
    // One byte of its output; false when none came within the timeout or
    // the output ended.
    bool ReadByte(char& byte, std::chrono::milliseconds timeout);
    // Kills it at once and waits for its end. True when the kill ended it;
    // false when it had ended by itself.
    bool Kill();
    // All it wrote that was not read yet, up to the end of its output.
    std::string ReadRest();

private:
    bool started_ = false;
#if defined(_WIN32)
    static constexpr DWORD kKilledCode = 0xDEAD;
    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
#else
    pid_t pid_ = -1;
    int output_ = -1;
#endif
};

#if defined(_WIN32)

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{static_cast<DWORD>(sizeof inherit), nullptr,
                                TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&output_, &write_end, &inherit, 0)) return;
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    std::string command = "\"" + program + "\"";
    for (const std::string& arg : args) command += " \"" + arg + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    started_ = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr,
                              TRUE, 0, nullptr, nullptr, &startup, &info) != 0;
    CloseHandle(write_end);
    if (started_) {
        process_ = info.hProcess;
        CloseHandle(info.hThread);
    }
}

Child::~Child() {
    if (process_ != nullptr) {
        TerminateProcess(process_, kKilledCode);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
    }
    if (output_ != nullptr) CloseHandle(output_);
}

bool Child::ReadByte(char& byte, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) {
            return false;  // the child ended and its output with it
        }
        if (available > 0) {
            DWORD got = 0;
            return ReadFile(output_, &byte, 1, &got, nullptr) && got == 1;
        }
        if (Clock::now() >= end) return false;
        Sleep(1);
    }
}

bool Child::Kill() {
    const bool killed = TerminateProcess(process_, kKilledCode) != 0;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return killed && code == kKilledCode;
}

std::string Child::ReadRest() {
    std::string rest;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        rest.append(buffer, got);
    }
    return rest;
}

#else

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    output_ = fds[0];
    started_ = pid_ > 0;
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
}

bool Child::ReadByte(char& byte, std::chrono::milliseconds timeout) {
    pollfd wait_for{output_, POLLIN, 0};
    if (poll(&wait_for, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    return read(output_, &byte, 1) == 1;
}

bool Child::Kill() {
    kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string Child::ReadRest() {
    std::string rest;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(output_, buffer, sizeof buffer)) > 0) {
        rest.append(buffer, static_cast<size_t>(got));
    }
    return rest;
}

#endif

// Busy-waits, so that delays below the scheduler's tick are real.
void Spin(std::chrono::microseconds delay) {
    const auto end = Clock::now() + delay;
    while (Clock::now() < end) {
    }
}

// A child stores the two records in turn into a 64 MiB model file and is
// killed (SIGKILL; TerminateProcess on Windows) at a random moment, again
// and again. After every kill the file must have its size, its body byte
// for byte, and a header that is one of the two, whole: the one of the
// last write the child reported complete, or of the write after it.
TEST(CrashSafety, KilledWriterLeavesSizeBodyAndAWholeHeader) {
#if defined(_WIN32)
    const long kills = EnvNumber("TERVIX_CRASH_KILLS", 100);
#else
    const long kills = EnvNumber("TERVIX_CRASH_KILLS", 200);
#endif
    const size_t body_size =
        static_cast<size_t>(EnvNumber("TERVIX_CRASH_BODY_MIB", 64)) << 20;
    const std::string writer = (ProgramDir() / CRASH_WRITER_NAME).string();
    ASSERT_TRUE(fs::exists(writer)) << writer;

    TempDir dir("tervix-crash");
    const std::string model = dir.PathOf("model.caffe");
    const Bytes body = PseudoRandomBody(body_size);
    const int64_t stamp = 133500000000000000;
    ASSERT_TRUE(
        WriteWhole(model, StampedHeader("CAFFE", stamp, InitialText()), body));
    const uintmax_t size = fs::file_size(model);

    // The two headers, as the library writes them.
    Bytes headers[2];
    for (int which : {0, 1}) {
        const InferParam record = Record(which);
        ASSERT_TRUE(Tervix_SetInferParamToModelFile(model.c_str(), &record));
        headers[which] = ReadPrefix(model, kBlock);
        ASSERT_EQ(headers[which].size(), kBlock);
        // Same geometry: the stamp is kept, so each header is known exactly.
        EXPECT_EQ(std::memcmp(headers[which].data(),
                              StampedHeader("CAFFE", stamp, "").data(), 13),
                  0);
    }
    // Where the two headers differ: a split anywhere between those bytes
    // gives a header that is neither.
    size_t first_diff = kBlock, last_diff = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        if (headers[0][i] != headers[1][i]) {
            first_diff = std::min(first_diff, i);
            last_diff = i;
        }
    }
    ASSERT_LT(first_diff, 100u);
    ASSERT_GT(last_diff, kBlock - 200);
    int current = 1;

    const unsigned seed = static_cast<unsigned>(
        EnvNumber("TERVIX_CRASH_SEED", std::random_device{}()));
    SCOPED_TRACE("TERVIX_CRASH_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    long writes = 0, in_flight = 0;
    for (long round = 0; round < kills; ++round) {
        // The child starts with the record the file does not hold.
        Child child(writer, {model, std::to_string(current ^ 1)});
        ASSERT_TRUE(child.started()) << writer;
        // Two reported writes give the time one write takes; the kill
        // comes at a random moment within the next one and a half.
        char reported[2] = {};
        ASSERT_TRUE(child.ReadByte(reported[0], std::chrono::seconds(30)))
            << "the writer reported no write";
        const auto first = Clock::now();
        ASSERT_TRUE(child.ReadByte(reported[1], std::chrono::seconds(30)))
            << "the writer reported no second write";
        ASSERT_TRUE(reported[0] == '.' && reported[1] == '.')
            << "the writer's first writes were refused";
        const auto period =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                  first);
        Spin(std::chrono::microseconds(
            random() % static_cast<unsigned>(period.count() * 3 / 2 + 1)));
        ASSERT_TRUE(child.Kill()) << "the writer ended before it was killed";
        const std::string rest = child.ReadRest();
        ASSERT_EQ(rest.find('F'), std::string::npos)
            << "the writer saw a write refused";
        const long done = 2 + static_cast<long>(rest.size());
        writes += done;

        ASSERT_EQ(fs::file_size(model), size) << "after kill " << round;
        ASSERT_TRUE(BodyIntact(model, body)) << "after kill " << round;
        const Bytes header = ReadPrefix(model, kBlock);
        // After n complete writes the file holds the header of write n; a
        // kill may land after write n + 1 took effect but before it was
        // reported.
        const int last = (done % 2 == 0) ? current : current ^ 1;
        if (header == headers[last]) {
            current = last;
        } else if (header == headers[last ^ 1]) {
            current = last ^ 1;
            ++in_flight;
        } else {
            FAIL() << "after kill " << round << " (" << done
                   << " writes reported) the header is neither record's";
        }
    }
    std::printf(
        "crash safety: %ld kills survived, %ld writes completed "
        "(%ld kills after an unreported write), %d MiB body; "
        "seed %u\n",
        kills, writes, in_flight, static_cast<int>(body_size >> 20), seed);
}

// ---- Bad input the other suites do not reach ---------------------------

using namespace dispatch_test;

Bytes FileBytes(const std::string& path) { return ReadPrefix(path, 1 << 20); }

InferParam Filled(uint8_t byte) {
    InferParam p;
    std::memset(&p, byte, sizeof p);
    return p;
}

bool SameRecord(const InferParam& a, const InferParam& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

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

// ---- The concurrency stress test -----------------------------------------

// What the selection table gives; -1 for no back-end.
int ExpectedKind(int type, int32_t device) {
    switch (type) {
        case CAFFE:
        case ONXRT:
            if (device == DEVICE_CPU) return BACKEND_OPENVINO;
            return device == DEVICE_GPU ? BACKEND_TENSORRT : -1;
        case TORCH:
            return BACKEND_LIBTORCH;
        case NVTRT:
            return device == DEVICE_GPU ? BACKEND_TENSORRT : -1;
        default:
            return -1;
    }
}

// Each fake hands out handles from its own base: base 1 << 40 for kind 0,
// 2 << 40 for kind 1, 3 << 40 for kind 2.
int KindOfHandle(TervixHandle handle) {
    return static_cast<int>(handle >> 40) - 1;
}

uint8_t ResultOf(int kind) { return static_cast<uint8_t>(10 + kind); }
int32_t ClassNumOf(int kind) { return 100 + kind; }
std::string ErrorTextOf(int kind) {
    return "fake kind " + std::to_string(kind);
}
constexpr uint8_t kDeviceInfo = 9;  // the LibTorch fake's; TensorRT says 0

struct ModelCase {
    std::string path;
    int type;  // -1: readable, no known magic
};

// Calls that reached (or must reach) each fake, by slot.
struct Tally {
    long calls[3][kSlotCount] = {};
    long total = 0;  // every export call made

    void Add(const Tally& other) {
        for (int k = 0; k < 3; ++k) {
            for (int s = 0; s < kSlotCount; ++s) {
                calls[k][s] += other.calls[k][s];
            }
        }
        total += other.total;
    }
};

struct OpenModel {
    TervixHandle handle;
    int kind;
};

// One thread's share of the count: its open handles and its own raises.
struct Worker {
    std::mt19937 random;
    std::vector<OpenModel> models;
    int raises = 0;
    Tally tally;
    long failures = 0;
    std::string first_failure;

    void Fail(const std::string& what) {
        if (failures++ == 0) first_failure = what;
    }
    int Holds() const { return static_cast<int>(models.size()) + raises; }
};

class Stress {
public:
    Stress(Library& lib, FakeControl* const (&fakes)[3],
           std::vector<ModelCase> models, std::string missing)
        : lib_(lib), models_(std::move(models)), missing_(std::move(missing)) {
        for (int k = 0; k < 3; ++k) fakes_[k] = fakes[k];
    }

    // One random call by a worker; the worker's share of the count stays
    // what the library's count holds for it.
    void Step(Worker& w) {
        const unsigned op = w.random() % 100;
        if (op < 14) {
            Open(w, false);
        } else if (op < 28) {
            Open(w, true);
        } else if (op < 58) {
            Forward(w);
        } else if (op < 63) {
            Unknown(w);
        } else if (op < 70) {
            if (w.Holds() == 0) return Raise(w);
            // With a raise held the map is never empty: no raise here.
            char info[16];
            const uint8_t got = lib_.Tervix_GetDeviceInfo(info);
            ++w.tally.total;
            ++w.tally.calls[BACKEND_TENSORRT][kSlotGetDeviceInfo];
            ++w.tally.calls[BACKEND_LIBTORCH][kSlotGetDeviceInfo];
            if (got != kDeviceInfo) {
                w.Fail("Tervix_GetDeviceInfo gave " + std::to_string(got));
            }
        } else if (op < 76) {
            Raise(w);
        } else if (op < 82) {
            if (w.raises > 0) {
                --w.raises;
                lib_.Tervix_UnInitGlobalLog();
                ++w.tally.total;
            }
        } else if (op < 94) {
            if (!w.models.empty()) CloseOne(w, w.random() % w.models.size());
        } else if (op < 97) {
            // Of an unknown handle: no back-end call, one release.
            if (w.raises > 0) {
                --w.raises;
                lib_.Tervix_Close(0x7700000000000000u + w.random());
            } else {
                lib_.Tervix_Close(0);
            }
            ++w.tally.total;
        } else {
            // Lets go of everything, so the count can reach 0 and the
            // back-ends be torn down and built again while others run.
            while (!w.models.empty()) CloseOne(w, w.models.size() - 1);
            for (; w.raises > 0; --w.raises) {
                lib_.Tervix_UnInitGlobalLog();
                ++w.tally.total;
            }
        }
    }

    // With every worker stopped: releases all they hold, so the count must
    // be 0, and proves it: the next raise builds. The handles they held
    // are forgotten and reach no back-end any more.
    void TearDownAll(std::vector<Worker>& workers, Tally& tally,
                     std::vector<std::string>& failures) {
        std::vector<TervixHandle> forgotten;
        int holds = 0;
        for (Worker& w : workers) {
            holds += w.Holds();
            for (const OpenModel& m : w.models) forgotten.push_back(m.handle);
            w.models.clear();
            w.raises = 0;
        }
        for (int i = 0; i < holds; ++i) lib_.Tervix_UnInitGlobalLog();

        const long before = fakes_[0]->calls[kSlotInitGlobalLog];
        lib_.Tervix_InitGlobalLog();
        if (fakes_[0]->calls[kSlotInitGlobalLog] != before + 1) {
            failures.push_back("the count was not 0 after every release");
        }
        lib_.Tervix_UnInitGlobalLog();
        long calls_before = 0, calls_after = 0;
        for (const FakeControl* f : fakes_) {
            calls_before += f->calls[kSlotGetClassNum] + f->calls[kSlotClose];
        }
        for (TervixHandle h : forgotten) {
            if (lib_.Tervix_GetClassNum(h) != 0) {
                failures.push_back(
                    "a forgotten handle still reached a back-end");
            }
            lib_.Tervix_Close(h);  // at count 0: nothing at all
        }
        for (const FakeControl* f : fakes_) {
            calls_after += f->calls[kSlotGetClassNum] + f->calls[kSlotClose];
        }
        if (calls_after != calls_before) {
            failures.push_back("a forgotten handle was passed to a back-end");
        }
        tally.total += holds + 2 + 2 * static_cast<long>(forgotten.size());
        ++teardowns_;
    }

    long teardowns() const { return teardowns_; }

private:
    void Raise(Worker& w) {
        if (w.raises >= 3) return;
        ++w.raises;
        lib_.Tervix_InitGlobalLog();
        ++w.tally.total;
    }

    void Open(Worker& w, bool v2) {
        if (w.models.size() >= 4) return Forward(w);
        const size_t pick = w.random() % (models_.size() + 1);
        const int32_t devices[] = {DEVICE_CPU, DEVICE_GPU, 7};
        const int32_t device = devices[w.random() % 3];
        const bool missing = pick == models_.size();
        const std::string& path = missing ? missing_ : models_[pick].path;
        const int kind =
            missing ? -1 : ExpectedKind(models_[pick].type, device);

        TervixHandle handle = 0;
        if (v2) {
            InitV2Param param{};
            std::snprintf(param.model_path, sizeof param.model_path, "%s",
                          path.c_str());
            param.device = device;
            char message[TERVIX_MESSAGE_SIZE];
            std::memset(message, 0x55, sizeof message);
            handle = 0x5555;
            const uint8_t ok = lib_.Tervix_InitV2(&param, &handle, message);
            if (kind >= 0 && !ok) w.Fail("Tervix_InitV2 failed on " + path);
            if (kind < 0 && (ok || handle != 0x5555 || message[0] != 0x55)) {
                w.Fail("a refused Tervix_InitV2 wrote its results");
            }
            if (!ok) handle = 0;
        } else {
            handle = lib_.Tervix_Init(path.c_str(), 1, device, 2);
            if ((handle != 0) != (kind >= 0)) {
                w.Fail("Tervix_Init on " + path + " gave " +
                       std::to_string(handle));
            }
        }
        ++w.tally.total;
        // Past the file test every open raises, failed or not.
        if (!missing && handle == 0) ++w.raises;
        if (handle == 0) return;
        if (KindOfHandle(handle) != kind) {
            w.Fail("a model opened on the wrong back-end");
        }
        ++w.tally.calls[kind][v2 ? kSlotInitV2 : kSlotInit];
        w.models.push_back({handle, kind});
    }

    void CloseOne(Worker& w, size_t index) {
        const OpenModel m = w.models[index];
        w.models.erase(w.models.begin() + static_cast<std::ptrdiff_t>(index));
        lib_.Tervix_Close(m.handle);
        ++w.tally.total;
        ++w.tally.calls[m.kind][kSlotClose];
    }

    // A call on one of the worker's handles must reach the back-end that
    // made it, and give back that back-end's answer.
    void Forward(Worker& w) {
        if (w.models.empty()) return Open(w, w.random() % 2 == 0);
        const OpenModel& m = w.models[w.random() % w.models.size()];
        const int slot = kSlotGetInputInfo + static_cast<int>(w.random() % 12);
        char a[8], b[8];
        long got = -1, want = ResultOf(m.kind);
        switch (slot) {
            case kSlotGetInputInfo:
                got = lib_.Tervix_GetInputInfo(m.handle, a, b, a, b, a);
                break;
            case kSlotGetModelType:
                got = lib_.Tervix_GetModelType(m.handle);
                break;
            case kSlotGetErrorString: {
                const char* text = lib_.Tervix_GetErrorString(m.handle);
                got = want = 0;
                if (text == nullptr || ErrorTextOf(m.kind) != text) got = 1;
                break;
            }
            case kSlotClsInfer:
                got = lib_.Tervix_Cls_Infer(m.handle, a, b, a);
                break;
            case kSlotDetInfer:
                got = lib_.Tervix_Det_Infer(m.handle, a, b, 3, a);
                break;
            case kSlotDetInferV2:
                got =
                    lib_.Tervix_Det_InferV2(m.handle, a, b, 3, a, 0.5f, 0.25f);
                break;
            case kSlotSegInfer:
                got = lib_.Tervix_Seg_Infer(m.handle, a, b);
                break;
            case kSlotSegInferV2:
                got = lib_.Tervix_Seg_InferV2(m.handle, a, b, a);
                break;
            case kSlotSegInferV3:
                got = lib_.Tervix_Seg_InferV3(m.handle, a, b);
                break;
            case kSlotGetLabelName:
                got = lib_.Tervix_GetLabelName(m.handle, a, 1);
                break;
            case kSlotGetClassNum:
                got = lib_.Tervix_GetClassNum(m.handle);
                want = ClassNumOf(m.kind);
                break;
            default:  // the slot of Tervix_Close: counted as one
                return CloseOne(w, static_cast<size_t>(&m - w.models.data()));
        }
        ++w.tally.total;
        ++w.tally.calls[m.kind][slot];
        if (got != want) {
            w.Fail("slot " + std::to_string(slot) + " on a handle of kind " +
                   std::to_string(m.kind) + " gave " + std::to_string(got));
        }
    }

    // Handles no back-end made get the defaults and reach nothing.
    void Unknown(Worker& w) {
        const TervixHandle h =
            w.random() % 4 == 0 ? 0 : 0x6600000000000000u + w.random();
        const char* text = lib_.Tervix_GetErrorString(h);
        if (text == nullptr || *text != '\0' ||
            lib_.Tervix_GetClassNum(h) != 0 ||
            lib_.Tervix_Cls_Infer(h, nullptr, nullptr, nullptr) != 0) {
            w.Fail("an unknown handle reached a back-end");
        }
        w.tally.total += 3;
    }

    Library& lib_;
    FakeControl* fakes_[3];
    std::vector<ModelCase> models_;
    std::string missing_;
    long teardowns_ = 0;
};

// Writes and reads the parameters of model files of its own, with no lock
// and alongside the dispatch calls; checks that each read sees the last
// write and that the body never changes.
struct ParamWorker {
    using Get = uint8_t (*)(const char*, InferParam*);
    using Set = uint8_t (*)(const char*, const InferParam*);

    std::string stamped, torch;
    Bytes body;
    long writes = 0;
    long failures = 0;

    void Run(Get get, Set set, const std::atomic<bool>& stop) {
        for (int round = 0; !stop.load(); ++round) {
            for (const std::string* path : {&stamped, &torch}) {
                InferParam p{};
                if (!get(path->c_str(), &p)) {
                    ++failures;
                    continue;
                }
                // A new width also renews the stamp of the stamped file.
                p.width = round % 2 == 0 ? 320 : 224;
                p.model_type = round % 3;
                p.image_scale = 0.5 * (round % 4);
                if (!set(path->c_str(), &p)) ++failures;
                InferParam back{};
                if (!get(path->c_str(), &back) || back.width != p.width ||
                    back.model_type != p.model_type ||
                    back.image_scale != p.image_scale) {
                    ++failures;
                }
                ++writes;
            }
        }
    }
};

TEST(Stress, ManyThreadsMixingEveryCallStayConsistent) {
    const auto duration =
        std::chrono::milliseconds(EnvNumber("TERVIX_STRESS_MS", 3000));
    const auto bound = duration + std::chrono::seconds(120);
    const unsigned seed = static_cast<unsigned>(
        EnvNumber("TERVIX_STRESS_SEED", std::random_device{}()));
    SCOPED_TRACE("TERVIX_STRESS_SEED=" + std::to_string(seed));

    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();
    std::vector<ModelCase> models = {
        {layout.WriteModel("a.caffe", "CAFFE-body"), CAFFE},
        {layout.WriteModel("b.torch", "TORCH-body"), TORCH},
        {layout.WriteModel("c.nvtrt", "NVTRT-body"), NVTRT},
        {layout.WriteModel("d.onxrt", "ONXRT-body"), ONXRT},
        {layout.WriteModel("e.other", "OTHER-body"), -1},
    };
    const std::string missing = layout.Path("missing.model");

    // The fakes' control blocks, from the instances a build loaded.
    std::atomic<int> in_backends{0};
    testing::internal::CaptureStdout();
    lib.Tervix_InitGlobalLog();
    FakeControl* fakes[3] = {Fake(layout, kLibTorchFile),
                             Fake(layout, kOpenVinoFile),
                             Fake(layout, kTensorRtFile)};
    lib.Tervix_UnInitGlobalLog();
    testing::internal::GetCapturedStdout();
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(fakes[k], nullptr);
        fakes[k]->process_calls = &in_backends;
        fakes[k]->result = ResultOf(k);
        fakes[k]->class_num = ClassNumOf(k);
        std::snprintf(fakes[k]->error_text, sizeof fakes[k]->error_text, "%s",
                      ErrorTextOf(k).c_str());
        fakes[k]->device_info = k == BACKEND_LIBTORCH ? kDeviceInfo : 0;
    }
    ASSERT_FALSE(lib.Built());
    long base[3][kSlotCount];
    for (int k = 0; k < 3; ++k) {
        for (int s = 0; s < kSlotCount; ++s) base[k][s] = fakes[k]->calls[s];
    }

    // The parameter exports of the same copy of the library.
    const tervix::platform::Module module =
        tervix::platform::LoadModule(layout.LibraryPath().c_str());
    const auto get =
        reinterpret_cast<ParamWorker::Get>(tervix::platform::FindSymbol(
            module, "Tervix_GetInferParamFormModelFile"));
    const auto set =
        reinterpret_cast<ParamWorker::Set>(tervix::platform::FindSymbol(
            module, "Tervix_SetInferParamToModelFile"));
    ASSERT_TRUE(get != nullptr && set != nullptr);
    constexpr int kParamThreads = 2;
    std::vector<ParamWorker> params(kParamThreads);
    for (int i = 0; i < kParamThreads; ++i) {
        ParamWorker& p = params[i];
        p.body = PseudoRandomBody(256 << 10);
        p.stamped = layout.Path("p" + std::to_string(i) + ".onxrt");
        p.torch = layout.Path("p" + std::to_string(i) + ".torch");
        const std::string torch_text =
            R"({"batch_size":4,"channel":3,"height":256,"width":256,)"
            R"("Label":["x","y"],"data_file_root":"","val_data_file_root":"",)"
            R"("harddata_file_root":"","pretrained_model_path":"",)"
            R"("save_model_path":""})";
        Bytes torch_header(kBlock, 0);
        std::memcpy(torch_header.data(), "TORCH", 5);
        std::memcpy(torch_header.data() + 5, torch_text.data(),
                    torch_text.size());
        ASSERT_TRUE(WriteWhole(
            p.stamped, StampedHeader("ONXRT", 0, InitialText()), p.body));
        ASSERT_TRUE(WriteWhole(p.torch, torch_header, p.body));
    }

    constexpr int kWorkers = 8;
    std::vector<Worker> workers(kWorkers);
    for (int i = 0; i < kWorkers; ++i) workers[i].random.seed(seed + i);
    Stress stress(lib, fakes, models, missing);
    Tally janitor;
    std::vector<std::string> failures;

    // No deadlock: past its bound the whole program stops with a failure.
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(done_mutex);
        if (!done_signal.wait_for(hold, bound, [&] { return done; })) {
            std::fprintf(
                stderr, "stress: not finished after %lld s: deadlock\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(bound)
                        .count()));
            std::fflush(stderr);
            std::abort();
        }
    });

    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    // Each worker makes its calls holding a lock of its own, which only a
    // tear-down ever asks for: no lock of the test orders one worker's
    // calls against another's, so ThreadSanitizer sees the library's own
    // ordering alone. The pause flag keeps a worker from taking its lock
    // again while a tear-down waits for the locks.
    std::vector<std::mutex> turns(kWorkers);
    std::atomic<bool> pause{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        threads.emplace_back([&, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (pause.load(std::memory_order_relaxed)) {
                    std::this_thread::yield();
                    continue;
                }
                std::lock_guard<std::mutex> hold(turns[i]);
                stress.Step(workers[i]);
            }
        });
    }
    for (ParamWorker& p : params) {
        threads.emplace_back([&] { p.Run(get, set, stop); });
    }
    std::mt19937 pace(seed);
    while (Clock::now() - start < duration) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(50 + pace() % 150));
        pause.store(true, std::memory_order_relaxed);
        for (std::mutex& turn : turns) turn.lock();
        stress.TearDownAll(workers, janitor, failures);
        pause.store(false, std::memory_order_relaxed);
        for (std::mutex& turn : turns) turn.unlock();
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    stress.TearDownAll(workers, janitor, failures);

    // From an empty registry Tervix_GetDeviceInfo builds and raises once.
    const long inits = fakes[0]->calls[kSlotInitGlobalLog];
    char info[16];
    EXPECT_EQ(lib.Tervix_GetDeviceInfo(info), kDeviceInfo);
    EXPECT_EQ(fakes[0]->calls[kSlotInitGlobalLog], inits + 1);
    lib.Tervix_UnInitGlobalLog();
    janitor.total += 2;
    ++janitor.calls[BACKEND_TENSORRT][kSlotGetDeviceInfo];
    ++janitor.calls[BACKEND_LIBTORCH][kSlotGetDeviceInfo];
    const auto elapsed = Clock::now() - start;
    const std::string printed = testing::internal::GetCapturedStdout();
    {
        std::lock_guard<std::mutex> hold(done_mutex);
        done = true;
    }
    done_signal.notify_one();
    watchdog.join();

    for (const std::string& f : failures) ADD_FAILURE() << f;
    Tally tally = janitor;
    for (const Worker& w : workers) {
        EXPECT_EQ(w.failures, 0) << "first: " << w.first_failure;
        tally.Add(w.tally);
    }
    long param_writes = 0;
    for (const ParamWorker& p : params) {
        EXPECT_EQ(p.failures, 0);
        EXPECT_GT(p.writes, 0);
        param_writes += p.writes;
        for (const std::string* path : {&p.stamped, &p.torch}) {
            EXPECT_EQ(fs::file_size(*path), kBlock + p.body.size());
            EXPECT_TRUE(BodyIntact(*path, p.body)) << *path;
        }
    }

    // Every call that had to reach a back-end reached exactly its own, and
    // no other call reached any; never two at once.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(fakes[k]->overlaps, 0) << "kind " << k;
        for (int s = kSlotGetDeviceInfo; s < kSlotCount; ++s) {
            EXPECT_EQ(fakes[k]->calls[s] - base[k][s], tally.calls[k][s])
                << "kind " << k << ", slot " << s;
        }
        EXPECT_EQ(fakes[k]->calls[kSlotUnInitGlobalLog], 0);
    }
    // Each build printed its three lines and initialised each module once.
    const long builds =
        fakes[0]->calls[kSlotInitGlobalLog] - base[0][kSlotInitGlobalLog];
    for (int k = 1; k < 3; ++k) {
        EXPECT_EQ(
            fakes[k]->calls[kSlotInitGlobalLog] - base[k][kSlotInitGlobalLog],
            builds);
    }
    EXPECT_EQ(printed.size(), BuildOutput(layout).size() * builds);
    EXPECT_GT(builds, stress.teardowns() + 1)
        << "no build came from the workers";
    // The last release took the count back to 0.
    EXPECT_FALSE(lib.Built());

    long forwarded = 0;
    for (int k = 0; k < 3; ++k) {
        for (int s = 0; s < kSlotCount; ++s) forwarded += tally.calls[k][s];
    }
    std::printf(
        "stress: %ld export calls (%ld reached a back-end) in %.1f s "
        "on %d threads, %ld builds, %ld full tear-downs, %ld parameter "
        "writes beside them; seed %u\n",
        tally.total + 3 * param_writes, forwarded,
        std::chrono::duration<double>(elapsed).count(), kWorkers, builds,
        stress.teardowns(), param_writes, seed);
}

}  // namespace
}  // namespace reliability
