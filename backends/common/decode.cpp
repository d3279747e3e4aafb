#include "decode.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tervix::backend {
namespace {

size_t ElementCount(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(std::max<int64_t>(d, 0));
    return n;
}

std::string ShapeText(const std::vector<int64_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += "x";
        text += std::to_string(shape[i]);
    }
    return text.empty() ? "a scalar" : text;
}

// The source position of target position i when n source positions are
// stretched over m: the nearest pixel centre.
int Nearest(int i, int m, int n) {
    const int at = static_cast<int>((static_cast<int64_t>(i) * 2 + 1) * n /
                                    (static_cast<int64_t>(m) * 2));
    return std::min(at, n - 1);
}

int RoundTo(float value, float factor, int limit) {
    const double scaled = std::round(static_cast<double>(value) * factor);
    if (!(scaled > 0)) return 0;  // also NaN
    return scaled >= limit ? limit : static_cast<int>(scaled);
}

float Overlap(const float* a, const float* b) {
    const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (iw <= 0 || ih <= 0) return 0;
    const float inter = iw * ih;
    const float area_a = std::max(0.0f, a[2] - a[0]) * std::max(0.0f, a[3] - a[1]);
    const float area_b = std::max(0.0f, b[2] - b[0]) * std::max(0.0f, b[3] - b[1]);
    const float uni = area_a + area_b - inter;
    return uni > 0 ? inter / uni : 0;
}

// K, h and w of a 1 x K x h x w output (also of 1 x h x w, one map, where
// one_map_may_drop_k), or false.
bool MapSize(const Tensor& t, int64_t& k, int64_t& h, int64_t& w,
             bool one_map_may_drop_k = false) {
    const auto& s = t.shape;
    if (s.size() == 4 && s[0] == 1) {
        k = s[1], h = s[2], w = s[3];
    } else if (one_map_may_drop_k && s.size() == 3 && s[0] == 1) {
        k = 1, h = s[1], w = s[2];
    } else {
        return false;
    }
    return k > 0 && h > 0 && w > 0 &&
           t.values.size() == static_cast<size_t>(k * h * w);
}

// Calls put(dst, src) for every pixel of an image_width x image_height
// picture: dst its index there, src the index of its nearest cell in a
// w x h map. Stops at the first put that returns false, and says so.
template <typename Put>
bool ForEachNearest(int image_width, int image_height, int64_t w, int64_t h,
                    Put put) {
    std::vector<int> xs(image_width);
    for (int x = 0; x < image_width; ++x) {
        xs[x] = Nearest(x, image_width, static_cast<int>(w));
    }
    for (int y = 0; y < image_height; ++y) {
        const size_t src = static_cast<size_t>(Nearest(y, image_height,
                                                       static_cast<int>(h))) * w;
        const size_t dst = static_cast<size_t>(y) * image_width;
        for (int x = 0; x < image_width; ++x) {
            if (!put(dst + x, src + xs[x])) return false;
        }
    }
    return true;
}

bool HoldsNaN(const std::vector<float>& values) {
    return std::any_of(values.begin(), values.end(),
                       [](float v) { return std::isnan(v); });
}

}  // namespace

void ToProbabilities(float* scores, size_t n, size_t stride) {
    if (n == 0) return;
    double sum = 0;
    bool in_range = true;
    float top = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < n; ++i) {
        const float v = scores[i * stride];
        in_range = in_range && v >= 0.0f && v <= 1.0f;
        sum += v;
        top = std::max(top, v);
    }
    if (in_range && std::fabs(sum - 1.0) <= kProbabilitySumTolerance) return;
    if (std::isinf(top)) {
        // exp(v - top) is NaN for v = top = +inf, and for every v when all
        // are -inf: the highest values share the whole probability.
        size_t ties = 0;
        for (size_t i = 0; i < n; ++i) ties += scores[i * stride] == top;
        for (size_t i = 0; i < n; ++i) {
            float& v = scores[i * stride];
            v = v == top ? static_cast<float>(1.0 / ties) : 0.0f;
        }
        return;
    }
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = std::exp(static_cast<double>(scores[i * stride]) - top);
        scores[i * stride] = static_cast<float>(e);
        total += e;
    }
    // Divided in double, as the exponentials were summed.
    for (size_t i = 0; i < n; ++i) {
        scores[i * stride] = static_cast<float>(scores[i * stride] / total);
    }
}

int64_t ClassCountOfShape(const std::vector<int64_t>& shape) {
    if (shape.size() == 4) {
        return shape[1];
    }
    if (shape.size() == 3 && shape[2] == 6) return 0;
    if (shape.size() == 2 && shape[0] != 1 && shape[1] == 6) return 0;
    if (shape.empty()) return 1;
    const int64_t batch = shape.size() >= 2 ? std::max<int64_t>(shape[0], 1) : 1;
    return static_cast<int64_t>(ElementCount(shape)) / batch;
}

bool IsBoxTable(const std::vector<int64_t>& s) {
    return (s.size() == 2 && s[1] == 6) || (s.size() == 3 && s[0] == 1 && s[2] == 6);
}

bool ClassScores(const Tensor& output, std::vector<float>& scores,
                 std::string& reason) {
    const auto& s = output.shape;
    const bool vector = s.size() == 1 || (s.size() == 2 && s[0] == 1) ||
                        (s.size() == 4 && s[0] == 1 && s[2] == 1 && s[3] == 1);
    if (!vector || output.values.empty() ||
        output.values.size() != ElementCount(s)) {
        reason = "the network's output (" + ShapeText(s) +
                 ") is no vector of class scores";
        return false;
    }
    if (HoldsNaN(output.values)) {
        reason = "the network's class scores hold NaN";
        return false;
    }
    scores = output.values;
    ToProbabilities(scores.data(), scores.size());
    return true;
}

