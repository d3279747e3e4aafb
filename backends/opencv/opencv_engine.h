// The Caffe engine of the CPU module, on OpenCV's DNN module. It reads
// ONNX bodies as well, which the benchmarks use to set the two engines side
// by side; the module gives those to ONNX Runtime.
#ifndef TERVIX_OPENCV_ENGINE_H
#define TERVIX_OPENCV_ENGINE_H

#include <memory>
#include <string>

#include "engine.h"

namespace tervix::backend {

// As LoadEngine, for CAFFE and ONNX bodies.
std::unique_ptr<Engine> LoadOpenCvEngine(BodyKind kind, BodyBytes body, int threads);

// "OpenCV <version> DNN".
std::string OpenCvDescription();

// The vector code OpenCV chose at run time for this CPU ("SSE4.1 ... AVX2",
// or "none").
std::string OpenCvVectorCode();

// The logical processors OpenCV counts.
int OpenCvProcessors();

}  // namespace tervix::backend

#endif  // TERVIX_OPENCV_ENGINE_H
