#include "dispatch/backend_registry.h"

namespace tervix {
namespace {

// Built when the library is loaded, before any export can run. At unload
// its lock goes and its maps are freed; nothing is called in the back-ends.
BackendRegistry registry;

}  // namespace

BackendRegistry& Registry() { return registry; }

// A module's Tervix_InitGlobalLog may call back into the library, on the
// thread that holds the lock for the build. Such a raise only counts (the
// build under way finishes), and such a release never tears down the
// objects being built: the raise that started the build counts once it is
// done, so the count is above 0 again by then.
void BackendRegistry::Raise() {
    platform::LockGuard hold(lock_);
    if (count_ == 0 && !building_) Build();
    ++count_;
}

void BackendRegistry::Release() noexcept {
    platform::LockGuard hold(lock_);
    if (count_ <= 0) return;
    if (--count_ == 0 && !building_) TearDown();
}

void BackendRegistry::Build() {
    // Each object goes into the map as soon as it exists, loaded or not.
    // Should one fail to be made, none stays, and the raises that came in
    // meanwhile have nothing to count: the count is 0.
    building_ = true;
    try {
        for (BackendKind kind :
             {BACKEND_LIBTORCH, BACKEND_TENSORRT, BACKEND_OPENVINO}) {
            backends_[kind] = std::make_unique<CInference>(kind);
        }
    } catch (...) {
        building_ = false;
        count_ = 0;
        TearDown();
        throw;
    }
    building_ = false;
}

void BackendRegistry::TearDown() noexcept {
    for (auto& backend : backends_) backend.second.reset();  // 0, 1, 2
    backends_.clear();
    handles_.clear();
}

const CInference* BackendRegistry::Usable(BackendKind kind) const {
    const auto found = backends_.find(kind);
    if (found == backends_.end() || !found->second ||
        !found->second->IsUsable()) {
        return nullptr;
    }
    return found->second.get();
}

std::string BackendRegistry::WhyUnusable(BackendKind kind) const {
    const auto found = backends_.find(kind);
    if (found == backends_.end() || !found->second) {
        return std::string("the ") + BackendName(kind) +
               " back-end is not set up";
    }
    const std::string& why = found->second->LoadError();
    return why.empty() ? std::string("the ") + BackendName(kind) +
                             " back-end is not usable"
                       : why;
}

// Usable's own look-up also covers a kind no longer in the back-end map.
const CInference* BackendRegistry::FindOwner(TervixHandle handle) const {
    const auto found = handles_.find(handle);
    return found == handles_.end() ? nullptr : Usable(found->second);
}

void BackendRegistry::Record(TervixHandle handle, BackendKind kind) {
    handles_[handle] = kind;
}

}  // namespace tervix
