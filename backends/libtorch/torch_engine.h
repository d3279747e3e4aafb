// torch_engine.h: the TorchScript engine, for the seam that the engine
// library exports (torch_seam.cpp), its tests and benchmarks. The module
// reaches the engine only through that seam.
#ifndef TERVIX_BACKEND_TORCH_ENGINE_H
#define TERVIX_BACKEND_TORCH_ENGINE_H

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"

namespace tervix::backend::torch_engine {

// One tensor of a forward's result, dense float32 on the CPU, as LibTorch
// holds it.
struct TorchOutput {
    std::string name;
    at::Tensor tensor;
};

// A loaded archive. Beside the Engine calls, a forward whose outputs stay
// LibTorch's tensors, which the seam hands on without a copy.
class TorchModel : public Engine {
public:
    virtual std::vector<TorchOutput> ForwardTensors(const std::string& input,
                                                    const int64_t* shape, size_t rank,
                                                    const float* values, size_t count) = 0;
};

// Loads a TorchScript archive (engine.h's LoadEngine for TORCH bodies).
std::unique_ptr<TorchModel> LoadTorchModel(BodyBytes body, int threads);

// What Tervix_GetDeviceInfo reports once the engine is loaded.
std::string DeviceInfo();

// Threads a model runs with when Tervix_Init's value is 0: half the CPUs,
// at most 4. On torchvision's networks four threads came within 16 % of
// the best count on 15 CPUs (two to three times one thread's speed), and
// half the CPUs keeps off the cliff where threads outnumber the CPUs that
// other processes leave free (BENCHMARKS.md, the threads table).
inline constexpr int kMostDefaultThreads = 4;
int DefaultThreads();

// The threads a model opened with `requested` runs with: the default for
// 0, at most the CPU count. Throws std::invalid_argument for a negative
// value.
int ResolveThreads(int requested);

// The CPUs the system reports, at least 1.
int CpuCount();

// Makes the calling thread run LibTorch's operators with `threads`
// intra-op threads. The first call in the process also fixes LibTorch's
// inter-op pool, which can be sized only once; later calls leave it.
void UseThreads(int threads);

// The inter-op pool size this module set, or 0 when it could not set it
// (some other code in the process had already started the pool).
int InteropThreads();

}  // namespace tervix::backend::torch_engine

#endif  // TERVIX_BACKEND_TORCH_ENGINE_H
