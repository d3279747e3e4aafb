// From the caller's 8-bit image to the network's NCHW float tensor.
#ifndef TERVIX_BACKEND_PREPROCESS_H
#define TERVIX_BACKEND_PREPROCESS_H

#include <string>

#include "engine.h"
#include "output_rules.h"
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
    // Stretched over the whole input, or letterboxed: scaled by one factor
    // to fit, centred, the rest `pad` (an 8-bit value, on every channel).
    ResizeMode resize = ResizeMode::kStretch;
    float pad = kDefaultPadValue;
};

// Where an image lies in the network's input, in its pixels.
struct Placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The whole input when stretched. Letterboxed, the side that fits takes
// the input's whole side and the other the image's aspect, rounded to the
// nearest pixel (halves up, at least 1); the rest splits evenly, the odd
// pixel after the image: x = (input width - width) / 2 rounded down.
Placement PlaceImage(int image_width, int image_height, const InputForm& form);

// Weights of the gray value made from R, G and B (ITU-R BT.601).
constexpr float kGrayFromRed = 0.299f;
constexpr float kGrayFromGreen = 0.587f;
constexpr float kGrayFromBlue = 0.114f;

// Empty when the image is a valid record that the network can take, else
// the reason it cannot.
std::string CheckImage(const TervixImage* image, const InputForm& form);

// The image resized (bilinear, pixel centres aligned) to its placement in
// the input (PlaceImage; the rest padded), converted to the network's channels and normalised as
// (x - mean[c]) / scale[c]; shape 1 x C x H x W. The image must have
// passed CheckImage.
void MakeInputTensor(const TervixImage& image, const InputForm& form,
                     Tensor& blob);

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_PREPROCESS_H
