#include "decode.h"

#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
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

int Round(double value, int limit) {
    const double scaled = std::round(value);
    if (!(scaled > 0)) return 0;  // also NaN
    return scaled >= limit ? limit : static_cast<int>(scaled);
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

bool HoldsNaN(const std::vector<float>& values) {
    return std::any_of(values.begin(), values.end(),
                       [](float v) { return std::isnan(v); });
}

// e^x for x <= 0, within a few units of the last place down to -87 (and
// about 1.6e-38 below): written without branches or calls, so that the
// loops over a class map that use it vectorise. A probability needs one
// exponential per class and pixel; the library's exp costs several times
// more. As 2^t, t = x log2(e): 2^round(t) on the bits times a polynomial
// for 2^f, |f| <= 1/2 (relative error 2.3e-7).
inline float ExpNonPositive(float x) {
    float t = x * 1.44269504088896341f;
    // Clamped at -126 on the bits (a float select would keep the loop from
    // vectorising): for a sign bit set, a larger magnitude is a larger
    // unsigned value, and NaN and -inf lie above -126 too.
    uint32_t u;
    std::memcpy(&u, &t, sizeof u);
    u = u < 0xC2FC0000u ? u : 0xC2FC0000u;
    std::memcpy(&t, &u, sizeof t);
    const float n = (t + 12582912.0f) - 12582912.0f;
    const float f = t - n;
    float p = 1.3276471960e-3f;
    p = p * f + 9.6755415027e-3f;
    p = p * f + 5.5507132751e-2f;
    p = p * f + 2.4022119721e-1f;
    p = p * f + 6.9314696706e-1f;
    p = p * f + 1.0000000717e+0f;
    const int32_t bits = (static_cast<int32_t>(n) + 127) * (1 << 23);
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// One candidate box in the network's pixels.
struct Candidate {
    float x1, y1, x2, y2;
    float score;
    int32_t cls;
    uint32_t row;  // its row in the output: ties keep the output's order
};

bool Better(const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.row < b.row);
}

// Keeps a box that has a place in the image: no NaN corner, the right
// edge not left of the left one, the bottom not above the top.
void Offer(std::vector<Candidate>& out, float x1, float y1, float x2, float y2,
           float score, int32_t cls, size_t row) {
    if (!(x2 >= x1) || !(y2 >= y1)) return;  // also NaN
    out.push_back(Candidate{x1, y1, x2, y2, score, cls, static_cast<uint32_t>(row)});
}

// The class a boxes row is reported with; suppression compares these, so
// two rows given as one class are never both kept over each other.
int32_t ClassValue(float cls) {
    return std::isfinite(cls) && std::fabs(cls) < 2e9f
               ? static_cast<int32_t>(std::lround(cls))
               : -1;
}

void BoxCandidates(const float* v, size_t rows, float threshold,
                   std::vector<Candidate>& out) {
    for (size_t i = 0; i < rows; ++i) {
        const float* r = v + i * 6;
        if (!(r[4] >= threshold)) continue;  // NaN never
        Offer(out, r[0], r[1], r[2], r[3], r[4], ClassValue(r[5]), i);
    }
}

// Centre and size to corners.
void OfferCentred(std::vector<Candidate>& out, float cx, float cy, float w,
                  float h, float score, int32_t cls, size_t row) {
    Offer(out, cx - w * 0.5f, cy - h * 0.5f, cx + w * 0.5f, cy + h * 0.5f,
          score, cls, row);
}

// Rows cx, cy, w, h, objectness, K class scores.
void YoloCandidates(const float* v, size_t rows, size_t k, float threshold,
                    std::vector<Candidate>& out) {
    const size_t stride = 5 + k;
    for (size_t i = 0; i < rows; ++i) {
        const float* r = v + i * stride;
        const float* scores = r + 5;
        size_t best = 0;
        for (size_t c = 1; c < k; ++c) {
            if (scores[c] > scores[best]) best = c;
        }
        const float score = r[4] * scores[best];
        if (!(score >= threshold)) continue;
        OfferCentred(out, r[0], r[1], r[2], r[3], score,
                     static_cast<int32_t>(best), i);
    }
}

// Planes cx, cy, w, h, then K class-score planes, each of n values.
void TransposedCandidates(const float* v, size_t n, size_t k, float threshold,
                          std::vector<Candidate>& out) {
    // Plane by plane: each pass reads one contiguous plane.
    std::vector<float> best(v + 4 * n, v + 5 * n);
    std::vector<int32_t> cls(n, 0);
    for (size_t c = 1; c < k; ++c) {
        const float* plane = v + (4 + c) * n;
        const auto index = static_cast<int32_t>(c);
        for (size_t i = 0; i < n; ++i) {
            // As masks, so that the loop vectorises.
            const float x = plane[i], b = best[i];
            const int32_t higher = -static_cast<int32_t>(x > b);
            best[i] = x > b ? x : b;
            cls[i] = (index & higher) | (cls[i] & ~higher);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (!(best[i] >= threshold)) continue;
        OfferCentred(out, v[i], v[n + i], v[2 * n + i], v[3 * n + i], best[i],
                     cls[i], i);
    }
}

// GCC keeps a loop of float selects scalar where a comparison might trap;
// none does here (the module enables no floating-point exceptions), and
// vectorised, suppression of thousands of candidates costs a fraction.
#if defined(__GNUC__) && !defined(__clang__)
#define TERVIX_SELECTS_DO_NOT_TRAP __attribute__((optimize("no-trapping-math")))
#else
#define TERVIX_SELECTS_DO_NOT_TRAP
#endif

// The kept boxes of one group, a column per side, so that a candidate is
// held against many at once.
struct KeptColumns {
    std::vector<float> x1, y1, x2, y2, area;
    void Clear() {
        x1.clear(), y1.clear(), x2.clear(), y2.clear(), area.clear();
    }
    void Add(const Candidate& c) {
        x1.push_back(c.x1), y1.push_back(c.y1), x2.push_back(c.x2),
            y2.push_back(c.y2), area.push_back((c.x2 - c.x1) * (c.y2 - c.y1));
    }
};

// Whether any of the kept boxes [begin, end) overlaps c by more than the
// threshold: Overlap's arithmetic, one box per lane.
TERVIX_SELECTS_DO_NOT_TRAP
int OverlapsAny(const KeptColumns& k, size_t begin, size_t end, const Candidate& c,
                float c_area, float threshold) {
    const float* x1 = k.x1.data();
    const float* y1 = k.y1.data();
    const float* x2 = k.x2.data();
    const float* y2 = k.y2.data();
    const float* area = k.area.data();
    int hit = 0;
    for (size_t j = begin; j < end; ++j) {
        // No std::min here: a call across the attribute stays a call.
        const float iw = (x2[j] < c.x2 ? x2[j] : c.x2) - (x1[j] > c.x1 ? x1[j] : c.x1);
        const float ih = (y2[j] < c.y2 ? y2[j] : c.y2) - (y1[j] > c.y1 ? y1[j] : c.y1);
        const bool apart = (iw <= 0.0f) | (ih <= 0.0f);
        const float inter = apart ? 0.0f : iw * ih;
        const float uni = area[j] + c_area - inter;
        const float overlap = uni > 0.0f ? inter / (uni > 0.0f ? uni : 1.0f) : 0.0f;
        hit |= static_cast<int>(overlap > threshold);
    }
    return hit;
}

// Greedy suppression over candidates of one group, best first.
void Suppress(const Candidate* group, size_t n, float nms_threshold,
              KeptColumns& columns, std::vector<Candidate>& kept) {
    constexpr size_t kChunk = 64;  // a hit ends the search at its chunk
    columns.Clear();
    for (size_t i = 0; i < n; ++i) {
        const Candidate& c = group[i];
        const float c_area = (c.x2 - c.x1) * (c.y2 - c.y1);
        const size_t count = columns.x1.size();
        bool suppressed = false;
        for (size_t j = 0; j < count && !suppressed; j += kChunk) {
            suppressed = OverlapsAny(columns, j, std::min(count, j + kChunk), c,
                                     c_area, nms_threshold) != 0;
        }
        if (suppressed) continue;
        columns.Add(c);
        kept.push_back(c);
    }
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
        // One channel: foreground and background.
        return shape[1] == 1 ? 2 : shape[1];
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

int64_t LayoutClassCount(const std::vector<int64_t>& shape,
                         DetectionLayout layout) {
    // Rows and columns of the table, the batch of one left out.
    int64_t a, b;
    if (shape.size() == 3 && shape[0] == 1) {
        a = shape[1], b = shape[2];
    } else if (shape.size() == 2) {
        a = shape[0], b = shape[1];
    } else {
        return -1;
    }
    if (a < 0 || b < 0) return -1;
    switch (layout) {
    case DetectionLayout::kBoxes: return b == 6 ? 0 : -1;
    case DetectionLayout::kYolo: return b > 5 ? b - 5 : -1;
    case DetectionLayout::kYoloTransposed: return a > 4 ? a - 4 : -1;
    }
    return -1;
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

bool DecodeDetections(const Tensor& output, const BoxFrame& frame,
                      float score_threshold, float nms_threshold,
                      std::vector<TervixBox>& boxes, std::string& reason) {
    const auto& s = output.shape;
    const int64_t k = LayoutClassCount(s, frame.layout);
    if (k < 0 || output.values.size() != ElementCount(s)) {
        reason = "the network's output (" + ShapeText(s) + ") is no " +
                 (frame.layout == DetectionLayout::kBoxes
                      ? "table of N rows x1, y1, x2, y2, score, class"
                  : frame.layout == DetectionLayout::kYolo
                      ? "table of N rows cx, cy, w, h, objectness and K class "
                        "scores (1 x N x (5 + K))"
                      : "table of 4 + K rows of N values cx, cy, w, h and K "
                        "class scores (1 x (4 + K) x N)") +
                 "; the parameters' \"" + kLayoutMember +
                 "\" chooses how it is read: \"boxes\" (the default), \"yolo\" "
                 "or \"yolo-transposed\"";
        return false;
    }
    if (std::isnan(score_threshold) || std::isnan(nms_threshold)) {
        reason = "a threshold is NaN";
        return false;
    }
    const float* v = output.values.data();
    const size_t a = static_cast<size_t>(s[s.size() - 2]);
    const size_t b = static_cast<size_t>(s[s.size() - 1]);
    std::vector<Candidate> candidates;
    switch (frame.layout) {
    case DetectionLayout::kBoxes:
        BoxCandidates(v, a, score_threshold, candidates);
        break;
    case DetectionLayout::kYolo:
        YoloCandidates(v, a, static_cast<size_t>(k), score_threshold, candidates);
        break;
    case DetectionLayout::kYoloTransposed:
        TransposedCandidates(v, b, static_cast<size_t>(k), score_threshold,
                             candidates);
        break;
    }
    if (candidates.size() > kMaxDetectionCandidates) {
        std::nth_element(candidates.begin(),
                         candidates.begin() + kMaxDetectionCandidates,
                         candidates.end(), Better);
        candidates.resize(kMaxDetectionCandidates);
    }

    std::vector<Candidate> kept;
    KeptColumns columns;
    if (frame.nms == Suppression::kAgnostic) {
        std::sort(candidates.begin(), candidates.end(), Better);
        Suppress(candidates.data(), candidates.size(), nms_threshold, columns, kept);
    } else {
        // Class by class, each best first; then all of them best first.
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& x, const Candidate& y) {
                      return x.cls < y.cls || (x.cls == y.cls && Better(x, y));
                  });
        for (size_t i = 0; i < candidates.size();) {
            size_t end = i + 1;
            while (end < candidates.size() && candidates[end].cls == candidates[i].cls) {
                ++end;
            }
            Suppress(candidates.data() + i, end - i, nms_threshold, columns, kept);
            i = end;
        }
        std::sort(kept.begin(), kept.end(), Better);
    }

    // Through the placement back to the image: x' = (x - left) * W / width.
    const Placement& p = frame.place;
    const double fx = static_cast<double>(frame.image_width) / p.width;
    const double fy = static_cast<double>(frame.image_height) / p.height;
    boxes.clear();
    boxes.reserve(kept.size());
    for (const Candidate& c : kept) {
        TervixBox box;
        box.class_index = c.cls;
        box.score = c.score;
        box.left = Round((static_cast<double>(c.x1) - p.x) * fx, frame.image_width);
        box.top = Round((static_cast<double>(c.y1) - p.y) * fy, frame.image_height);
        box.right = Round((static_cast<double>(c.x2) - p.x) * fx, frame.image_width);
        box.bottom = Round((static_cast<double>(c.y2) - p.y) * fy, frame.image_height);
        boxes.push_back(box);
    }
    return true;
}

bool DecodeBoxes(const Tensor& output, int net_width, int net_height,
                 int image_width, int image_height, float score_threshold,
                 float nms_threshold, std::vector<TervixBox>& boxes,
                 std::string& reason) {
    BoxFrame frame;
    frame.net_width = net_width;
    frame.net_height = net_height;
    frame.place = Placement{0, 0, net_width, net_height};
    frame.image_width = image_width;
    frame.image_height = image_height;
    return DecodeDetections(output, frame, score_threshold, nms_threshold,
                            boxes, reason);
}

namespace {

// A one-channel map: the foreground's probability, class 1 from 0.5.
void DecodeForeground(const float* v, size_t cells, bool want_probability,
                      MapAnswer& answer) {
    bool probabilities = true;
    for (size_t i = 0; i < cells; ++i) {
        probabilities &= (v[i] >= 0.0f) & (v[i] <= 1.0f);
    }
    answer.classes = 2;
    answer.index.resize(cells);
    if (want_probability) answer.probability.resize(cells);
    for (size_t i = 0; i < cells; ++i) {
        // A logit reaches 0.5 exactly where it reaches 0.
        const bool fore = probabilities ? v[i] >= 0.5f : v[i] >= 0.0f;
        answer.index[i] = fore ? 1 : 0;
        if (!want_probability) continue;
        const float p = probabilities
                            ? v[i]
                            : static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(v[i]))));
        answer.probability[i] = fore ? p : 1.0f - p;
    }
}

