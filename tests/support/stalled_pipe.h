// A pipe that a path names and that nobody writes to or reads from: on
// Linux a FIFO in a folder, on Windows a named pipe whose server never
// answers. An open or read of it that waits would wait for ever, so every
// call that meets it runs under a watchdog: should the call still be
// running after a while, the watchdog gives the pipe an end (opens and
// closes the other side, or closes the server) so that the call returns,
// and the check fails instead of hanging the run.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tervix::test_support {

class StalledPipe {
public:
    // On Linux the FIFO is made as folder/name; on Windows the pipe is
    // \\.\pipe\<name>-<random> and folder is not used.
    StalledPipe(const std::string& folder, const std::string& name);
    ~StalledPipe();
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;

    // Empty when the pipe could not be made.
    const std::string& path() const { return path_; }

    // Runs call; a failure when the watchdog had to end a wait in it.
    ::testing::AssertionResult RunsWithoutWaiting(
        const std::function<void()>& call);

private:
    void Unblock();

    std::string path_;
#if defined(_WIN32)
    static constexpr int kInstances = 16;
    void* servers_[kInstances] = {};
#else
    int drain_fd_ = -1;  // the watchdog's reader
#endif
};

}  // namespace tervix::test_support
