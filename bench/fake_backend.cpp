// A back-end module that does no work: every entry returns at once, so that
// a benchmark of a forwarded call measures the dispatch and nothing else.
// Laid beside a copy of the library under a back-end's file name.
#include <atomic>

#include "tervix.h"

namespace {

// Handles must be non-zero and unique in the process.
std::atomic<TervixHandle> next_handle{0x5e7a000000000000ull};

}  // namespace

extern "C" {

void Tervix_InitGlobalLog(void) {}
void Tervix_UnInitGlobalLog(void) {}
void Tervix_Close(TervixHandle) {}

uint8_t Tervix_GetDeviceInfo(void*) { return 0; }

TervixHandle Tervix_Init(const char*, int32_t, int32_t, int32_t) {
    return ++next_handle;
}

uint8_t Tervix_InitV2(const InitV2Param*, TervixHandle* handle, char*) {
    *handle = ++next_handle;
    return 1;
}

uint8_t Tervix_GetInputInfo(TervixHandle, void*, void*, void*, void*, void*) {
    return 1;
}
uint8_t Tervix_GetModelType(TervixHandle) { return 1; }
const char* Tervix_GetErrorString(TervixHandle) { return ""; }

// The benchmarks check for this result to know that a call got through.
uint8_t Tervix_Cls_Infer(TervixHandle, void*, void*, void*) { return 1; }

uint8_t Tervix_Det_Infer(TervixHandle, void*, void*, int32_t, void*) {
    return 1;
}
uint8_t Tervix_Det_InferV2(TervixHandle, void*, void*, int32_t, void*, float,
                           float) {
    return 1;
}
uint8_t Tervix_Seg_Infer(TervixHandle, void*, void*) { return 1; }
uint8_t Tervix_Seg_InferV2(TervixHandle, void*, void*, void*) { return 1; }
uint8_t Tervix_Seg_InferV3(TervixHandle, void*, void*) { return 1; }
uint8_t Tervix_GetLabelName(TervixHandle, void*, int32_t) { return 1; }
int32_t Tervix_GetClassNum(TervixHandle) { return 1; }

}  // extern "C"