// ---- Class maps -----------------------------------------------------------
//
// The probabilities keep the order of the values (the softmax is monotonic,
// and where +inf or every value is -inf the first highest wins too): a
// cell's class is its first highest value, and its probability that of the
// winner. Cells go in tiles, so that a tile's values of every class stay in
// the cache for the second pass the probabilities need.

constexpr size_t kCellTile = 256;

// Whether a cell's values, of which low is the least, top the highest and
// sum the total, are a distribution already.
inline bool IsDistribution(float low, float top, float sum) {
    return low >= 0.0f && top <= 1.0f &&
           std::fabs(static_cast<double>(sum) - 1.0) <= kProbabilitySumTolerance;
}

// Cells [begin, end) of K maps of `plane` cells: their classes into index
// and, for kProbability, their probabilities into probability. Returns
// nonzero when a value is NaN (the answers are then unfinished).
template <bool kProbability>
inline int DecodeCells(const float* v, size_t plane, int64_t k, size_t begin,
                       size_t end, int32_t* index, float* probability) {
    float top[kCellTile], low[kCellTile], sum[kCellTile], total[kCellTile];
    int nan = 0;
    for (size_t start = begin; start < end; start += kCellTile) {
        const size_t n = std::min(kCellTile, end - start);
        // The next tile's values are asked for now: one stream per class
        // is more than the CPU's own prefetching follows.
        if (start + kCellTile < end) {
            for (int64_t c = 0; c < k; ++c) {
                const char* next = reinterpret_cast<const char*>(
                    v + static_cast<size_t>(c) * plane + start + kCellTile);
                for (size_t b = 0; b < kCellTile * sizeof(float); b += 64) {
                    __builtin_prefetch(next + b);
                }
            }
        }
        int32_t* best = index + start;
        const float* first = v + start;
        for (size_t i = 0; i < n; ++i) {
            top[i] = low[i] = sum[i] = first[i];
            best[i] = 0;
            nan |= static_cast<int>(first[i] != first[i]);
        }
        for (int64_t c = 1; c < k; ++c) {
            const float* m = v + static_cast<size_t>(c) * plane + start;
            const auto cls = static_cast<int32_t>(c);
            for (size_t i = 0; i < n; ++i) {
                // As masks, so that the loop vectorises.
                const float x = m[i], t = top[i];
                const int32_t higher = -static_cast<int32_t>(x > t);
                top[i] = x > t ? x : t;
                best[i] = (cls & higher) | (best[i] & ~higher);
                if (kProbability) {
                    low[i] = x < low[i] ? x : low[i];
                    sum[i] += x;
                }
                nan |= static_cast<int>(x != x);
            }
        }
        if (!kProbability || nan != 0) continue;
        // A cell whose values are a distribution already gives the winner's
        // own; any other 1 / sum(exp(v - top)), which its values need a
        // second pass for.
        int given = 1;
        for (size_t i = 0; i < n; ++i) {
            given &= static_cast<int>(IsDistribution(low[i], top[i], sum[i]));
        }
        if (given == 0) {
            for (size_t i = 0; i < n; ++i) total[i] = 0.0f;
            for (int64_t c = 0; c < k; ++c) {
                const float* m = v + static_cast<size_t>(c) * plane + start;
                for (size_t i = 0; i < n; ++i) total[i] += ExpNonPositive(m[i] - top[i]);
            }
        }
        float* prob = probability + start;
        for (size_t i = 0; i < n; ++i) {
            if (IsDistribution(low[i], top[i], sum[i])) {
                prob[i] = top[i];
            } else if (std::isinf(top[i])) {
                size_t ties = 0;
                for (int64_t c = 0; c < k; ++c) {
                    ties += v[static_cast<size_t>(c) * plane + start + i] == top[i];
                }
                prob[i] = static_cast<float>(1.0 / static_cast<double>(ties));
            } else {
                prob[i] = 1.0f / total[i];
            }
        }
    }
    return nan;
}

