// What run --draw writes: the image with the answer drawn on it, as RGB.
// Boxes: an outline in the class's colour with a tag of label and score
// above it. Segmentation: each pixel halfway between the image and its
// class's colour, with a legend of the classes present in a strip below
// the image. Classification: a tag with the top class and its probability
// in the top left corner. Text is the 5 x 7 font of run_font.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run_image.h"

namespace tervix::tool {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;

// Whether the glyph of c has ink at (column, row); false for characters
// outside printable ASCII.
bool GlyphInk(char c, int column, int row);

struct Colour {
    uint8_t r, g, b;
    bool operator==(const Colour& o) const {
        return r == o.r && g == o.g && b == o.b;
    }
};

// The colour of a class: hues a golden angle apart, so that neighbouring
// indices differ. A class of -1 (none) is grey.
Colour ClassColour(int class_index);

// The size of text and lines: 1 up to 400 pixels on the image's shorter
// side, one more for every 400 beyond.
int DrawScale(int width, int height);

// A label as it is drawn: as it is when it is printable ASCII, else the
// class's index.
std::string DrawnLabel(const std::string& label, int class_index);

struct DrawnBox {
    int class_index;
    float score;
    int left, top, right, bottom;  // right and bottom exclusive
    std::string label;
};

struct LegendEntry {
    int class_index;
    std::string label;
    double share;  // of the image's pixels, 0 to 1
};

// The picture as RGB: gray repeated, alpha dropped.
Picture ToRgb(const Picture& image);

// Boxes are drawn worst score first, so the best lies on top.
Picture DrawDetections(const Picture& image, const std::vector<DrawnBox>& boxes);
Picture DrawClassification(const Picture& image, const std::string& label,
                           int class_index, float probability);
// mask holds width x height class indices of the image.
Picture DrawSegmentation(const Picture& image, const std::vector<uint8_t>& mask,
                         const std::vector<LegendEntry>& present);

}  // namespace tervix::tool
