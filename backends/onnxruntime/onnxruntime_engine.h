// The ONNX engine of the CPU module: ONNX bodies (ONXRT files) on ONNX
// Runtime, loaded from the module's sub-directory at the first ONNX open.
#ifndef TERVIX_ONNXRUNTIME_ENGINE_H
#define TERVIX_ONNXRUNTIME_ENGINE_H

#include <memory>
#include <string>

#include "engine.h"

namespace tervix::backend {

// As LoadEngine for an ONNX body. `threads` sets ONNX Runtime's intra-op
// threads (0: the engine's default); inter-op work stays on one thread.
std::unique_ptr<Engine> LoadOnnxRuntimeEngine(BodyBytes body, int threads);

// "ONNX Runtime <version>", the release the engine is built for.
std::string OnnxRuntimeDescription();

}  // namespace tervix::backend

#endif  // TERVIX_ONNXRUNTIME_ENGINE_H
