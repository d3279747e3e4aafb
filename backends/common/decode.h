// From the network's output tensors to the records of the data contract.
#ifndef TERVIX_BACKEND_DECODE_H
#define TERVIX_BACKEND_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"
#include "tervix_vision.h"

namespace tervix::backend {

// How close to 1 the sum of a score vector must be to count as a
// probability distribution already.
constexpr double kProbabilitySumTolerance = 1e-3;

// Turns n scores into probabilities in place: kept as they are when every
// value is in [0, 1] and their sum is within the tolerance of 1, else
// replaced by their softmax. `stride` is the distance between the values.
void ToProbabilities(float* scores, size_t n, size_t stride = 1);

// The number of classes an output names by its shape: the second
// dimension of a 1 x K x h x w map, the element count of a class vector
// (1 x K, K, 1 x K x 1 x 1), and 0 for a detection output (1 x N x 6).
int64_t ClassCountOfShape(const std::vector<int64_t>& shape);

// The class scores of a classifier's output; false with a reason when the
// output is no class vector.
bool ClassScores(const Tensor& output, std::vector<float>& scores,
                 std::string& reason);

// Boxes from an output of N rows x1, y1, x2, y2, score, class given in the
// pixels of the network's input (net_width x net_height): those whose
// score reaches score_threshold, after non-maximum suppression per class
// (a box goes when its overlap, intersection over union, with a better box
// of its class exceeds nms_threshold), scaled to the image's pixels,
// best score first. False with a reason when the output is no N x 6 table.
bool DecodeBoxes(const Tensor& output, int net_width, int net_height,
                 int image_width, int image_height, float score_threshold,
                 float nms_threshold, std::vector<TervixBox>& boxes,
                 std::string& reason);

// A segmentation's answer at the size of the image handed in: the class
// index of every pixel and its winning probability, row by row.
struct Segmentation {
    int classes = 0;
    std::vector<int32_t> index;
    std::vector<float> probability;
};

// From K class maps (1 x K x h x w), each pixel's probabilities by the rule
// of ToProbabilities, the best class (the first on a tie), taken to the
// image size by nearest neighbour.
bool DecodeClassMaps(const Tensor& maps, int image_width, int image_height,
                     Segmentation& result, std::string& reason);

// From the argmax0_out / softmax0_out pair (1 x 1 x h x w indices, 1 x K x
// h x w probabilities): the indices as the network gave them and the
// probability of that class, taken to the image size.
bool DecodeArgmaxPair(const Tensor& argmax, const Tensor& softmax,
                      int image_width, int image_height, Segmentation& result,
                      std::string& reason);

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_DECODE_H
