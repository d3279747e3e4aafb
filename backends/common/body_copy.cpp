// The view form of LoadEngine for an engine that defines only the form
// over a vector. This is the only definition in its static library, so the
// linker takes it into a module only when the module's own objects leave
// the view form undefined.
#include "engine.h"

namespace tervix::backend {

std::unique_ptr<Engine> LoadEngine(BodyKind kind, BodyBytes body, int threads) {
    const std::vector<uint8_t> copy(body.data, body.data + body.size);
    return LoadEngine(kind, copy, threads);
}

}  // namespace tervix::backend
