// The ONNX engine of the CPU module: ONNX bodies (ONXRT files) on ONNX
// Runtime, loaded from the module's sub-directory at the first ONNX open.
#ifndef TERVIX_ONNXRUNTIME_ENGINE_H
#define TERVIX_ONNXRUNTIME_ENGINE_H

#include <memory>
#include <string>

#include "engine.h"

namespace tervix::backend {

// The session settings beside the thread count: inter-op work on one
// thread, sequential execution, every graph optimisation, and these.
// Threads of Tervix_Init value 0, where the machine has that many
// (BENCHMARKS.md, "Default threads").
inline constexpr int kOnnxRuntimeDefaultThreads = 3;
// Whether idle intra-op threads spin before they sleep (BENCHMARKS.md,
// "Spinning"): "0" or "1", the value of session.intra_op.allow_spinning.
inline constexpr const char* kOnnxRuntimeIntraOpSpinning = "0";

// As LoadEngine for an ONNX body. `threads` sets ONNX Runtime's intra-op
// threads (0: the engine's default); inter-op work stays on one thread.
std::unique_ptr<Engine> LoadOnnxRuntimeEngine(BodyBytes body, int threads);

// "ONNX Runtime <version>", the release the engine is built for.
std::string OnnxRuntimeDescription();

}  // namespace tervix::backend

#endif  // TERVIX_ONNXRUNTIME_ENGINE_H
