// The inference and query exports. Each one hands its call, arguments as
// given, to the back-end that owns the handle, under the registry's lock;
// Tervix_GetDeviceInfo, which has no handle, asks the back-ends in turn.
#include "dispatch/backend_registry.h"
#include "dispatch/entry_points.h"
#include "tervix.h"

namespace tervix {
namespace {

// What a call gives when no back-end is called.
template <class Result>
Result NoCallResult() {
    return Result{};
}
template <>
const char* NoCallResult<const char*>() {
    return "";
}

// Results go back unchanged, except that an error text is never null.
template <class Result>
Result Checked(Result result) {
    return result;
}
const char* Checked(const char* text) { return text != nullptr ? text : ""; }

// Calls the owner's entry through call(table) or gives NoCallResult. A
// module that lacks the entry is treated as not reached.
template <class Result, class Call>
Result Forward(TervixHandle handle, Call call) {
    if (handle == 0) return NoCallResult<Result>();
    try {
        BackendRegistry& registry = Registry();
        platform::LockGuard hold(registry.Lock());
        const CInference* owner = registry.FindOwner(handle);
        if (owner == nullptr) return NoCallResult<Result>();
        return call(owner->Entries());
    } catch (...) {
        return NoCallResult<Result>();
    }
}

uint8_t AskDeviceInfo(const CInference* backend, void* info) {
    if (backend == nullptr || backend->Entries().Tervix_GetDeviceInfo == nullptr) {
        return 0;
    }
    return backend->Entries().Tervix_GetDeviceInfo(info);
}

}  // namespace
}  // namespace tervix

using namespace tervix;

// Tervix_GetInputInfo, Tervix_GetModelType, Tervix_GetErrorString, the
// Cls/Det/Seg inference calls, Tervix_GetLabelName, Tervix_GetClassNum.
#define TERVIX_NOT_FORWARDED(slot, name, result, parameters, arguments)
#define TERVIX_FORWARD(slot, name, result, parameters, arguments)            \
    extern "C" result name parameters {                                      \
        return Forward<result>(handle, [&](const EntryTable& entries) {      \
            return entries.name != nullptr ? Checked(entries.name arguments) \
                                           : NoCallResult<result>();         \
        });                                                                  \
    }
TERVIX_BACKEND_ENTRIES(TERVIX_NOT_FORWARDED, TERVIX_FORWARD)
#undef TERVIX_FORWARD
#undef TERVIX_NOT_FORWARDED

extern "C" uint8_t Tervix_GetDeviceInfo(void* info) {
    if (info == nullptr) return 0;
    try {
        BackendRegistry& registry = Registry();
        platform::LockGuard hold(registry.Lock());
        if (registry.Empty()) registry.Raise();  // the lock is entered again
        uint8_t result = AskDeviceInfo(registry.Usable(BACKEND_TENSORRT), info);
        if (result == 0) {
            result = AskDeviceInfo(registry.Usable(BACKEND_LIBTORCH), info);
        }
        return result;  // the CPU back-end is never asked
    } catch (...) {
        return 0;
    }
}
