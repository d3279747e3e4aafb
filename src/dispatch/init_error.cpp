#include "dispatch/init_error.h"

#include <cstring>

#include "tervix.h"

namespace tervix {
namespace {

// A plain array, not a std::string: a thread-local object with a
// destructor would need the runtime's thread-exit hooks, which a static
// MinGW DLL is better without. Room for a long path and a module's text.
constexpr size_t kReasonSize = 4096;
thread_local char reason_text[kReasonSize];

void Store(const char* text, size_t length) noexcept {
    if (length >= kReasonSize) length = kReasonSize - 1;
    std::memcpy(reason_text, text, length);
    reason_text[length] = '\0';
}

}  // namespace

void SetInitError(const std::string& reason) noexcept {
    Store(reason.data(), reason.size());
}

void SetInitError(const char* reason) noexcept {
    Store(reason, std::strlen(reason));
}

void ClearInitError() noexcept { reason_text[0] = '\0'; }

const char* InitError() noexcept { return reason_text; }

}  // namespace tervix

extern "C" const char* Tervix_GetInitErrorString(void) {
    return tervix::InitError();
}