using CellsKernel = int (*)(const float*, size_t, int64_t, size_t, size_t,
                            int32_t*, float*);

// The same loops compiled for the baseline and again for wider vector
// units; each call takes the widest the CPU runs.
template <bool kProbability>
int CellsBaseline(const float* v, size_t plane, int64_t k, size_t begin,
                  size_t end, int32_t* index, float* probability) {
    return DecodeCells<kProbability>(v, plane, k, begin, end, index, probability);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TERVIX_WIDE_KERNELS 1

template <bool kProbability>
__attribute__((target("avx2,fma"), flatten)) int CellsAvx2(
    const float* v, size_t plane, int64_t k, size_t begin, size_t end,
    int32_t* index, float* probability) {
    return DecodeCells<kProbability>(v, plane, k, begin, end, index, probability);
}

template <bool kProbability>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"), flatten)) int
CellsAvx512(const float* v, size_t plane, int64_t k, size_t begin, size_t end,
            int32_t* index, float* probability) {
    return DecodeCells<kProbability>(v, plane, k, begin, end, index, probability);
}
#endif

CellsKernel Cells(MapKernel kernel, bool want_probability) {
    if (kernel == MapKernel::kWidest) {
        static const MapKernel widest = CpuRuns(MapKernel::kAvx512) ? MapKernel::kAvx512
                                        : CpuRuns(MapKernel::kAvx2) ? MapKernel::kAvx2
                                                                    : MapKernel::kBaseline;
        kernel = widest;
    }
    switch (kernel) {
#ifdef TERVIX_WIDE_KERNELS
    case MapKernel::kAvx512:
        return want_probability ? CellsAvx512<true> : CellsAvx512<false>;
    case MapKernel::kAvx2:
        return want_probability ? CellsAvx2<true> : CellsAvx2<false>;
#endif
    default:
        return want_probability ? CellsBaseline<true> : CellsBaseline<false>;
    }
}

}  // namespace

