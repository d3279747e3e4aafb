// What the structural checks of bodies share: their refusals and the
// texts that name what is refused.
#ifndef TERVIX_BACKEND_BODY_CHECKS_TEXT_H
#define TERVIX_BACKEND_BODY_CHECKS_TEXT_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tervix::backend::body_checks {

[[noreturn]] inline void Refuse(const std::string& reason) {
    throw std::runtime_error(reason);
}

inline std::string Quoted(const std::string& name) { return "'" + name + "'"; }

inline std::string List(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    }
    return text + "]";
}

// a * b, or false when it passes limit (both non-negative).
inline bool MultiplyWithin(uint64_t a, uint64_t b, uint64_t limit, uint64_t& product) {
    if (a != 0 && b > limit / a) return false;
    product = a * b;
    return product <= limit;
}

}  // namespace tervix::backend::body_checks

#endif  // TERVIX_BACKEND_BODY_CHECKS_TEXT_H
