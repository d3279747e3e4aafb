// The 17 entry points every back-end module exports, in slot order. This one
// list makes the function-pointer types, the entry table of CInference, the
// names looked up in the modules and the forwarded exports, so that no slot
// can be misspelt or forgotten in one of those places.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tervix.h"

// ENTRY(slot, name, result, parameters, arguments) for every slot; the
// forwarded ones (a handle first, nothing else done on the way) go through
// FORWARDED instead. Pass the same macro twice to see every slot.
#define TERVIX_BACKEND_ENTRIES(ENTRY, FORWARDED)                              \
    ENTRY(1, Tervix_InitGlobalLog, void, (), ())                              \
    ENTRY(2, Tervix_UnInitGlobalLog, void, (), ())                            \
    ENTRY(3, Tervix_GetDeviceInfo, uint8_t, (void* info), (info))             \
    ENTRY(4, Tervix_Init, TervixHandle,                                       \
          (const char* model_path, int32_t value1, int32_t device,            \
           int32_t value2),                                                   \
          (model_path, value1, device, value2))                               \
    ENTRY(5, Tervix_InitV2, uint8_t,                                          \
          (const InitV2Param* param, TervixHandle* handle, char* message),    \
          (param, handle, message))                                           \
    FORWARDED(6, Tervix_GetInputInfo, uint8_t,                                \
              (TervixHandle handle, void* a, void* b, void* c, void* d,       \
               void* e),                                                      \
              (handle, a, b, c, d, e))                                        \
    FORWARDED(7, Tervix_GetModelType, uint8_t, (TervixHandle handle),         \
              (handle))                                                       \
    FORWARDED(8, Tervix_GetErrorString, const char*, (TervixHandle handle),   \
              (handle))                                                       \
    FORWARDED(9, Tervix_Cls_Infer, uint8_t,                                   \
              (TervixHandle handle, void* input, void* output, void* extra),  \
              (handle, input, output, extra))                                 \
    FORWARDED(10, Tervix_Det_Infer, uint8_t,                                  \
              (TervixHandle handle, void* input, void* output, int32_t count, \
               void* extra),                                                  \
              (handle, input, output, count, extra))                          \
    FORWARDED(11, Tervix_Det_InferV2, uint8_t,                                \
              (TervixHandle handle, void* input, void* output, int32_t count, \
               void* extra, float threshold1, float threshold2),              \
              (handle, input, output, count, extra, threshold1, threshold2))  \
    FORWARDED(12, Tervix_Seg_Infer, uint8_t,                                  \
              (TervixHandle handle, void* input, void* output),               \
              (handle, input, output))                                        \
    FORWARDED(13, Tervix_Seg_InferV2, uint8_t,                                \
              (TervixHandle handle, void* input, void* output, void* extra),  \
              (handle, input, output, extra))                                 \
    FORWARDED(14, Tervix_Seg_InferV3, uint8_t,                                \
              (TervixHandle handle, void* input, void* output),               \
              (handle, input, output))                                        \
    ENTRY(15, Tervix_Close, void, (TervixHandle handle), (handle))            \
    FORWARDED(16, Tervix_GetLabelName, uint8_t,                               \
              (TervixHandle handle, void* name, int32_t index),               \
              (handle, name, index))                                          \
    FORWARDED(17, Tervix_GetClassNum, int32_t, (TervixHandle handle),         \
              (handle))

namespace tervix {

constexpr int kEntryCount = 17;

// Tervix_InitEntry, Tervix_CloseEntry, ...: one pointer type per slot.
#define TERVIX_ENTRY_TYPE(slot, name, result, parameters, arguments) \
    using name##Entry = result(*) parameters;
TERVIX_BACKEND_ENTRIES(TERVIX_ENTRY_TYPE, TERVIX_ENTRY_TYPE)
#undef TERVIX_ENTRY_TYPE

// One module's entry points, slot 1 first. A slot whose name the module
// does not export holds null.
struct EntryTable {
#define TERVIX_ENTRY_FIELD(slot, name, result, parameters, arguments) \
    name##Entry name = nullptr;
    TERVIX_BACKEND_ENTRIES(TERVIX_ENTRY_FIELD, TERVIX_ENTRY_FIELD)
#undef TERVIX_ENTRY_FIELD
};

// The list must stay in slot order: each field sits at its slot.
#define TERVIX_ENTRY_AT_SLOT(slot, name, result, parameters, arguments) \
    static_assert(offsetof(EntryTable, name) ==                          \
                      (slot - 1) * sizeof(void (*)()),                   \
                  #name " is not at slot " #slot);
TERVIX_BACKEND_ENTRIES(TERVIX_ENTRY_AT_SLOT, TERVIX_ENTRY_AT_SLOT)
#undef TERVIX_ENTRY_AT_SLOT
static_assert(sizeof(EntryTable) == kEntryCount * sizeof(void (*)()),
              "one pointer per slot");

}  // namespace tervix
