// What the benchmarks share: the run's folder, model files, the shipped
// library loaded from a copy with the fake back-end beside it, and the
// naive rewrite that the in-place write is measured against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tervix.h"

namespace tervix::bench {

// A CAFFE parameter text and a TORCH training text as the library writes
// them, with six class names: what a model of a production line carries.
extern const char kInferText[];
extern const char kTrainText[];

// Writes a model file: the header block of the magic's layout holding text,
// then zero bytes up to size. The body is a hole, so large files cost no disk.
bool WriteModelFile(const std::string& path, const char* magic,
                    const std::string& text, uint64_t size);

// The parameter write as it was first designed: the header road of the
// library's own write (detect, read, check, rebuild the text and the block),
// then the whole file read into memory, emptied and written back, and
// flushed to the disk like the in-place write.
bool NaiveParamWrite(const char* path, const InferParam& param);

using InitFn = decltype(&Tervix_Init);
using CloseFn = decltype(&Tervix_Close);
using ClsInferFn = decltype(&Tervix_Cls_Infer);
using GetParamFn = decltype(&Tervix_GetInferParamFormModelFile);
using SetParamFn = decltype(&Tervix_SetInferParamToModelFile);

constexpr int kMaxThreads = 8;

// libtervix.so as shipped, loaded from the run's folder.
struct ShippedLibrary {
    std::string error;           // empty when the exports below resolved
    GetParamFn get_param = nullptr;
    SetParamFn set_param = nullptr;
    InitFn init = nullptr;
    CloseFn close = nullptr;
    ClsInferFn cls_infer = nullptr;

    std::string dispatch_error;  // empty when the forwarded road works
    ClsInferFn backend_cls_infer = nullptr;  // the fake's own entry
    std::vector<TervixHandle> handles;       // one per thread
};

// The run's folder: $TERVIX_BENCH_DIR or the system's temporary folder.
const std::string& WorkDir();
std::string WorkPath(const char* name);

// Lays out the folder, loads the library and opens the handles.
void SetUp();
// Closes the handles and removes the folder.
void TearDown();
const ShippedLibrary& Library();

void RegisterDispatchBenchmarks();
void RegisterParamFileBenchmarks();
void RegisterJsonBenchmarks();
void RegisterNaiveWriteBenchmarks();

}  // namespace tervix::bench
