/*
 * tervix.h: one C interface for running trained deep-learning models
 * (classification, detection, segmentation) on the CPU or an NVIDIA GPU.
 *
 * The library does no inference itself. It loads three back-end modules that
 * lie beside its own file, opens each model on the back-end that fits the
 * model file's type and the device code, and forwards every call to that
 * back-end under one process-wide lock. It also reads and writes the
 * parameter block kept in the 4096-byte header of every model file.
 *
 * Every function reports failure through its result alone: a 0 handle or
 * count, 0 for a yes/no result, an empty string for an error text; a failed
 * open also leaves its reason for Tervix_GetInitErrorString. No function
 * throws.
 */
#ifndef TERVIX_H
#define TERVIX_H

#include <stddef.h>
#include <stdint.h>

#include "tervix_version.h" /* TERVIX_VERSION, TERVIX_VERSION_MAJOR, ... */

#if defined(_WIN32)
#  if defined(TERVIX_BUILD)
#    define TERVIX_API
#  else
#    define TERVIX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TERVIX_API __attribute__((visibility("default")))
#else
#  define TERVIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open model, made by a back-end. 0 means no model. */
typedef uint64_t TervixHandle;

/* Model file types, from the five-byte magic at the start of the file;
 * -1 for a file that cannot be read or carries no known magic. */
typedef int32_t ModelType;
enum { CAFFE = 0, TORCH = 1, NVTRT = 2, ONXRT = 3 };

/* The back-end modules. */
typedef int32_t BackendKind;
enum { BACKEND_LIBTORCH = 0, BACKEND_OPENVINO = 1, BACKEND_TENSORRT = 2 };

/* Device codes. Codes other than these are accepted for TORCH models only. */
enum { DEVICE_CPU = 0, DEVICE_GPU = 1 };

/* Capacity of the message buffer of Tervix_InitV2, terminator included. */
#define TERVIX_MESSAGE_SIZE 1024

/* The inference parameters a model file keeps in its header: 472 bytes,
 * natural alignment. Label names travel beside the record; it keeps only
 * their number. */
typedef struct InferParam {
    int32_t use_model_type;     /* kept for the back-ends */
    int32_t batch_size;
    int32_t channel;            /* also the number of mean/scale entries in use */
    int32_t width;
    int32_t height;
    int32_t label_num;          /* number of label names stored with the model */
    double input_scale;         /* kept for the back-ends */
    int32_t model_type;         /* task kind; 2 selects the two-output defaults */
    float mean_values[4];
    float scale_values[4];
    int32_t input_count;        /* names in use in input_name, 0 to 3 */
    char input_name[3][64];     /* NUL-terminated, at most 63 bytes each */
    int32_t output_count;       /* names in use in output_name, 0 to 3 */
    char output_name[3][64];
    uint8_t reserved[4];        /* alignment gap; always zero when filled */
    double image_scale;         /* kept for the back-ends */
} InferParam;

/* The block Tervix_InitV2 receives. A back-end may define fields after
 * device; the block is handed on whole. */
typedef struct InitV2Param {
    char model_path[260];       /* NUL-terminated, within the field */
    int32_t device;
} InitV2Param;

/* The layout is the interface: a compiler that disagrees stops here. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || defined(_MSC_VER))
#  define TERVIX_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define TERVIX_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#  define TERVIX_STATIC_ASSERT(cond, name) \
     typedef char tervix_layout_##name[(cond) ? 1 : -1]
#endif
TERVIX_STATIC_ASSERT(sizeof(InferParam) == 472, InferParam_size);
TERVIX_STATIC_ASSERT(offsetof(InferParam, batch_size) == 4, batch_size_at_4);
TERVIX_STATIC_ASSERT(offsetof(InferParam, channel) == 8, channel_at_8);
TERVIX_STATIC_ASSERT(offsetof(InferParam, width) == 12, width_at_12);
TERVIX_STATIC_ASSERT(offsetof(InferParam, height) == 16, height_at_16);
TERVIX_STATIC_ASSERT(offsetof(InferParam, label_num) == 20, label_num_at_20);
TERVIX_STATIC_ASSERT(offsetof(InferParam, input_scale) == 24, input_scale_at_24);
TERVIX_STATIC_ASSERT(offsetof(InferParam, model_type) == 32, model_type_at_32);
TERVIX_STATIC_ASSERT(offsetof(InferParam, mean_values) == 36, mean_values_at_36);
TERVIX_STATIC_ASSERT(offsetof(InferParam, scale_values) == 52, scale_values_at_52);
TERVIX_STATIC_ASSERT(offsetof(InferParam, input_count) == 68, input_count_at_68);
TERVIX_STATIC_ASSERT(offsetof(InferParam, input_name) == 72, input_name_at_72);
TERVIX_STATIC_ASSERT(offsetof(InferParam, output_count) == 264, output_count_at_264);
TERVIX_STATIC_ASSERT(offsetof(InferParam, output_name) == 268, output_name_at_268);
TERVIX_STATIC_ASSERT(offsetof(InferParam, image_scale) == 464, image_scale_at_464);
TERVIX_STATIC_ASSERT(sizeof(InitV2Param) == 264, InitV2Param_size);
TERVIX_STATIC_ASSERT(offsetof(InitV2Param, device) == 260, device_at_260);

/* ---- Library lifetime ------------------------------------------------- */