bool CpuRuns(MapKernel kernel) {
    switch (kernel) {
    case MapKernel::kWidest:
    case MapKernel::kBaseline: return true;
#ifdef TERVIX_WIDE_KERNELS
    case MapKernel::kAvx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case MapKernel::kAvx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#endif
    default: return false;
    }
}

bool DecodeClassMaps(const Tensor& maps, bool want_probability,
                     MapAnswer& answer, std::string& reason, int threads,
                     MapKernel kernel) {
    int64_t k, h, w;
    if (!MapSize(maps, k, h, w)) {
        reason = "the network's output (" + ShapeText(maps.shape) +
                 ") is no set of class maps 1 x K x h x w";
        return false;
    }
    const size_t plane = static_cast<size_t>(h * w);
    const float* v = maps.values.data();
    answer.width = w;
    answer.height = h;
    // Kept at its size where it is wanted again: every cell is written.
    if (!want_probability) answer.probability.clear();
    if (k == 1) {
        if (HoldsNaN(maps.values)) {
            reason = "the network's class maps hold NaN";
            return false;
        }
        DecodeForeground(v, plane, want_probability, answer);
        return true;
    }

    answer.classes = static_cast<int>(k);
    answer.index.resize(plane);
    if (want_probability) answer.probability.resize(plane);
    const CellsKernel cells = Cells(kernel, want_probability);
    int32_t* index = answer.index.data();
    float* probability = want_probability ? answer.probability.data() : nullptr;
    std::atomic<int> nan{0};
    ForParts(plane, threads, kCellTile, [&](size_t begin, size_t end) {
        if (cells(v, plane, k, begin, end, index, probability) != 0) nan = 1;
    });
    if (nan != 0) {
        reason = "the network's class maps hold NaN";
        return false;
    }
    return true;
}

