// The reason of the calling thread's last failed open, for
// Tervix_GetInitErrorString. Each thread has its own, so none needs a lock.
#pragma once

#include <string>

namespace tervix {

// Replaces the thread's reason; a text too long for its place is cut.
// Never throws.
void SetInitError(const std::string& reason) noexcept;
void SetInitError(const char* reason) noexcept;
void ClearInitError() noexcept;
const char* InitError() noexcept;

}  // namespace tervix
