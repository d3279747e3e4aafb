// Child processes on Windows: CreateProcess, suspended until a job object
// holds it (the memory cap, and the kill of everything it started), its
// output read by a thread of its own so that it never blocks on a full pipe.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace tervix::platform {
namespace {

// ReadAll keeps at most this much but goes on reading to the end of the pipe.
constexpr size_t kMaxOutput = 64 * 1024;

// The command line that the C runtime's parser splits back into exactly
// these arguments: backslashes are literal except before a quote.
void AppendQuoted(std::string& line, const std::string& arg) {
    if (!line.empty()) line += ' ';
    // An empty argument has to be written as two quotes, or the parser would not see it at all.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t slashes = 0;
    // Backslashes are counted and written only when the next character is known. Before a quote
    // they are doubled and one more escapes the quote: a\"b becomes "a\\\"b".
    for (const char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        line += c;
    }
    line.append(2 * slashes, '\\');
    line += '"';
}

// Owns one handle and closes it at the end of its scope, so that RunChild can return early. It
// cannot be copied, since two owners would close the same handle twice.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    // CreateFile fails with INVALID_HANDLE_VALUE, other calls with null; storing null for both
    // lets one test serve.
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Close() {
        if (h != nullptr) CloseHandle(h);
        h = nullptr;
    }
};

// Passed from RunChild to the reading thread. The pipe is borrowed, and text belongs to the thread
// until RunChild has waited for its end.
struct Reader {
    HANDLE pipe;
    std::string text;
};

DWORD WINAPI ReadAll(LPVOID param) {
    auto* reader = static_cast<Reader*>(param);
    char buffer[4096];
    DWORD n = 0;
    // ReadFile fails once the last writing end is closed and the pipe is empty, which ends the
    // loop.
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        const size_t room = kMaxOutput - std::min(kMaxOutput, reader->text.size());
        reader->text.append(buffer, std::min<size_t>(room, n));
    }
    return 0;
}

// Reads the calling thread's last error, so it has to come before another system call that may
// replace it.
std::string SystemError(const char* what) {
    return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

std::string ExceptionName(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "float division by zero";
    case EXCEPTION_FLT_INVALID_OPERATION: return "invalid float operation";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case 0xC0000374: return "heap corruption";
    case 0xC0000409: return "stack buffer overrun";
    case 0xE06D7363: return "unhandled C++ exception";
    default: return "exception";
    }
}

// Makes the exception's code the exit code, which is what a parent's RunChild reads back and
// names.
LONG WINAPI EndWithTheFault(EXCEPTION_POINTERS* info) {
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// The pipe, null device and job are made first, then the suspended child, which is put in the job
// before its first instruction runs. The calling thread waits for the child while ReadAll collects
// the output; the job is then ended, the reader waited for, and the exit code sorted into a status
// or a fault.
ChildEnd RunChild(const std::string& program,
                  const std::vector<std::string>& args,
                  const ChildLimits& limits) {
    ChildEnd end;
    std::string line;
    AppendQuoted(line, program);
    for (const std::string& arg : args) AppendQuoted(line, arg);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        end.fault = SystemError("cannot make its pipe");
        return end;
    }
    Handle out_read(read_end), out_write(write_end);
    // Both ends were made inheritable, but the child is to get only the writing one.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    Handle null_device(CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr));

    Handle job(CreateJobObjectA(nullptr, nullptr));
    if (job.h == nullptr || null_device.h == nullptr) {
        end.fault = SystemError("cannot make its job object");
        return end;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // With the first flag, closing the job's handle on any return ends whatever is left in it. The
    // second makes an unhandled exception end the child without an error dialog.
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (limits.memory_bytes > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memory_bytes);
    }
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info,
                                 sizeof info)) {
        end.fault = SystemError("cannot set its limits");
        return end;
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device.h;
    startup.hStdOutput = write_end;
    startup.hStdError = null_device.h;
    PROCESS_INFORMATION process{};
    // CreateProcess takes a mutable command line, hence the copy with its own terminating zero.
    std::vector<char> command(line.begin(), line.end());
    command.push_back('\0');
    // Given as the application name, program is not searched for by way of the command line, where
    // it serves as argv[0]. Inheritance must be on for the standard handles to reach the child.
    if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        end.fault = SystemError(("cannot run " + program).c_str());
        return end;
    }
    Handle child(process.hProcess), thread(process.hThread);
    if (!AssignProcessToJobObject(job.h, child.h)) {
        // The message comes first, since TerminateProcess may replace the last error. The child is
        // in no job yet, so closing the job would not end it.
        end.fault = SystemError("cannot put it in its job object");
        TerminateProcess(child.h, 1);
        return end;
    }
    ResumeThread(thread.h);
    out_write.Close();  // the child holds the only writing end now
    null_device.Close();

    // The thread works on this local variable, so RunChild must not return before the thread has
    // ended.
    Reader reader{out_read.h, std::string()};
    Handle reading(CreateThread(nullptr, 0, ReadAll, &reader, 0, nullptr));
    const DWORD wait = WaitForSingleObject(
        child.h, limits.seconds > 0 ? limits.seconds * 1000 : INFINITE);
    if (wait != WAIT_OBJECT_0) {
        TerminateJobObject(job.h, 1);
        // Termination only starts the ending, so the child is waited for.
        WaitForSingleObject(child.h, INFINITE);
        end.kind = ChildEnd::Kind::kTimedOut;
    }
    // Anything it started is ended with it, so the pipe's last writer goes.
    // (A process another thread starts at this moment may inherit the
    // writing end too; the output then ends when that one does.)
    TerminateJobObject(job.h, 1);
    if (reading.h != nullptr) {
        WaitForSingleObject(reading.h, INFINITE);
    } else {
        ReadAll(&reader);
    }
    // Read only now, when nothing appends to text any more; a child that ran out of time keeps
    // what it wrote so far.
    end.output = reader.text;
    if (end.kind == ChildEnd::Kind::kTimedOut) return end;

    DWORD code = 0;
    GetExitCodeProcess(child.h, &code);
    end.code = code;
    // The exit code alone decides: 0xC0000005 gives kFaulted with "access violation (0xC0000005)",
    // 3 gives kExited. A child that itself returns a code in this range is reported as faulted
    // too.
    if (code >= 0xC0000000u || code == 0x80000003u || code == 0xE06D7363u) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        end.kind = ChildEnd::Kind::kFaulted;
        end.fault = ExceptionName(code) + " (" + hex + ")";
    } else {
        end.kind = ChildEnd::Kind::kExited;
    }
    return end;
}

std::string OwnProgramPath() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that does not fit is cut and the buffer's size returned, so that counts as failure.
    if (n == 0 || n >= sizeof path) return std::string();
    return std::string(path, n);
}

void EndAtOnceOnFault() {
    // The error mode keeps the system's dialogs away and is inherited by child processes; the
    // filter sees only exceptions that nothing else handled.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndWithTheFault);
}

}  // namespace tervix::platform
