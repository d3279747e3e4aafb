// The standard output sent to /dev/null for the object's span. The first
// open builds the back-ends, which print a line each; the table of results
// should be the only thing a benchmark run prints there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tervix::bench {

class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

}  // namespace tervix::bench
