// Running a helper program in a process of its own, under a memory cap and
// a time limit, and telling how it ended. process_posix.cpp or
// process_win32.cpp implements it (CMake compiles one); the engine modules,
// their checking program and tervix-model use it, the library does not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tervix::platform {

struct ChildLimits {
    uint64_t memory_bytes = 0;  // address space (Linux) or commit (Windows); 0: none
    uint32_t seconds = 0;       // wall-clock time; 0: none
};

struct ChildEnd {
    enum class Kind {
        kNotStarted,  // the program could not be started; `fault` says why
        kExited,      // it returned or called exit; `code` is its status
        kFaulted,     // a signal or an exception ended it; `fault` names it
        kTimedOut,    // killed when its time ran out
    };
    Kind kind = Kind::kNotStarted;
    uint32_t code = 0;  // exit status, signal number or exception code
    std::string fault;
    std::string output;  // what it wrote to standard output, at most 64 KiB
};

// Runs program with args (program itself is not among them), directly and
// never through a shell: the arguments reach it as given, whatever they
// hold. Its standard input and error are the null device, its standard
// output is collected. Blocks until the program ends or its time runs out.
ChildEnd RunChild(const std::string& program,
                  const std::vector<std::string>& args,
                  const ChildLimits& limits);

// The absolute path of the running program; empty when it cannot be told.
std::string OwnProgramPath();

// For a program that runs untrusted work: a fault ends the process at once
// with the fault's own code (no core file, no crash dialog, no debugger),
// so that its parent learns what happened without waiting.
void EndAtOnceOnFault();

}  // namespace tervix::platform
