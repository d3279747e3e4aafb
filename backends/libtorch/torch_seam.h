// torch_seam.h: the seam between tervixdll.dll and its TorchScript engine.
//
// The module (the 17 exports, the handles, preprocessing and decoding) has
// no LibTorch in it; the engine, the code linked against LibTorch, is a
// shared library in the module's libtorch/ sub-directory, which the module
// loads by full path at its first TORCH open. That library exports one C
// function, TervixTorchEngineSeam, which returns the table below.
//
// The seam is plain C: no exception and no C++ type crosses it, so the two
// sides need not share a C++ runtime. Every call that can fail returns
// null on success, else its reason: a text owned by the engine library,
// valid on the calling thread until that thread's next call through the
// table. Tensors cross as views into memory the engine owns.
#ifndef TERVIX_BACKEND_TORCH_SEAM_H
#define TERVIX_BACKEND_TORCH_SEAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the table's meaning changes; the module refuses another.
#define TERVIX_TORCH_SEAM_VERSION 2
#define TERVIX_TORCH_SEAM_FUNCTION "TervixTorchEngineSeam"

typedef struct TervixTorchModel TervixTorchModel;  // one loaded archive

// A float32 tensor, row-major, dense.
typedef struct TervixTorchTensor {
    const char* name;
    const int64_t* shape;
    size_t rank;
    const float* values;
    size_t count;  // the product of the shape
} TervixTorchTensor;

typedef struct TervixTorchSeam {
    uint32_t version;  // TERVIX_TORCH_SEAM_VERSION
    uint32_t size;     // sizeof(TervixTorchSeam) as the library was built

    // Loads a TorchScript archive from `body` (read during the call only)
    // to run with `threads` threads (0: the engine's default).
    const char* (*load)(const uint8_t* body, size_t size, int32_t threads,
                        TervixTorchModel** model);
    void (*release)(TervixTorchModel* model);

    // The forward's input name, and its output names as known so far
    // (first from the declared result, then from the last forward). The
    // texts stay valid until the model's next forward or release.
    const char* (*input_name)(const TervixTorchModel* model);
    size_t (*output_count)(const TervixTorchModel* model);
    const char* (*output_name)(const TervixTorchModel* model, size_t index);

    // One forward with `input` (NCHW floats, read during the call only) as
    // the input named `input_name`. The outputs stay valid until the
    // model's next forward or release.
    const char* (*forward)(TervixTorchModel* model, const char* input_name,
                           const int64_t* shape, size_t rank,
                           const float* values, size_t count,
                           const TervixTorchTensor** outputs,
                           size_t* output_count);

    // What Tervix_GetDeviceInfo reports once the engine is loaded:
    // LibTorch's version, the BLAS in use. Never fails.
    const char* (*device_info)(void);

    // The threads the model's forward runs on.
    int32_t (*threads)(const TervixTorchModel* model);
} TervixTorchSeam;

typedef const TervixTorchSeam* (*TervixTorchSeamFunction)(void);

#ifdef __cplusplus
}
#endif

#endif  // TERVIX_BACKEND_TORCH_SEAM_H
