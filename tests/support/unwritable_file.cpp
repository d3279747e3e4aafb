/*
 * Blocks writes to one file, proves the block with a failing open for update, and only then calls
 * the caller's check. The Windows branch does this in the calling process, so what the check
 * changes in memory persists. The POSIX branch calls it in a forked child, so only an exit code
 * comes back, and the parent turns that code into the assertion result. The parent keeps its own
 * rights and restores the file's mode before it reports how the child ended.
 */
#include "support/unwritable_file.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tervix::test {
namespace {

// Mode "rb+" needs an existing file and neither creates nor truncates it, so the probe leaves the
// contents alone even when it succeeds. A missing file also yields false.
bool OpensForUpdate(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb+");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

#if !defined(_WIN32)

// Exit codes of the child.
enum : int {
    kCheckPassed = 0,
    kCheckFailed = 1,
    kCannotDrop = 2,
    kStillWritable = 3,
};

// Gives up CAP_DAC_OVERRIDE (and CAP_FOWNER, so the mode cannot be changed
// back) in this process.
bool DropOverrideRights() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    // Version 3 splits each capability set over two 32-bit words. Both capabilities dropped here
    // lie in the first word, so data[1] goes back as it was read.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_FOWNER);
    data[0].effective &= ~dropped;
    data[0].permitted &= ~dropped;
    data[0].inheritable &= ~dropped;
    return syscall(SYS_capset, &header, data) == 0;
}

#endif

}  // namespace

::testing::AssertionResult RunWhileUnwritable(
    const std::string& path, const std::function<bool()>& check) {
#if defined(_WIN32)
    HANDLE holder =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (holder == INVALID_HANDLE_VALUE) {
        return ::testing::AssertionFailure()
               << "cannot hold " << path << " open (error " << GetLastError()
               << ")";
    }
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (OpensForUpdate(path)) {
        result = ::testing::AssertionFailure()
                 << path << " still opens for writing while held";
    } else if (!check()) {
        result = ::testing::AssertionFailure()
                 << "the check failed while " << path << " was unwritable";
    }
    CloseHandle(holder);
    return result;
#else
    struct stat before {};
    if (stat(path.c_str(), &before) != 0) {
        return ::testing::AssertionFailure() << "cannot stat " << path;
    }
    if (chmod(path.c_str(), 0444) != 0) {
        return ::testing::AssertionFailure() << "cannot chmod " << path;
    }
    // Empties the stdio buffers first, or the child would inherit pending output and could print
    // it a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (!DropOverrideRights()) _exit(kCannotDrop);
        if (OpensForUpdate(path)) _exit(kStillWritable);
        // _exit skips the exit handlers and static destructors, which belong to the parent's test
        // run.
        _exit(check() ? kCheckPassed : kCheckFailed);
    }
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    // Runs before any result is returned, also when fork failed. The mask drops the file type
    // bits: 0100644 becomes 0644.
    chmod(path.c_str(), before.st_mode & 07777);
    if (!waited) {
        return ::testing::AssertionFailure() << "cannot run the child process";
    }
    if (!WIFEXITED(status)) {
        return ::testing::AssertionFailure()
               << "the child process ended abnormally (status " << status
               << ")";
    }
    switch (WEXITSTATUS(status)) {
        case kCheckPassed:
            return ::testing::AssertionSuccess();
        case kCheckFailed:
            return ::testing::AssertionFailure()
                   << "the check failed while " << path << " was unwritable";
        case kCannotDrop:
            return ::testing::AssertionFailure()
                   << "the child could not drop CAP_DAC_OVERRIDE";
        case kStillWritable:
            return ::testing::AssertionFailure()
                   << path << " still opens for writing in the child";
        default:
            return ::testing::AssertionFailure()
                   << "the child exited with " << WEXITSTATUS(status);
    }
#endif
}

}  // namespace tervix::test
