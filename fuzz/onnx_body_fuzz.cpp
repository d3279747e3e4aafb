// Mutated ONNX bodies opened by the CPU module's ONNX engine, as an ONXRT
// file's body reaches it: nothing crashes, hangs or leaks, and a body the
// engine takes tells names and shapes that the module can use.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "onnxruntime_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tervix::backend;
    std::unique_ptr<Engine> engine;
    try {
        engine = LoadOnnxRuntimeEngine(BodyBytes{data, size}, 1);
    } catch (const std::exception& e) {
        FUZZ_CHECK(e.what() != nullptr && e.what()[0] != '\0');
        return 0;
    }
    FUZZ_CHECK(engine != nullptr);
    for (const std::string& input : engine->InputNames()) {
        for (int64_t d : engine->InputShape(input)) FUZZ_CHECK(d >= 0);
    }
    engine->OutputNames();
    return 0;
}
