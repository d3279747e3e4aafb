// engine.h: what an inference engine gives the shipped back-end modules.
//
// The common part of a module owns the 17 exports, the handle table, the
// reading of the model file's parameters, the checks of the data contract,
// the preprocessing (resize, pixel order, normalisation) and the decoding
// of the outputs (softmax, boxes, masks). An engine only loads a network
// body and runs one forward pass on a prepared float tensor. A module is
// the common part linked with one engine per body kind it serves (the CPU
// module: ONNX Runtime for ONNX bodies, OpenCV for Caffe ones); the module
// defines LoadEngine, which chooses the engine by the body's kind, and
// EngineDeviceInfo below.
#ifndef TERVIX_BACKEND_ENGINE_H
#define TERVIX_BACKEND_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tervix::backend {

// A dense float32 tensor, row-major; images are NCHW.
struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

struct NamedTensor {
    std::string name;  // the network's name for it; may be empty
    Tensor tensor;
};

// One loaded network. Calls come one at a time (the library serialises
// them), so an engine needs no lock of its own.
class Engine {
public:
    virtual ~Engine() = default;

    // The network's inputs and outputs, in its own order. An engine whose
    // networks do not name them gives names of its own ("input", "output").
    virtual std::vector<std::string> InputNames() const = 0;
    virtual std::vector<std::string> OutputNames() const = 0;

    // The input shape the network declares (NCHW). A dimension it leaves
    // open is 0; an empty vector means the network declares none.
    virtual std::vector<int64_t> InputShape(const std::string& input) const = 0;

    // The threads a forward runs on. They wait while the module decodes
    // the outputs, which then runs on as many.
    virtual int Threads() const { return 1; }

    // One forward pass with `blob` as the input named `input`: every
    // output of the network into `outputs`, in OutputNames order. What
    // `outputs` holds on entry (the previous pass's outputs) is storage
    // the engine may reuse, so that a pass neither allocates nor, where
    // the engine can write an output in place, copies. Throws
    // std::exception with the engine's own reason on failure.
    virtual void Forward(const std::string& input, const Tensor& blob,
                         std::vector<NamedTensor>& outputs) = 0;

    // The same into fresh storage.
    std::vector<NamedTensor> Forward(const std::string& input, const Tensor& blob) {
        std::vector<NamedTensor> outputs;
        Forward(input, blob, outputs);
        return outputs;
    }
};

// The kinds of body an engine may be asked to load (the model file's type).
enum class BodyKind { kCaffe, kTorch, kOnnx };

// The bytes of a network body, owned by the caller for the whole load.
struct BodyBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Loads a network body (the model file from byte 4096 on), which the common
// part maps from the file for the time of the call: the engine copies what
// it keeps and holds no pointer into `body` once it returns. `threads` is
// the first value of Tervix_Init: the threads the engine may use, 0 for
// the engine's own default. Throws std::exception with a reason when the
// body cannot be loaded; never returns null.
std::unique_ptr<Engine> LoadEngine(BodyKind kind, BodyBytes body, int threads);

// What Tervix_GetDeviceInfo reports for the module: each engine by name.
std::string EngineDeviceInfo();

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_ENGINE_H
