// tervix-check MODULE MODEL: the checking program of a checked open.
//
// Loads the back-end module by its full path, opens the model file with
// the module's own Tervix_Init (unchecked, one thread) and runs the network once on a
// blank input through Tervix_GetClassNum. The exit status is the verdict
// (checking.h); a fault or the parent's kill ends it otherwise. What it
// says goes to standard output: the module's reason for a refusal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "checking.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tervix.h"

namespace {

using namespace tervix;

[[noreturn]] void End(int status, const std::string& said) {
    if (!said.empty()) {
        std::fwrite(said.data(), 1, said.size(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    // No static destructor of the engine's libraries runs: their tear-down
    // is no part of the verdict.
    std::_Exit(status);
}

// The first failed allocation is told at once, before a fault may follow.
void AllocationFailed() {
    std::fwrite(checker::kMemoryMark, 1, std::strlen(checker::kMemoryMark), stdout);
    std::fflush(stdout);
    std::set_new_handler(nullptr);
}

bool SaysOutOfMemory(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* words : {"out of memory", "not enough memory", "insufficient memory",
                              "failed to allocate", "can't allocate", "cannot allocate",
                              "bad_alloc", "bad allocation"}) {
        if (text.find(words) != std::string::npos) return true;
    }
    return false;
}

template <typename T>
T Find(platform::Module module, const char* name) {
    return reinterpret_cast<T>(platform::FindSymbol(module, name));
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// In an AddressSanitizer build a fault still ends the program with its
// signal, which is the verdict, rather than with the sanitizer's status.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}
#endif

int main(int argc, char** argv) {
    platform::EndAtOnceOnFault();
    if (argc != 3) End(checker::kUnusable, "usage: tervix-check MODULE MODEL");
    std::set_new_handler(AllocationFailed);
    const std::string model_path = argv[2];

    platform::Module module = platform::LoadModule(argv[1]);
    if (module == nullptr) {
        End(checker::kUnusable, std::string("cannot load the module ") + argv[1]);
    }
    using Init = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
    using Error = const char* (*)(TervixHandle);
    using ClassNum = int32_t (*)(TervixHandle);
    using Close = void (*)(TervixHandle);
    const auto init = Find<Init>(module, "Tervix_Init");
    const auto error = Find<Error>(module, "Tervix_GetErrorString");
    const auto class_num = Find<ClassNum>(module, "Tervix_GetClassNum");
    const auto close = Find<Close>(module, "Tervix_Close");
    if (init == nullptr || error == nullptr || class_num == nullptr || close == nullptr) {
        End(checker::kUnusable, std::string("the module ") + argv[1] +
                                    " lacks an entry point");
    }

    // One thread: the verdict does not depend on the count, and every
    // thread's stack and allocator arena would take from the address space
    // that the cap bounds.
    const TervixHandle handle = init(model_path.c_str(), 1, 0, 0);
    if (handle == 0) {
        const char* said = error(0);
        std::string reason = said != nullptr ? said : "";
        // The open's reason starts with the path; the host adds its own.
        const std::string prefix = model_path + ": ";
        if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
        End(SaysOutOfMemory(reason) ? checker::kOutOfMemory : checker::kRefused, reason);
    }
    // A forward pass that fails with a reason is a clean end: the host's
    // call fails the same way. One that runs out of memory is not.
    if (class_num(handle) <= 0) {
        const char* said = error(handle);
        if (said != nullptr && SaysOutOfMemory(said)) End(checker::kOutOfMemory, said);
    }
    close(handle);
    End(checker::kClean, std::string());
}