bool DecodeBoxes(const Tensor& output, int net_width, int net_height,
                 int image_width, int image_height, float score_threshold,
                 float nms_threshold, std::vector<TervixBox>& boxes,
                 std::string& reason) {
    const auto& s = output.shape;
    if (!IsBoxTable(s) || output.values.size() != ElementCount(s)) {
        reason = "the network's output (" + ShapeText(s) +
                 ") is no table of N rows x1, y1, x2, y2, score, class";
        return false;
    }
    if (std::isnan(score_threshold) || std::isnan(nms_threshold)) {
        reason = "a threshold is NaN";
        return false;
    }
    const size_t rows = output.values.size() / 6;
    const float* v = output.values.data();
    // The class a row is reported with; suppression compares these, so two
    // rows given as one class are never both kept over each other.
    auto class_of = [v](size_t i) -> int32_t {
        const float cls = v[i * 6 + 5];
        return std::isfinite(cls) && std::fabs(cls) < 2e9f
                   ? static_cast<int32_t>(std::lround(cls))
                   : -1;
    };
    std::vector<size_t> order;
    for (size_t i = 0; i < rows; ++i) {
        const float* row = v + i * 6;
        // A box with a NaN corner has no place in the image.
        if (std::isnan(row[0]) || std::isnan(row[1]) || std::isnan(row[2]) ||
            std::isnan(row[3])) {
            continue;
        }
        if (row[4] >= score_threshold) order.push_back(i);  // NaN never
    }
    std::stable_sort(order.begin(), order.end(), [v](size_t a, size_t b) {
        return v[a * 6 + 4] > v[b * 6 + 4];
    });
    std::vector<size_t> kept;
    for (size_t i : order) {
        const float* row = v + i * 6;
        bool suppressed = false;
        for (size_t j : kept) {
            const float* better = v + j * 6;
            if (class_of(j) == class_of(i) && Overlap(better, row) > nms_threshold) {
                suppressed = true;
                break;
            }
        }
        if (!suppressed) kept.push_back(i);
    }
    const float fx = static_cast<float>(image_width) / net_width;
    const float fy = static_cast<float>(image_height) / net_height;
    boxes.clear();
    for (size_t i : kept) {
        const float* row = v + i * 6;
        TervixBox box;
        box.class_index = class_of(i);
        box.score = row[4];
        box.left = RoundTo(row[0], fx, image_width);
        box.top = RoundTo(row[1], fy, image_height);
        box.right = RoundTo(row[2], fx, image_width);
        box.bottom = RoundTo(row[3], fy, image_height);
        boxes.push_back(box);
    }
    return true;
}

bool DecodeClassMaps(const Tensor& maps, int image_width, int image_height,
                     Segmentation& result, std::string& reason) {
    int64_t k, h, w;
    if (!MapSize(maps, k, h, w)) {
        reason = "the network's output (" + ShapeText(maps.shape) +
                 ") is no set of class maps 1 x K x h x w";
        return false;
    }
    if (HoldsNaN(maps.values)) {
        reason = "the network's class maps hold NaN";
        return false;
    }
    const size_t plane = static_cast<size_t>(h * w);
    std::vector<float> probs = maps.values;
    std::vector<int32_t> best(plane);
    std::vector<float> best_p(plane);
    for (size_t p = 0; p < plane; ++p) {
        ToProbabilities(probs.data() + p, static_cast<size_t>(k), plane);
        int32_t top = 0;
        for (int64_t c = 1; c < k; ++c) {
            if (probs[c * plane + p] > probs[top * plane + p]) {
                top = static_cast<int32_t>(c);
            }
        }
        best[p] = top;
        best_p[p] = probs[top * plane + p];
    }
    result.classes = static_cast<int>(k);
    result.index.resize(static_cast<size_t>(image_width) * image_height);
    result.probability.resize(result.index.size());
    return ForEachNearest(image_width, image_height, w, h,
                          [&](size_t dst, size_t src) {
        result.index[dst] = best[src];
        result.probability[dst] = best_p[src];
        return true;
    });
}

bool DecodeArgmaxPair(const Tensor& argmax, const Tensor& softmax,
                      int image_width, int image_height, Segmentation& result,
                      std::string& reason) {
    int64_t ak, ah, aw, k, h, w;
    if (!MapSize(argmax, ak, ah, aw, true) || ak != 1 || !MapSize(softmax, k, h, w) ||
        h != ah || w != aw) {
        reason = "the outputs argmax0_out (" + ShapeText(argmax.shape) +
                 ") and softmax0_out (" + ShapeText(softmax.shape) +
                 ") are no pair of maps of one size";
        return false;
    }
    const size_t plane = static_cast<size_t>(h * w);
    result.classes = static_cast<int>(k);
    result.index.resize(static_cast<size_t>(image_width) * image_height);
    result.probability.resize(result.index.size());
    return ForEachNearest(image_width, image_height, w, h,
                          [&](size_t dst, size_t p) {
        // Rounded first: 2.6 of 3 classes is class 3, past the maps.
        const float a = std::round(argmax.values[p]);
        if (!(a >= 0) || a >= static_cast<float>(k)) {
            reason = "argmax0_out holds a class index out of range";
            return false;
        }
        const auto c = static_cast<int32_t>(a);
        result.index[dst] = c;
        result.probability[dst] = softmax.values[c * plane + p];
        return true;
    });
}

}  // namespace tervix::backend
