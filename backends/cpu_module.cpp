// tervixcpudll.dll holds two engines: ONNX bodies (ONXRT files) run on ONNX
// Runtime, Caffe bodies (CAFFE files) on OpenCV's DNN module, which has the
// Caffe importer ONNX Runtime lacks.
#include <stdexcept>
#include <string>

#include "engine.h"
#include "onnxruntime_engine.h"
#include "opencv_engine.h"

namespace tervix::backend {

std::unique_ptr<Engine> LoadEngine(BodyKind kind, BodyBytes body, int threads) {
    switch (kind) {
    case BodyKind::kOnnx: return LoadOnnxRuntimeEngine(body, threads);
    case BodyKind::kCaffe: return LoadOpenCvEngine(kind, body, threads);
    default: throw std::runtime_error("the CPU engine runs ONXRT and CAFFE models only");
    }
}

std::string EngineDeviceInfo() {
    return "CPU: " + OnnxRuntimeDescription() + " (ONXRT models), " +
           OpenCvDescription() + " (CAFFE models), " +
           std::to_string(OpenCvProcessors()) + " logical processors, vector code: " +
           OpenCvVectorCode();
}

}  // namespace tervix::backend
