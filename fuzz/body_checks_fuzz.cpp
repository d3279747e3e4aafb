// Any bytes as an ONNX body and as a TorchScript archive to the structural
// checks, which read bodies before any third-party parser does: nothing
// crashes, reads out of bounds or leaks; the only failure is a
// std::runtime_error with a reason, and a reason is never empty.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "body_checks.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int kind = 0; kind < 2; ++kind) {
        try {
            if (kind == 0) {
                tervix::backend::CheckOnnxBody(data, size);
            } else {
                tervix::backend::CheckTorchBody(data, size);
            }
        } catch (const std::runtime_error& e) {
            FUZZ_CHECK(std::string(e.what()).size() > 0);
        }
    }
    return 0;
}