bool DecodeArgmaxPair(const Tensor& argmax, const Tensor& softmax,
                      bool want_probability, MapAnswer& answer,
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
    answer.classes = static_cast<int>(k);
    answer.width = w;
    answer.height = h;
    answer.index.resize(plane);
    answer.probability.resize(want_probability ? plane : 0);
    for (size_t p = 0; p < plane; ++p) {
        // Rounded first: 2.6 of 3 classes is class 3, past the maps.
        const float a = std::round(argmax.values[p]);
        if (!(a >= 0) || a >= static_cast<float>(k)) {
            reason = "argmax0_out holds a class index out of range";
            return false;
        }
        const auto c = static_cast<int32_t>(a);
        answer.index[p] = c;
        if (want_probability) answer.probability[p] = softmax.values[c * plane + p];
    }
    return true;
}

void CellsOfAxis(int image_size, int place_offset, int place_size,
                 int net_size, int64_t map_size, std::vector<int32_t>& cells) {
    // Pixel x's centre lies at place_offset + (x + 0.5) * place_size /
    // image_size in the input, and the map's cells cover the input evenly.
    cells.resize(static_cast<size_t>(std::max(image_size, 0)));
    using Wide = __int128;
    const Wide below = static_cast<Wide>(2) * image_size * net_size;
    for (int x = 0; x < image_size; ++x) {
        const Wide at = (static_cast<Wide>(2) * place_offset * image_size +
                         static_cast<Wide>(2 * static_cast<int64_t>(x) + 1) * place_size) *
                        map_size / below;
        cells[static_cast<size_t>(x)] =
            static_cast<int32_t>(std::clamp<Wide>(at, 0, map_size - 1));
    }
}

