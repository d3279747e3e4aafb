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

// An image already at the input size: each pixel converted and
// normalised, IC channels in the image.
template <int IC>
void ConvertSameSize(const TervixImage& image, const InputForm& form,
                     const Placement& place, const int* source, Mix mix,
                     const float* inverse, Tensor& blob) {
    const int w = place.width;
    const int nc = form.channels;
    const size_t plane = static_cast<size_t>(form.width) * form.height;
    // An 8-bit value has 256 normalised forms per channel: looked up, they
    // cost about half of computing each (50 against 94 us at 224 x 224 x 3).
    float table[4][256];
    if (mix == Mix::kCopy) {
        for (int c = 0; c < nc; ++c) {
            for (int v = 0; v < 256; ++v) {
                table[c][v] = (static_cast<float>(v) - form.mean[c]) * inverse[c];
            }
        }
    }
    for (int y = 0; y < place.height; ++y) {
        const uint8_t* r = image.pixels + static_cast<size_t>(y) * image.stride;
        float* out = blob.values.data() +
                     static_cast<size_t>(place.y + y) * form.width + place.x;
        if (mix == Mix::kGray) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* px = r + static_cast<size_t>(x) * IC;
                const float gray = kGrayFromRed * px[source[0]] +
                                   kGrayFromGreen * px[source[1]] +
                                   kGrayFromBlue * px[source[2]];
                out[x] = (gray - form.mean[0]) * inverse[0];
            }
            continue;
        }
        if (nc == 3 && IC >= 3) {  // the common case: one pass over the row
            const int s0 = source[0], s1 = source[1], s2 = source[2];
            float* o0 = out;
            float* o1 = out + plane;
            float* o2 = out + 2 * plane;
            const float m0 = form.mean[0], m1 = form.mean[1], m2 = form.mean[2];
            const float i0 = inverse[0], i1 = inverse[1], i2 = inverse[2];
            for (int x = 0; x < w; ++x) {
                const uint8_t* px = r + static_cast<size_t>(x) * IC;
                o0[x] = (static_cast<float>(px[s0]) - m0) * i0;
                o1[x] = (static_cast<float>(px[s1]) - m1) * i1;
                o2[x] = (static_cast<float>(px[s2]) - m2) * i2;
            }
            continue;
        }
        for (int c = 0; c < nc; ++c) {
            const uint8_t* channel = r + source[c];
            float* o = out + c * plane;
            const float* normalised = table[c];
            for (int x = 0; x < w; ++x) {
                o[x] = normalised[channel[static_cast<size_t>(x) * IC]];
            }
        }
    }
}

}  // namespace

