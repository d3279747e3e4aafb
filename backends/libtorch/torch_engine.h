// torch_engine.h: the TorchScript engine's own knobs, for its tests and
// benchmarks. The module itself reaches the engine only through engine.h.
#ifndef TERVIX_BACKEND_TORCH_ENGINE_H
#define TERVIX_BACKEND_TORCH_ENGINE_H

namespace tervix::backend::torch_engine {

// Threads a model runs with when Tervix_Init's value is 0: one, the fastest
// for small models on a shared machine (BENCHMARKS.md, the threads table).
inline constexpr int kDefaultThreads = 1;

// The threads a model opened with `requested` runs with. Throws
// std::invalid_argument for a negative value.
int ResolveThreads(int requested);

// Makes the calling thread run LibTorch's operators with `threads`
// intra-op threads. The first call in the process also fixes LibTorch's
// inter-op pool, which can be sized only once; later calls leave it.
void UseThreads(int threads);

// The inter-op pool size this module set, or 0 when it could not set it
// (some other code in the process had already started the pool).
int InteropThreads();

}  // namespace tervix::backend::torch_engine

#endif  // TERVIX_BACKEND_TORCH_ENGINE_H
