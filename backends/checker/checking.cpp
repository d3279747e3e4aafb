/*
 * Turns one run of a separate checking process into a verdict on a model file. CheckWithModule
 * derives the checker's path from the module's file name and hands it to RunCheck, which starts
 * the child under its limits, waits for it, and translates how it ended and what it printed into a
 * Verdict. A Verdict starts as not clean, so a path that never reaches the kClean case stays a
 * refusal. No state is kept between calls.
 */
#include "checking.h"

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace tervix::checker {
namespace {

struct Served {
    const char* module;
    const char* sub_directory;
};
const Served kServed[] = {
    {"tervixdll.dll", "libtorch"},
    {"tervixcpudll.dll", "openvino"},
    {"tervixgpudll.dll", "tensorrt"},
};

std::string WithoutLastNewline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string CheckerOf(const std::string& module_path) {
    const char* sep = platform::LastSeparator(module_path.c_str());
    // One past the separator, so the folder part keeps it. Without a separator this is 0, the
    // folder is empty and the result is a relative path that begins with the sub-directory.
    const size_t name_at = sep != nullptr ? static_cast<size_t>(sep - module_path.c_str()) + 1 : 0;
    const std::string name = module_path.substr(name_at);
    for (const Served& served : kServed) {
        // An exact match: a name that differs only in case finds no checker.
        if (name == served.module) {
            const std::string folder = module_path.substr(0, name_at);
            const char separator = sep != nullptr ? *sep : '/';
            return folder + served.sub_directory + separator + "tervix-check" +
                   TERVIX_PROGRAM_SUFFIX;
        }
    }
    return std::string();
}

bool MemoryCapApplies() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

Verdict RunCheck(const std::string& checker, const std::string& module_path,
                 const std::string& model_path, const Limits& given) {
    platform::ChildLimits limits;
    // The value is widened to 64 bits before the shift: the default 4096 MiB becomes 4294967296
    // bytes, one more than 32 bits can hold.
    limits.memory_bytes = MemoryCapApplies() ? uint64_t{given.memory_mib} << 20 : 0;
    limits.seconds = given.seconds;
    const platform::ChildEnd end =
        platform::RunChild(checker, {module_path, model_path}, limits);

    Verdict verdict;
    std::string output = end.output;
    // The mark counts only at the very start of the output. It is cut off so that what remains is
    // the child's reason alone.
    const bool memory = output.compare(0, std::strlen(kMemoryMark), kMemoryMark) == 0;
    if (memory) output.erase(0, std::strlen(kMemoryMark));
    const std::string said = WithoutLastNewline(output);
    const std::string memory_reason = "the body used more than " +
                                      std::to_string(given.memory_mib) +
                                      " MiB in a checking process";
    switch (end.kind) {
    case platform::ChildEnd::Kind::kNotStarted:
        verdict.reason = "the checking program cannot be started: " + end.fault;
        break;
    case platform::ChildEnd::Kind::kTimedOut:
        verdict.reason = "the body did not finish in " + std::to_string(given.seconds) +
                         " s in a checking process";
        break;
    case platform::ChildEnd::Kind::kFaulted:
        // A fault after a failed allocation is put down to memory, since the fault itself would
        // hide the cause.
        verdict.reason = memory ? memory_reason
                                : "the body crashed the engine in a checking process: " +
                                      end.fault;
        break;
    case platform::ChildEnd::Kind::kExited:
        switch (end.code) {
        // The mark is not consulted here: a failed allocation that the engine recovered from does
        // not spoil a clean run.
        case kClean:
            verdict.clean = true;
            break;
        case kRefused:
            // The module's own reason, as an open in the host would give it.
            verdict.reason = memory ? memory_reason : said;
            break;
        case kOutOfMemory:
            verdict.reason = memory_reason;
            break;
        case kUnusable:
            verdict.reason = "the checking program cannot work: " + said;
            break;
        default:
            verdict.reason = "the checking process ended with status " +
                             std::to_string(end.code) +
                             (said.empty() ? std::string() : ": " + said);
        }
        break;
    }
    return verdict;
}

Verdict CheckWithModule(const std::string& module_path,
                        const std::string& model_path) {
    const std::string checker = CheckerOf(module_path);
    // An unknown module is refused without starting a process.
    if (checker.empty()) {
        Verdict verdict;
        verdict.reason = "no checking program serves the module " + module_path;
        return verdict;
    }
    return RunCheck(checker, module_path, model_path);
}

}  // namespace tervix::checker
