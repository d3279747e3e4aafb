// A checked open: the model file's body is loaded and run once in the
// checking program (tervix-check in the module's sub-directory), in a
// process of its own under a memory cap and a time limit, before the host
// loads it. What no structural check can catch (a parser's own bugs) then
// ends that process, not the host.
#ifndef TERVIX_CHECKER_CHECKING_H
#define TERVIX_CHECKER_CHECKING_H

#include <cstdint>
#include <string>

namespace tervix::checker {

// The limits of the checking process: the address space it may take
// (RLIMIT_AS on Linux, the job's commit limit on Windows), and its time.
constexpr uint32_t kMemoryMiB = 4096;
constexpr uint32_t kSeconds = 60;

// Exit statuses of the checking program, beside a fault or a kill.
enum Status : int {
    kClean = 0,        // it opened the body and ran a forward pass
    kRefused = 10,     // the module refused the body; the reason follows
    kOutOfMemory = 11, // an allocation failed under the cap
    kUnusable = 12,    // the program cannot do its work (no module, usage)
};
// The line the checking program writes as soon as an allocation fails, so
// that a fault after it still tells why.
constexpr char kMemoryMark[] = "!memory\n";

struct Verdict {
    bool clean = false;
    std::string reason;  // why not, as the open's reason gives it
};

// The checking program that serves the module at module_path: in the
// module's sub-directory (libtorch/ for tervixdll.dll, openvino/ for
// tervixcpudll.dll, tensorrt/ for tervixgpudll.dll). Empty for another
// file name.
std::string CheckerOf(const std::string& module_path);

struct Limits {
    uint32_t memory_mib = kMemoryMiB;
    uint32_t seconds = kSeconds;
};

// Whether the memory cap is set: not in a sanitizer's build, whose shadow
// memory takes terabytes of address space.
bool MemoryCapApplies();

// Runs the checking program on the model file, with the module it is to
// load; blocks until it ends or its time runs out.
Verdict RunCheck(const std::string& checker, const std::string& module_path,
                 const std::string& model_path, const Limits& limits = Limits());

// Both: the verdict of the module's own checking program.
Verdict CheckWithModule(const std::string& module_path,
                        const std::string& model_path);

}  // namespace tervix::checker

#endif  // TERVIX_CHECKER_CHECKING_H