Placement PlaceImage(int image_width, int image_height, const InputForm& form) {
    Placement place{0, 0, form.width, form.height};
    if (form.resize != ResizeMode::kLetterbox) return place;
    const int64_t iw = image_width, ih = image_height;
    const int64_t nw = form.width, nh = form.height;
    if (iw * nh >= ih * nw) {
        // As wide as the input, or wider: the width fills it.
        place.height = static_cast<int>(
            std::clamp<int64_t>((2 * ih * nw + iw) / (2 * iw), 1, nh));
    } else {
        place.width = static_cast<int>(
            std::clamp<int64_t>((2 * iw * nh + ih) / (2 * ih), 1, nw));
    }
    place.x = (form.width - place.width) / 2;
    place.y = (form.height - place.height) / 2;
    return place;
}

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
    float inverse[4];
    for (int c = 0; c < nc; ++c) inverse[c] = 1.0f / form.scale[c];
    const size_t plane = static_cast<size_t>(w) * h;
    const Placement place = PlaceImage(image.width, image.height, form);
    if (place.width != w || place.height != h) {
        // The pad is a pixel value: normalised as the image's are.
        for (int c = 0; c < nc; ++c) {
            std::fill(blob.values.begin() + static_cast<ptrdiff_t>(c * plane),
                      blob.values.begin() + static_cast<ptrdiff_t>((c + 1) * plane),
                      (form.pad - form.mean[c]) * inverse[c]);
        }
    }

    if (image.width == place.width && image.height == place.height) {
        // Nothing to resize: the bilinear taps would all be whole pixels.
        switch (ic) {
        case 1: ConvertSameSize<1>(image, form, place, source, mix, inverse, blob); break;
        case 3: ConvertSameSize<3>(image, form, place, source, mix, inverse, blob); break;
        default: ConvertSameSize<4>(image, form, place, source, mix, inverse, blob); break;
        }
        return;
    }
    const int pw = place.width;

    // Separable: each source row that is needed is resized across once, in
    // the network's channels (both steps are linear, so their order does
    // not change the value), then every output row blends two such rows.
    const Taps xs = MakeTaps(image.width, pw);
    const Taps ys = MakeTaps(image.height, place.height);
    std::vector<size_t> at_a(pw), at_b(pw);
    for (int x = 0; x < pw; ++x) {
        at_a[x] = static_cast<size_t>(xs.first[x]) * ic;
        at_b[x] = static_cast<size_t>(xs.second[x]) * ic;
    }
    const float* fx = xs.weight.data();
    const size_t row_size = static_cast<size_t>(nc) * pw;
    std::vector<float> rows(2 * row_size);
    float* across[2] = {rows.data(), rows.data() + row_size};
    int held[2] = {-1, -1};  // the source row each buffer holds

    auto resize_across = [&](int source_row, float* out) {
        const uint8_t* r =
            image.pixels + static_cast<size_t>(source_row) * image.stride;
        if (mix == Mix::kGray) {
            const uint8_t* red = r + source[0];
            const uint8_t* green = r + source[1];
            const uint8_t* blue = r + source[2];
            for (int x = 0; x < pw; ++x) {
                const float p = kGrayFromRed * red[at_a[x]] +
                                kGrayFromGreen * green[at_a[x]] +
                                kGrayFromBlue * blue[at_a[x]];
                const float q = kGrayFromRed * red[at_b[x]] +
                                kGrayFromGreen * green[at_b[x]] +
                                kGrayFromBlue * blue[at_b[x]];
                out[x] = p + (q - p) * fx[x];
            }
            return;
        }
        if (nc == 3) {  // the common case: one pass, every load first
            const int s0 = source[0], s1 = source[1], s2 = source[2];
            float* o1 = out + pw;
            float* o2 = out + 2 * static_cast<size_t>(pw);
            for (int x = 0; x < pw; ++x) {
                const uint8_t* pa = r + at_a[x];
                const uint8_t* pb = r + at_b[x];
                const float f = fx[x];
                const float a0 = pa[s0], a1 = pa[s1], a2 = pa[s2];
                const float b0 = pb[s0], b1 = pb[s1], b2 = pb[s2];
                out[x] = a0 + (b0 - a0) * f;
                o1[x] = a1 + (b1 - a1) * f;
                o2[x] = a2 + (b2 - a2) * f;
            }
            return;
        }
        for (int x = 0; x < pw; ++x) {
            const uint8_t* pa = r + at_a[x];
            const uint8_t* pb = r + at_b[x];
            for (int c = 0; c < nc; ++c) {
                const float p = pa[source[c]];
                const float q = pb[source[c]];
                out[static_cast<size_t>(c) * pw + x] = p + (q - p) * fx[x];
            }
        }
    };
    auto row_of = [&](int source_row) -> const float* {
        for (int i = 0; i < 2; ++i) {
            if (held[i] == source_row) return across[i];
        }
        // Replace the buffer the next output row needs least: rows only
        // move down the image.
        const int i = held[0] < held[1] ? 0 : 1;
        resize_across(source_row, across[i]);
        held[i] = source_row;
        return across[i];
    };

    for (int y = 0; y < place.height; ++y) {
        const float* top = row_of(ys.first[y]);
        const float* bottom = row_of(ys.second[y]);
        const float fy = ys.weight[y];
        for (int c = 0; c < nc; ++c) {
            const float* t = top + static_cast<size_t>(c) * pw;
            const float* b = bottom + static_cast<size_t>(c) * pw;
            float* out = blob.values.data() + c * plane +
                         static_cast<size_t>(place.y + y) * w + place.x;
            const float mean = form.mean[c];
            const float inv = inverse[c];
            for (int x = 0; x < pw; ++x) {
                out[x] = (t[x] + (b[x] - t[x]) * fy - mean) * inv;
            }
        }
    }
}

}  // namespace tervix::backend
