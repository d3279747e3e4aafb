#include "preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tervix::backend {
namespace {

// One axis of a bilinear resize: for each output position, the two source
// positions and the weight of the second.
struct Taps {
    std::vector<int> first;
    std::vector<int> second;
    std::vector<float> weight;
};

Taps MakeTaps(int source, int target) {
    Taps taps;
    taps.first.resize(target);
    taps.second.resize(target);
    taps.weight.resize(target);
    const double ratio = static_cast<double>(source) / target;
    for (int i = 0; i < target; ++i) {
        double at = (i + 0.5) * ratio - 0.5;
        at = std::clamp(at, 0.0, static_cast<double>(source - 1));
        const int lo = static_cast<int>(std::floor(at));
        taps.first[i] = lo;
        taps.second[i] = std::min(lo + 1, source - 1);
        taps.weight[i] = static_cast<float>(at - lo);
    }
    return taps;
}

// Where each network channel's value comes from in an image pixel, or how
// it is made from several.
enum class Mix { kCopy, kGray };

}  // namespace

std::string CheckImage(const TervixImage* image, const InputForm& form) {
    if (image == nullptr) return "no image given";
    if (image->pixels == nullptr) return "the image has no pixels";
    if (image->channels != 1 && image->channels != 3 && image->channels != 4) {
        return "the image has " + std::to_string(image->channels) +
               " channels; 1, 3 or 4 are taken";
    }
    if (image->width <= 0 || image->height <= 0) {
        return "the image is " + std::to_string(image->width) + "x" +
               std::to_string(image->height) + " pixels";
    }
    if (static_cast<int64_t>(image->stride) <
        static_cast<int64_t>(image->width) * image->channels) {
        return "the image's stride is shorter than one row";
    }
    if (image->pixel_order != TERVIX_PIXELS_AS_STORED &&
        image->pixel_order != TERVIX_PIXELS_BGR) {
        return "the image's pixel order " + std::to_string(image->pixel_order) +
               " is neither 0 (as stored) nor 1 (BGR)";
    }
    if (image->pixel_order == TERVIX_PIXELS_BGR && image->channels == 1) {
        return "a gray image has no BGR order";
    }
    const int c = image->channels;
    // Gray and colour images go into gray and RGB networks (gray is
    // repeated, alpha dropped); an RGBA network takes RGBA images only.
    const bool fits = form.channels == 1 || form.channels == 3 ||
                      (form.channels == 4 && c == 4);
    if (!fits) {
        return "the network takes " + std::to_string(form.channels) +
               " channels; an image of " + std::to_string(c) +
               " cannot be converted";
    }
    return std::string();
}

void MakeInputTensor(const TervixImage& image, const InputForm& form,
                     Tensor& blob) {
    const int w = form.width;
    const int h = form.height;
    const int nc = form.channels;
    const int ic = image.channels;
    blob.shape = {1, nc, h, w};
    blob.values.resize(static_cast<size_t>(nc) * h * w);

    // Source channel of each RGB(A) component: BGR images swap 0 and 2.
    const bool bgr = image.pixel_order == TERVIX_PIXELS_BGR;
    int source[4] = {0, 1, 2, 3};
    if (ic >= 3 && bgr) std::swap(source[0], source[2]);
    if (ic == 1) source[1] = source[2] = 0;  // gray fills every component
    const Mix mix = (nc == 1 && ic >= 3) ? Mix::kGray : Mix::kCopy;

    const Taps xs = MakeTaps(image.width, w);
    const Taps ys = MakeTaps(image.height, h);
    const size_t plane = static_cast<size_t>(w) * h;

    for (int y = 0; y < h; ++y) {
        const uint8_t* row0 =
            image.pixels + static_cast<size_t>(ys.first[y]) * image.stride;
        const uint8_t* row1 =
            image.pixels + static_cast<size_t>(ys.second[y]) * image.stride;
        const float fy = ys.weight[y];
        for (int x = 0; x < w; ++x) {
            const size_t a = static_cast<size_t>(xs.first[x]) * ic;
            const size_t b = static_cast<size_t>(xs.second[x]) * ic;
            const float fx = xs.weight[x];
            // The bilinear value of image channel k.
            auto sample = [&](int k) {
                const float top = row0[a + k] + (row0[b + k] - row0[a + k]) * fx;
                const float bottom =
                    row1[a + k] + (row1[b + k] - row1[a + k]) * fx;
                return top + (bottom - top) * fy;
            };
            float value[4];
            if (mix == Mix::kGray) {
                value[0] = kGrayFromRed * sample(source[0]) +
                           kGrayFromGreen * sample(source[1]) +
                           kGrayFromBlue * sample(source[2]);
            } else {
                for (int c = 0; c < nc; ++c) value[c] = sample(source[c]);
            }
            const size_t at = static_cast<size_t>(y) * w + x;
            for (int c = 0; c < nc; ++c) {
                blob.values[c * plane + at] = 
                    (value[c] - form.mean[c]) / form.scale[c];
            }
        }
    }
}

}  // namespace tervix::backend
