// From the caller's 8-bit image to the network's NCHW float tensor.
#ifndef TERVIX_BACKEND_PREPROCESS_H
#define TERVIX_BACKEND_PREPROCESS_H

#include <string>

#include "engine.h"
#include "tervix_vision.h"

namespace tervix::backend {

// What the network takes: its input size, its channel count (1 gray, 3 RGB,
// 4 RGBA) and the normalisation of each of its channels.
struct InputForm {
    int width = 0;
    int height = 0;
    int channels = 0;
    float mean[4] = {0, 0, 0, 0};
    float scale[4] = {1, 1, 1, 1};
};

// Weights of the gray value made from R, G and B (ITU-R BT.601).
constexpr float kGrayFromRed = 0.299f;
constexpr float kGrayFromGreen = 0.587f;
constexpr float kGrayFromBlue = 0.114f;

// Empty when the image is a valid record that the network can take, else
// the reason it cannot.
std::string CheckImage(const TervixImage* image, const InputForm& form);

// The image resized (bilinear, pixel centres aligned) to the input size,
// converted to the network's channels and normalised as
// (x - mean[c]) / scale[c]; shape 1 x C x H x W. The image must have
// passed CheckImage.
void MakeInputTensor(const TervixImage& image, const InputForm& form,
                     Tensor& blob);

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_PREPROCESS_H
