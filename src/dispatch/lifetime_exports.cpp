// Tervix_InitGlobalLog, Tervix_UnInitGlobalLog and Tervix_Close: the
// library's initialisation count.
#include "dispatch/backend_registry.h"
#include "tervix.h"

using tervix::BackendRegistry;
using tervix::CInference;
using tervix::Registry;
namespace platform = tervix::platform;

namespace {

struct ForgetOnExit {
    BackendRegistry& registry;
    TervixHandle handle;
    ~ForgetOnExit() { registry.Forget(handle); }
};

}  // namespace

extern "C" void Tervix_InitGlobalLog(void) {
    try {
        Registry().Raise();
    } catch (...) {
        // Nothing built and nothing counted; there is no way to report it.
    }
}

extern "C" void Tervix_UnInitGlobalLog(void) { Registry().Release(); }

extern "C" void Tervix_Close(TervixHandle handle) {
    if (handle == 0) return;
    BackendRegistry& registry = Registry();
    try {
        platform::LockGuard hold(registry.Lock());
        const CInference* owner = registry.FindOwner(handle);
        if (owner != nullptr) {
            // Forgotten whatever the module's close does, a throw included.
            const ForgetOnExit forget{registry, handle};
            if (owner->Entries().Tervix_Close != nullptr) {
                owner->Entries().Tervix_Close(handle);
            }
        }
    } catch (...) {
    }
    // Known or not, the handle's raise is given back.
    registry.Release();
}
