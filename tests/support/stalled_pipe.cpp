#include "support/stalled_pipe.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tervix::test_support {
namespace {

// Far longer than any refusal takes; a call still running then is waiting.
constexpr std::chrono::seconds kPatience(10);

}  // namespace

#if defined(_WIN32)

StalledPipe::StalledPipe(const std::string&, const std::string& name) {
    std::random_device random;
    const std::string path = "\\\\.\\pipe\\" + name + "-" +
                             std::to_string(random()) + "-" +
                             std::to_string(GetCurrentProcessId());
    // Instances enough for every client the checks connect; each is left
    // unanswered.
    for (void*& server : servers_) {
        HANDLE handle = CreateNamedPipeA(
            path.c_str(), PIPE_ACCESS_DUPLEX,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return;
        server = handle;
    }
    path_ = path;
}

StalledPipe::~StalledPipe() { Unblock(); }

// With the server gone, a client's wait ends in a broken pipe.
void StalledPipe::Unblock() {
    for (void*& server : servers_) {
        if (server != nullptr) CloseHandle(static_cast<HANDLE>(server));
        server = nullptr;
    }
}

#else

StalledPipe::StalledPipe(const std::string& folder, const std::string& name) {
    // A writer that the watchdog's reader left would otherwise be killed.
    signal(SIGPIPE, SIG_IGN);
    const std::string path = folder + "/" + name;
    if (mkfifo(path.c_str(), 0600) == 0) path_ = path;
}

StalledPipe::~StalledPipe() {
    if (drain_fd_ != -1) close(drain_fd_);
    drain_fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
}

// A waiting reader returns once a writer came and went; a waiting writer
// once there is a reader, which then takes whatever it writes.
void StalledPipe::Unblock() {
    if (drain_fd_ == -1) drain_fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer != -1) close(writer);
    char sink[4096];
    while (drain_fd_ != -1 && read(drain_fd_, sink, sizeof sink) > 0) {
    }
}

#endif

::testing::AssertionResult StalledPipe::RunsWithoutWaiting(
    const std::function<void()>& call) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool fired = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (finished.wait_for(lock, kPatience, [&] { return done; })) return;
        fired = true;
        while (!done) {
            lock.unlock();
            Unblock();
            lock.lock();
            finished.wait_for(lock, std::chrono::milliseconds(20),
                              [&] { return done; });
        }
    });
    call();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    if (fired) {
        return ::testing::AssertionFailure()
               << "the call waited on the pipe " << path_
               << " until the watchdog ended the wait";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tervix::test_support
