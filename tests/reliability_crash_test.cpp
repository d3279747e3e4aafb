// Crash safety: parameter writes survive the writer being killed at any
// moment.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reliability_files.h"
#include "reliability_records.h"
#include "tervix.h"

// After our own headers: <windows.h> makes a macro of FreeModule.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/program_run.h"  // after <windows.h> and its NOMINMAX

namespace reliability {
namespace {

// ---- A child program, its standard output read through a pipe ---------

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return started_; }
    // Why it did not start: the system's error code, 0 where none is known.
    unsigned long start_error() const { return start_error_; }
    // One byte of its output; false when none came within the timeout or
    // the output ended.
    bool ReadByte(char& byte, std::chrono::milliseconds timeout);
    // Kills it at once and waits for its end. True when the kill ended it;
    // false when it had ended by itself.
    bool Kill();
    // Stops it where it is, as a kill would, but so that it can go on: a
    // system call under way ends first, as it does before a kill takes
    // effect. False when it could not be stopped (it has ended).
    bool Stop();
    void Continue();
    // All it wrote that was not read yet, up to the end of its output.
    std::string ReadRest();

private:
    bool started_ = false;
    unsigned long start_error_ = 0;
#if defined(_WIN32)
    static constexpr DWORD kKilledCode = 0xDEAD;
    HANDLE process_ = nullptr;
    HANDLE thread_ = nullptr;  // its only one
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
    if (!CreatePipe(&output_, &write_end, &inherit, 0)) {
        start_error_ = GetLastError();
        return;
    }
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
    started_ = tervix::test_support::StartWithRetries(
        [&] {
            return CreateProcessA(program.c_str(), command.data(), nullptr, nullptr,
                                  TRUE, 0, nullptr, nullptr, &startup, &info) != 0;
        },
        start_error_);
    CloseHandle(write_end);
    if (started_) {
        process_ = info.hProcess;
        thread_ = info.hThread;
    }
}

Child::~Child() {
    if (process_ != nullptr) {
        TerminateProcess(process_, kKilledCode);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
    }
    if (thread_ != nullptr) CloseHandle(thread_);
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

bool Child::Stop() {
    if (SuspendThread(thread_) == static_cast<DWORD>(-1)) return false;
    // SuspendThread may return before the thread has stopped; asking for
    // its registers waits until it has.
    CONTEXT registers{};
    registers.ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(thread_, &registers) != 0;
}

void Child::Continue() { ResumeThread(thread_); }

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
    if (pid_ < 0) start_error_ = static_cast<unsigned long>(errno);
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

bool Child::Stop() {
    if (kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

void Child::Continue() { kill(pid_, SIGCONT); }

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
//
// A write takes a few microseconds of a cycle that a real disk's flush
// makes milliseconds long, so random kills alone seldom land inside one.
// Before each kill the child is therefore also stopped at random moments
// (SIGSTOP; SuspendThread), which leaves the file as a kill there would,
// and the file is checked each time before it goes on: a hundred
// moments per kill instead of one, at the cost of a header check each.
TEST(CrashSafety, KilledWriterLeavesSizeBodyAndAWholeHeader) {
#if defined(_WIN32)
    const long kills = EnvNumber("TERVIX_CRASH_KILLS", 100);
#else
    const long kills = EnvNumber("TERVIX_CRASH_KILLS", 200);
#endif
    const long stops = EnvNumber("TERVIX_CRASH_STOPS", 100);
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
        ASSERT_TRUE(child.started()) << writer << " did not start (error "
                                     << child.start_error() << ") before kill " << round;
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
        for (long stop = 0; stop < stops; ++stop) {
            Spin(std::chrono::microseconds(
                random() % static_cast<unsigned>(period.count() + 1)));
            ASSERT_TRUE(child.Stop()) << "the writer ended before it was stopped";
            const uintmax_t stopped_size = fs::file_size(model);
            const Bytes stopped = ReadPrefix(model, kBlock);
            child.Continue();
            ASSERT_EQ(stopped_size, size)
                << "stopped at " << stop << " before kill " << round;
            ASSERT_TRUE(stopped == headers[0] || stopped == headers[1])
                << "stopped at " << stop << " before kill " << round
                << ", the header is neither record's";
        }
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
        "crash safety: %ld kills survived, each after %ld stops; %ld writes "
        "completed (%ld kills after an unreported write), %d MiB body; "
        "seed %u\n",
        kills, stops, writes, in_flight, static_cast<int>(body_size >> 20),
        seed);
}

}  // namespace
}  // namespace reliability
