// Runs a program of the build as a separate process, with what it writes to
// its standard output and error caught in files, and its exit status.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. It stands at global scope so that it names the C
// library's variable and not one inside the namespace below.
extern char** environ;
#endif

namespace tervix::test_support {

struct ProgramResult {
    // Stays -1 when the program could not be started.
    int status = -1;
    std::string out;
    std::string err;
};

// The folder of the running test program.
inline std::filesystem::path OwnFolder() {
#if defined(_WIN32)
    // Room for the longest path Windows handles; the call returns the length without the
    // terminator, and the resize cuts the buffer to it.
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(),
                                       static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return std::filesystem::path(buf).parent_path();
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

#if defined(_WIN32)
// start() (a CreateProcess) up to five times, a little further apart each
// time: Wine, with many processes starting at once, now and then fails a
// start that succeeds when tried again. error is the last failure's code.
template <typename Start>
bool StartWithRetries(Start start, unsigned long& error) {
    constexpr int kAttempts = 5;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (start()) return true;
        // Read at once, before the print below can make system calls that replace the thread's
        // last error.
        error = GetLastError();
        std::fprintf(stderr, "a program did not start (error %lu), attempt %d of %d\n",
                     error, attempt, kAttempts);
        // The waits are 100, 200, 300 and 400 ms, one second in all, with none after the last
        // attempt.
        if (attempt < kAttempts) Sleep(100 * attempt);
    }
    return false;
}
#endif

// Runs program with args (UTF-8), its outputs into files of folder.
inline ProgramResult RunProgram(const std::filesystem::path& program,
                                const std::vector<std::string>& args,
                                const std::filesystem::path& folder) {
    ProgramResult result;
    const std::filesystem::path out = folder / "program.out";
    const std::filesystem::path err = folder / "program.err";
#if defined(_WIN32)
    auto wide = [](const std::string& text) {
        // UTF-16 never needs more units than UTF-8 has bytes, so this size suffices. The extra one
        // keeps the buffer from being empty, since a size of 0 would ask for the length instead of
        // converting; an empty argument converts to 0 units and comes out empty.
        std::wstring w(text.size() + 1, L'\0');
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                          static_cast<int>(text.size()),
                                          w.data(), static_cast<int>(w.size()));
        w.resize(static_cast<size_t>(n > 0 ? n : 0));
        return w;
    };
    // TRUE marks the handles made with it as inheritable; the child can write to them only if
    // CreateProcessW is also told to inherit.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties the file of a previous run, so runs that share a folder must follow
    // one another and not overlap.
    HANDLE out_file = CreateFileW(out.wstring().c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err_file = CreateFileW(err.wstring().c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    std::wstring line = L"\"" + program.wstring() + L"\"";
    for (const std::string& arg : args) line += L" \"" + wide(arg) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_file;
    startup.hStdError = err_file;
    PROCESS_INFORMATION process{};
    unsigned long error = 0;
    const bool started = StartWithRetries(
        [&] {
            // CreateProcessW may write into its command line, hence the mutable buffer. With no
            // application name given, the program is taken from the quoted first word, so a path
            // with spaces stays whole.
            return CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, nullptr, &startup, &process) != 0;
        },
        error);
    if (started) {
        // Waits without a limit: a program that does not end holds up the test.
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 255;
        GetExitCodeProcess(process.hProcess, &code);
        result.status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out_file);
    CloseHandle(err_file);
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the files itself as its descriptors 1 and 2, so the test program's own
    // output is not redirected.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, which must not grow or change from here until the
    // spawn; the null pushed last ends the list.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(),
                    environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // An exit code is passed on as it is, and a death by signal becomes 128 plus its number,
        // as shells report it: signal 11 gives 139.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
#endif
    // Read only after the child has ended, so the files hold all that it wrote.
    result.out = Contents(out.string());
    result.err = Contents(err.string());
#if defined(_WIN32)
    // Puts the reason into err, where a failing check on the output will show it.
    if (!started) result.err += "not started: error " + std::to_string(error);
#endif
    return result;
}

// The lines of a program's output, without their line ends ("\r\n" on
// Windows too).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline. Text that ends in one gives no extra empty line,
        // since start then equals the size: "a\r\nb\n" yields "a" and "b", while "a\n\n" yields
        // "a" and an empty line.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace tervix::test_support
