// The process-wide state of the library: the three back-end objects, which
// back-end owns each open handle, the initialisation count, and the one lock
// under which all of it and every call into a back-end happens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dispatch/inference.h"
#include "platform/platform.h"
#include "tervix.h"

namespace tervix {

class BackendRegistry {
public:
    BackendRegistry() = default;
    BackendRegistry(const BackendRegistry&) = delete;
    BackendRegistry& operator=(const BackendRegistry&) = delete;

    // Re-entrant: Raise and Release take it again when it is held.
    platform::RecursiveLock& Lock() { return lock_; }

    // Raise builds the back-end objects when the count is 0, then counts.
    // Release counts down and tears down at 0; at 0 it does nothing.
    // Neither builds nor tears down while a build is under way.
    void Raise();
    void Release() noexcept;

    // The rest expects the lock to be held.
    bool Empty() const { return backends_.empty(); }
    // The object of a kind when it is there and usable, else null.
    const CInference* Usable(BackendKind kind) const;
    // Why Usable gives null for the kind.
    std::string WhyUnusable(BackendKind kind) const;
    // The usable object of the kind that owns the handle, else null (the
    // handle is not recorded, or its kind is absent or unusable): the owner
    // look-up and its usability test in one.
    const CInference* FindOwner(TervixHandle handle) const;
    void Record(TervixHandle handle, BackendKind kind);
    void Forget(TervixHandle handle) { handles_.erase(handle); }

private:
    void Build();
    void TearDown() noexcept;

    platform::RecursiveLock lock_;
    std::map<BackendKind, std::unique_ptr<CInference>> backends_;
    std::map<TervixHandle, BackendKind> handles_;
    int32_t count_ = 0;
    bool building_ = false;  // on the thread that holds the lock
};

// The one registry, made when the library is loaded.
BackendRegistry& Registry();

}  // namespace tervix