void WriteMask(const MapAnswer& answer, const std::vector<int32_t>& xs,
               const std::vector<int32_t>& ys, uint8_t* mask,
               float* probability, int threads) {
    const size_t width = xs.size();
    // An image of the map's width reads cell x at pixel x (the usual case:
    // a segmenter's maps at its input size, the image at that size too):
    // its rows are copied straight, which vectorises, rather than gathered.
    bool straight = width == static_cast<size_t>(answer.width);
    for (size_t x = 0; straight && x < width; ++x) straight = xs[x] == static_cast<int32_t>(x);
    // Rows in parts of some 64 Ki pixels at least: a thread costs more
    // than a few rows.
    const size_t grain = std::max<size_t>(1, (size_t{1} << 16) / std::max<size_t>(width, 1));
    ForParts(ys.size(), threads, grain, [&](size_t first, size_t last) {
        for (size_t y = first; y < last; ++y) {
            const size_t row = static_cast<size_t>(ys[y]) * static_cast<size_t>(answer.width);
            const size_t dst = y * width;
            if (mask != nullptr) {
                const int32_t* index = answer.index.data() + row;
                if (straight) {
                    for (size_t x = 0; x < width; ++x) {
                        mask[dst + x] = static_cast<uint8_t>(index[x]);
                    }
                } else {
                    for (size_t x = 0; x < width; ++x) {
                        mask[dst + x] = static_cast<uint8_t>(index[xs[x]]);
                    }
                }
            }
            if (probability != nullptr) {
                const float* p = answer.probability.data() + row;
                if (straight) {
                    std::memcpy(probability + dst, p, width * sizeof(float));
                } else {
                    for (size_t x = 0; x < width; ++x) probability[dst + x] = p[xs[x]];
                }
            }
        }
    });
}

void CountPixels(const MapAnswer& answer, const std::vector<int32_t>& xs,
                 const std::vector<int32_t>& ys, int32_t* counts) {
    // How many pixels read each column and row of cells: a cell's class
    // wins their product.
    std::vector<int64_t> across(static_cast<size_t>(answer.width), 0);
    std::vector<int64_t> down(static_cast<size_t>(answer.height), 0);
    for (int32_t x : xs) ++across[static_cast<size_t>(x)];
    for (int32_t y : ys) ++down[static_cast<size_t>(y)];
    std::vector<int64_t> tally(static_cast<size_t>(answer.classes), 0);
    for (size_t y = 0; y < down.size(); ++y) {
        if (down[y] == 0) continue;
        const int32_t* index = answer.index.data() + y * across.size();
        for (size_t x = 0; x < across.size(); ++x) {
            tally[static_cast<size_t>(index[x])] += across[x] * down[y];
        }
    }
    for (size_t c = 0; c < tally.size(); ++c) {
        counts[c] = static_cast<int32_t>(std::min<int64_t>(tally[c], INT32_MAX));
    }
}

}  // namespace tervix::backend
