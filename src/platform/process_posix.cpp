// Child processes on Linux: fork, the limits set in the child, exec.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tervix::platform {
namespace {

// Output past this cap is still read and then dropped, so that a talkative child does not block on
// a full pipe.
constexpr size_t kMaxOutput = 64 * 1024;

// A monotonic clock, so that setting the system's time neither shortens nor stretches a deadline.
// 12 s and 345678901 ns give 12345.
int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Leaves -1 behind, so a second close does nothing and the error paths may name pipes that were
// never made.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::string SignalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGXCPU: return "SIGXCPU";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(signal);
    }
}

// Waits for the child without blocking past the deadline (-1: none).
bool Reap(pid_t pid, int64_t deadline, int& status) {
    for (;;) {
        // Without a deadline waitpid blocks. With one it only looks, every 2 ms or so, and false
        // means that the child is still unreaped: the caller has to kill it and call again.
        const pid_t got = waitpid(pid, &status, deadline < 0 ? 0 : WNOHANG);
        if (got == pid) return true;
        if (got < 0 && errno != EINTR) {
            status = 0;  // reaped elsewhere (SIGCHLD ignored): nothing to tell
            return true;
        }
        if (got == 0) {
            if (NowMs() >= deadline) return false;
            const timespec pause{0, 2000000};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

// Two pipes lead back from the child: out carries its output, report the errno of a failed exec.
// The parent first learns whether exec worked, then drains out until its end or the deadline, and
// then reaps. Each path after a successful fork reaps the child, so no zombie stays.
ChildEnd RunChild(const std::string& program,
                  const std::vector<std::string>& args,
                  const ChildLimits& limits) {
    ChildEnd end;
    // Everything the child needs is made before the fork: between fork and
    // exec a threaded parent's child may only make system calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the list by this null.
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int report[2] = {-1, -1};  // the exec's errno, when it fails
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        // The message is made before the closes, which could change errno.
        end.fault = std::string("cannot make its pipes: ") + std::strerror(errno);
        CloseFd(null_fd);
        CloseFd(out[0]);
        CloseFd(out[1]);
        CloseFd(report[0]);
        CloseFd(report[1]);
        return end;
    }
    const rlimit memory{static_cast<rlim_t>(limits.memory_bytes),
                        static_cast<rlim_t>(limits.memory_bytes)};
    const rlimit no_core{0, 0};

    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies.
        if (dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null_fd, 2) < 0) _exit(127);
        // Limits set here survive the exec, while the parent's own stay as they were.
        setrlimit(RLIMIT_CORE, &no_core);
        if (limits.memory_bytes > 0) setrlimit(RLIMIT_AS, &memory);
        execv(program.c_str(), argv.data());
        // Reached only when exec failed. _exit then skips the exit handlers and stdio buffers
        // copied from the parent.
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    // The parent's copies of the writing ends must go, or the reads below would never see the end
    // of their pipes.
    CloseFd(out[1]);
    CloseFd(report[1]);
    CloseFd(null_fd);
    if (pid < 0) {
        end.fault = std::string("cannot start a process: ") + std::strerror(errno);
        CloseFd(out[0]);
        CloseFd(report[0]);
        return end;
    }
    int exec_error = 0;
    ssize_t got;
    // A successful exec closes the child's writing end, so the read returns 0; a failed one sends
    // a whole int first.
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    CloseFd(report[0]);

    const int64_t deadline =
        limits.seconds > 0 ? NowMs() + int64_t{limits.seconds} * 1000 : -1;
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        const int64_t left = deadline < 0 ? -1 : deadline - NowMs();
        if (deadline >= 0 && left <= 0) {
            timed_out = true;
            break;
        }
        pollfd wait{out[0], POLLIN, 0};
        // The writer's hanging up wakes poll too, and the read then returns 0.
        const int ready = poll(&wait, 1, left < 0 ? -1 : static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // timed out: seen at the top
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of its output
        // With 65000 bytes held, room is 536, so that much of a full 4096-byte read is kept; at
        // the cap room is 0 and the loop only drains.
        const size_t room = kMaxOutput - std::min(kMaxOutput, end.output.size());
        end.output.append(buffer, std::min(room, static_cast<size_t>(n)));
    }
    CloseFd(out[0]);

    int status = 0;
    // A child may close its output and run on, so the deadline still counts here.
    if (!timed_out && !Reap(pid, deadline, status)) timed_out = true;
    if (timed_out) {
        kill(pid, SIGKILL);
        Reap(pid, -1, status);
        end.kind = ChildEnd::Kind::kTimedOut;
        return end;
    }
    // The child's status is then just the 127 of its own _exit, so it is not reported and kind
    // stays kNotStarted.
    if (got == sizeof exec_error) {
        end.fault = std::string("cannot run ") + program + ": " + std::strerror(exec_error);
        return end;
    }
    if (WIFSIGNALED(status)) {
        end.kind = ChildEnd::Kind::kFaulted;
        end.code = static_cast<uint32_t>(WTERMSIG(status));
        end.fault = SignalName(WTERMSIG(status));
    } else {
        end.kind = ChildEnd::Kind::kExited;
        end.code = static_cast<uint32_t>(WEXITSTATUS(status));
    }
    return end;
}

std::string OwnProgramPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no terminating zero and cuts a long path silently, so a full buffer counts as
    // cut short.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return std::string();
    return std::string(path, static_cast<size_t>(n));
}

// A signal's default action ends the process and tells the parent which it
// was; only the core file is left out.
void EndAtOnceOnFault() {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

}  // namespace tervix::platform
