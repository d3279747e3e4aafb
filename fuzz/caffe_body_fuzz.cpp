// A CAFFE body (length, prototxt, caffemodel) through the CPU engine's load
// in-process, the engine's own checks first and OpenCV after them, and one
// forward pass on a blank input when the network declares its whole shape.
// A refusal is an exception with a reason; anything else that stops the
// process is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "engine.h"
#include "opencv_engine.h"

using tervix::backend::BodyBytes;
using tervix::backend::BodyKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto engine = tervix::backend::LoadOpenCvEngine(BodyKind::kCaffe, BodyBytes{data, size}, 1);
        const auto inputs = engine->InputNames();
        if (inputs.empty()) return 0;
        tervix::backend::Tensor blob;
        blob.shape = engine->InputShape(inputs[0]);
        size_t count = blob.shape.empty() ? 0 : 1;
        for (const int64_t d : blob.shape) {
            count = d > 0 && count <= (size_t{1} << 20) ? count * static_cast<size_t>(d) : 0;
        }
        if (count == 0 || count > (size_t{1} << 20)) return 0;
        blob.values.assign(count, 0.5f);
        engine->Forward(inputs[0], blob);
    } catch (const std::exception&) {
    }
    return 0;
}
