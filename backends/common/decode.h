// From the network's output tensors to the records of the data contract.
#ifndef TERVIX_BACKEND_DECODE_H
#define TERVIX_BACKEND_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"
#include "output_rules.h"
#include "preprocess.h"
#include "tervix_vision.h"

namespace tervix::backend {

// How close to 1 the sum of a score vector must be to count as a
// probability distribution already.
constexpr double kProbabilitySumTolerance = 1e-3;

// At most this many of the best candidates that pass the score threshold
// go into suppression; the rest are dropped before it.
constexpr size_t kMaxDetectionCandidates = 30000;

// Turns n scores into probabilities in place: kept as they are when every
// value is in [0, 1] and their sum is within the tolerance of 1, else
// replaced by their softmax. `stride` is the distance between the values.
void ToProbabilities(float* scores, size_t n, size_t stride = 1);

// The number of classes an output names by its shape: the second
// dimension of a 1 x K x h x w map (2 for a one-channel map, a foreground
// map), the element count of a class vector (1 x K, K, 1 x K x 1 x 1),
// and 0 for a detection output (1 x N x 6).
int64_t ClassCountOfShape(const std::vector<int64_t>& shape);

// True for the shape of a detection output: N x 6 or 1 x N x 6.
bool IsBoxTable(const std::vector<int64_t>& shape);

// The class count K that an output of the layout gives by its shape:
// 1 x N x (5 + K) for yolo, 1 x (4 + K) x N for yolo-transposed (the batch
// dimension may be left out), 0 for boxes (N x 6); -1 when the shape does
// not fit the layout.
int64_t LayoutClassCount(const std::vector<int64_t>& shape,
                         DetectionLayout layout);

// The class scores of a classifier's output; false with a reason when the
// output is no class vector.
bool ClassScores(const Tensor& output, std::vector<float>& scores,
                 std::string& reason);

// What a detection needs besides the output: its layout and suppression,
// the network's input size, where the image lies in it and the image's size.
struct BoxFrame {
    DetectionLayout layout = DetectionLayout::kBoxes;
    Suppression nms = Suppression::kPerClass;
    int net_width = 0;
    int net_height = 0;
    Placement place;
    int image_width = 0;
    int image_height = 0;
};

// Boxes from a detection output in the pixels of the network's input: the
// candidates whose score reaches score_threshold (at most
// kMaxDetectionCandidates of the best), after non-maximum suppression (a
// box goes when its overlap, intersection over union, with a better kept
// box of its class, or of any class when agnostic, exceeds nms_threshold),
// mapped to the image's pixels, best score first. False with a reason when
// the output does not fit the layout.
bool DecodeDetections(const Tensor& output, const BoxFrame& frame,
                      float score_threshold, float nms_threshold,
                      std::vector<TervixBox>& boxes, std::string& reason);

// DecodeDetections for an N x 6 table and a stretched image.
bool DecodeBoxes(const Tensor& output, int net_width, int net_height,
                 int image_width, int image_height, float score_threshold,
                 float nms_threshold, std::vector<TervixBox>& boxes,
                 std::string& reason);

// A segmentation's answer at the resolution of the map: the class of every
// cell and, when asked for, its winning probability, row by row.
struct MapAnswer {
    int classes = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::vector<int32_t> index;
    std::vector<float> probability;
};

// The compiled forms of the class-map decoding: the same loops for the
// baseline CPU and for wider vector units. kWidest is the widest the CPU
// runs; the others are there for tests, which hold each to one answer.
enum class MapKernel { kWidest, kBaseline, kAvx2, kAvx512 };
bool CpuRuns(MapKernel kernel);

// From K class maps (1 x K x h x w): each cell's best class by the rule of
// ToProbabilities (the first on a tie) and, with want_probability, its
// probability, on up to `threads` threads. One map (1 x 1 x h x w) is a
// foreground map: probabilities when every value lies within [0, 1], else
// logits through the sigmoid; class 1 where the probability reaches 0.5,
// the probability that of the winning class (p or 1 - p), and 2 classes.
bool DecodeClassMaps(const Tensor& maps, bool want_probability,
                     MapAnswer& answer, std::string& reason, int threads = 1,
                     MapKernel kernel = MapKernel::kWidest);

// From the argmax0_out / softmax0_out pair (1 x 1 x h x w indices, 1 x K x
// h x w probabilities): the indices as the network gave them and the
// probability of that class.
bool DecodeArgmaxPair(const Tensor& argmax, const Tensor& softmax,
                      bool want_probability, MapAnswer& answer,
                      std::string& reason);

// For each of `image_size` image pixels along one axis, the map cell it
// reads: the cell under its centre once the image is placed at
// [place_offset, place_offset + place_size) of a network side of
// net_size pixels that the map's map_size cells cover.
void CellsOfAxis(int image_size, int place_offset, int place_size,
                 int net_size, int64_t map_size, std::vector<int32_t>& cells);

// The answer at the image's size (xs and ys from CellsOfAxis): the class
// of every pixel into mask (when not null; at most 256 classes) and its
// probability into probability (when not null), row by row, on up to
// `threads` threads.
void WriteMask(const MapAnswer& answer, const std::vector<int32_t>& xs,
               const std::vector<int32_t>& ys, uint8_t* mask,
               float* probability, int threads = 1);

// How many image pixels each class wins: answer.classes counts.
void CountPixels(const MapAnswer& answer, const std::vector<int32_t>& xs,
                 const std::vector<int32_t>& ys, int32_t* counts);

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_DECODE_H