/* Raises the library's initialisation count. The first raise loads the three
 * back-end modules and runs their global initialisation; each prints one
 * line, "<library path> <library directory>", on the standard output. */
TERVIX_API void Tervix_InitGlobalLog(void);

/* Lowers the initialisation count; at 0 the back-ends are released and every
 * handle still open is forgotten. Does nothing at 0. */
TERVIX_API void Tervix_UnInitGlobalLog(void);

/* Closes a model on its back-end, then lowers the count as
 * Tervix_UnInitGlobalLog does, also for an unknown handle. Handle 0 is
 * ignored. */
TERVIX_API void Tervix_Close(TervixHandle handle);

/* ---- Opening models ---------------------------------------------------- */

/* Opens a model file on the back-end chosen from the file's type and the
 * device code. value1 and value2 go to the back-end unchanged. Raises the
 * initialisation count once the file proved readable, even when the open
 * then fails; Tervix_Close lowers it. Returns the model handle, or 0. */
TERVIX_API TervixHandle Tervix_Init(const char* model_path, int32_t value1,
                                    int32_t device, int32_t value2);

/* As Tervix_Init, with the path and device in a block that goes to the
 * back-end whole. Stores the handle in *handle and returns 1 on success.
 * On failure returns 0 and, when message is not null, writes a
 * NUL-terminated text (GBK) of at most TERVIX_MESSAGE_SIZE bytes into it. */
TERVIX_API uint8_t Tervix_InitV2(const InitV2Param* param, TervixHandle* handle,
                                 char* message);

/* Why the calling thread's last Tervix_Init or Tervix_InitV2 failed, naming
 * the model file and the cause: the library's own reason (no such file, not
 * a model file, no back-end for the device code, a back-end module missing
 * or not loading) or "<back-end> back-end: <its text>" when the back-end
 * refused the file. An empty string after an open that succeeded or before
 * any open; never null. Each thread has its own: the text is valid until
 * the same thread's next open. Tervix_GetErrorString(0) stays empty. */
TERVIX_API const char* Tervix_GetInitErrorString(void);

/* ---- Forwarded calls ---------------------------------------------------
 * Each goes to the back-end that owns the handle, with its arguments as
 * given; what the pointers point to is the back-end's contract. A zero,
 * closed or unknown handle gets 0 (an empty string for the error text). */

/* Asks the GPU back-end, then the LibTorch back-end if the first says 0.
 * Initialises the library if nothing has. Returns 0 for a null pointer. */
TERVIX_API uint8_t Tervix_GetDeviceInfo(void* info);

TERVIX_API uint8_t Tervix_GetInputInfo(TervixHandle handle, void* a, void* b,
                                       void* c, void* d, void* e);
TERVIX_API uint8_t Tervix_GetModelType(TervixHandle handle);

/* The back-end's last error text for the model; never null. */
TERVIX_API const char* Tervix_GetErrorString(TervixHandle handle);

TERVIX_API uint8_t Tervix_Cls_Infer(TervixHandle handle, void* input,
                                    void* output, void* extra);
TERVIX_API uint8_t Tervix_Det_Infer(TervixHandle handle, void* input,
                                    void* output, int32_t count, void* extra);
TERVIX_API uint8_t Tervix_Det_InferV2(TervixHandle handle, void* input,
                                      void* output, int32_t count, void* extra,
                                      float threshold1, float threshold2);
TERVIX_API uint8_t Tervix_Seg_Infer(TervixHandle handle, void* input,
                                    void* output);
TERVIX_API uint8_t Tervix_Seg_InferV2(TervixHandle handle, void* input,
                                      void* output, void* extra);
TERVIX_API uint8_t Tervix_Seg_InferV3(TervixHandle handle, void* input,
                                      void* output);
TERVIX_API uint8_t Tervix_GetLabelName(TervixHandle handle, void* name,
                                       int32_t index);
TERVIX_API int32_t Tervix_GetClassNum(TervixHandle handle);

/* ---- Parameters in model files -----------------------------------------
 * These work on the file alone: no handle, no back-end, no lock. */

/* Fills *param (all 472 bytes) from the header of the model file. For a
 * TORCH file the record is taken from its training parameters. Returns 1,
 * or 0 when the file has no known type or its header cannot be read. */
TERVIX_API uint8_t Tervix_GetInferParamFormModelFile(const char* model_path,
                                                     InferParam* param);

/* Stores *param into the header of the model file, keeping the stored label
 * names and every member of the stored text that the record does not hold
 * (after the record's own, in stored order, as stored); the model body is
 * never touched. A text that no longer fits the header is refused. Refuses (returns 0, file
 * unchanged) a record whose channel or label_num differs from the stored
 * one, a file without a body, and a file that cannot be written. For a
 * TORCH file only use_model_type, batch_size, width, height, model_type and
 * image_scale are stored. Returns 1 on success. */
TERVIX_API uint8_t Tervix_SetInferParamToModelFile(const char* model_path,
                                                   const InferParam* param);

#ifdef __cplusplus
}
#endif

#endif /* TERVIX_H */
