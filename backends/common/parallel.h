// The module's own work on its helper threads: the decoding of a
// segmentation's maps and the writing of its mask split over as many
// threads as the engine's forward ran on, which wait idle meanwhile; and
// the bringing in of a model's body beside the engine's load of it.
#ifndef TERVIX_BACKEND_PARALLEL_H
#define TERVIX_BACKEND_PARALLEL_H

#include <cstddef>
#include <functional>

namespace tervix::backend {

// Calls part(begin, end) for contiguous parts of [0, count) that together
// cover it: at most `threads` parts, each of at least `grain` items (the
// last may hold fewer), on the calling thread and on the module's helper
// threads, which wait between calls; returns when every part is done.
// Where the system will not start a helper, the others take its parts.
// `part` must not throw.
void ForParts(size_t count, int threads, size_t grain,
              const std::function<void(size_t begin, size_t end)>& part);

// Runs beside() on a helper thread while main() runs on the calling one;
// returns (or passes main's exception on) once both are done. Where the
// system will not start a helper, beside() runs first, here. beside must
// not throw; main must not use the helpers itself.
void RunBeside(const std::function<void()>& beside, const std::function<void()>& main);

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_PARALLEL_H
