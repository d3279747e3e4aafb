/*
 * Sends a body to the structural checks of its kind; a refusal leaves as the exception they throw.
 */
#include "body_checks.h"

namespace tervix::backend {

void CheckBody(BodyKind kind, BodyBytes body, std::pmr::memory_resource* memory) {
    switch (kind) {
    case BodyKind::kOnnx: CheckOnnxBody(body.data, body.size, memory); break;
    case BodyKind::kTorch: CheckTorchBody(body.data, body.size); break;
    case BodyKind::kCaffe: break;
    }
}

}  // namespace tervix::backend
