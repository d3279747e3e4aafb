/*
 * Turns an image and its finished answer into a new RGB picture, leaving the input as it was. The
 * three drawing functions convert with ToRgb, take a scale from the image's shorter side and paint
 * through a Canvas, which cuts everything to the picture, so callers may pass coordinates outside
 * it. Later painting covers earlier, so the order of calls decides what stays visible. Colours
 * depend on the class index alone, which makes a mask and its legend match.
 */
#include "run_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tervix::tool {
namespace {

constexpr Colour kLegendBackground{32, 32, 32};
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kBlack{0, 0, 0};

// Holds a reference only: the picture must outlive the canvas and have 3 channels, with its pixels
// already allocated.
class Canvas {
public:
    explicit Canvas(Picture& picture) : p_(picture) {}

    void Put(int x, int y, Colour c) {
        if (x < 0 || y < 0 || x >= p_.width || y >= p_.height) return;
        // In a picture 10 wide, (2, 1) is pixel 12 and starts at byte 36. The cast comes first so
        // that large pictures do not overflow an int.
        uint8_t* px = &p_.pixels[(static_cast<size_t>(y) * p_.width + x) * 3];
        px[0] = c.r;
        px[1] = c.g;
        px[2] = c.b;
    }

    // [x0, x1) x [y0, y1), cut to the picture.
    void Fill(int x0, int y0, int x1, int y1, Colour c) {
        // Cutting before the loops keeps a huge rectangle from costing more than the picture's
        // size. One that lies outside or is inverted leaves the loops empty.
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, p_.width);
        y1 = std::min(y1, p_.height);
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) Put(x, y, c);
        }
    }

    // Each ink dot becomes a square of scale x scale, and characters start 6 * scale apart, one
    // column being the gap. Only ink is painted, so the background shows between.
    void Text(int x, int y, const std::string& text, int scale, Colour c) {
        for (size_t i = 0; i < text.size(); ++i) {
            const int cx = x + static_cast<int>(i) * (kGlyphWidth + 1) * scale;
            for (int row = 0; row < kGlyphHeight; ++row) {
                for (int col = 0; col < kGlyphWidth; ++col) {
                    if (!GlyphInk(text[i], col, row)) continue;
                    Fill(cx + col * scale, y + row * scale,
                         cx + (col + 1) * scale, y + (row + 1) * scale, c);
                }
            }
        }
    }

private:
    Picture& p_;
};

// The last character has no gap after it: 3 characters at scale 2 take (3 * 6 - 1) * 2 = 34
// pixels. Empty text is handled apart, since the formula would give a negative width.
int TextWidth(const std::string& text, int scale) {
    if (text.empty()) return 0;
    return (static_cast<int>(text.size()) * (kGlyphWidth + 1) - 1) * scale;
}

// The height of a tag: the text with a margin of scale above and below.
int TagHeight(int scale) { return (kGlyphHeight + 2) * scale; }

// The weights add up to 1000, so luma stays within 0 to 255. The grey of class -1 has luma 160 and
// gets black text.
Colour Ink(Colour background) {
    const int luma = (299 * background.r + 587 * background.g + 114 * background.b) / 1000;
    return luma > 140 ? kBlack : kWhite;
}

// Text on a filled rectangle of the colour, its top left corner at (x, y).
void Tag(Canvas& canvas, int x, int y, const std::string& text, int scale,
         Colour colour) {
    // The rectangle goes first, or it would cover the text. Its width adds a margin of scale on
    // both sides.
    canvas.Fill(x, y, x + TextWidth(text, scale) + 2 * scale,
                y + TagHeight(scale), colour);
    canvas.Text(x + scale, y + scale, text, scale, Ink(colour));
}

std::string Fixed(double value, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return buf;
}

}  // namespace

// The index times the golden ratio's fraction, modulo 1, gives the hue, turned from HSV to RGB
// with fixed saturation and value. Class 0 has hue 0 and comes out as (242, 48, 48); class 1 has
// hue 3.708, falls in sector 3 and comes out as (48, 105, 242).
Colour ClassColour(int class_index) {
    if (class_index < 0) return Colour{160, 160, 160};
    const double hue = std::fmod(class_index * 0.6180339887498949, 1.0) * 6.0;
    const double s = 0.8, v = 0.95;
    const int sector = static_cast<int>(hue) % 6;
    const double f = hue - std::floor(hue);
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    double r = v, g = t, b = p;
    switch (sector) {
        case 0: r = v; g = t; b = p; break;
        case 1: r = q; g = v; b = p; break;
        case 2: r = p; g = v; b = t; break;
        case 3: r = p; g = q; b = v; break;
        case 4: r = t; g = p; b = v; break;
        default: r = v; g = p; b = q; break;
    }
    auto byte = [](double x) { return static_cast<uint8_t>(std::lround(x * 255)); };
    return Colour{byte(r), byte(g), byte(b)};
}

int DrawScale(int width, int height) {
    // A shorter side of 400 gives 399 / 400 = 0 and so scale 1, 401 gives 2 and 1080 gives 3.
    return 1 + std::max(0, std::min(width, height) - 1) / 400;
}

std::string DrawnLabel(const std::string& label, int class_index) {
    // The test for empty is needed because all_of is true of an empty range. Bytes of UTF-8 beyond
    // ASCII fail the range whether char is signed or not, so such a label falls back to the index.
    const bool printable =
        !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
            return c >= 32 && c <= 126;
        });
    return printable ? label : std::to_string(class_index);
}

Picture ToRgb(const Picture& image) {
    Picture rgb;
    rgb.width = image.width;
    rgb.height = image.height;
    rgb.channels = 3;
    const size_t count = static_cast<size_t>(image.width) * image.height;
    rgb.pixels.resize(count * 3);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* from = &image.pixels[i * image.channels];
        uint8_t* to = &rgb.pixels[i * 3];
        // With one or two channels the first byte is the gray value. A fourth channel is not read.
        if (image.channels < 3) {
            to[0] = to[1] = to[2] = from[0];
        } else {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
    }
    return rgb;
}

Picture DrawDetections(const Picture& image, const std::vector<DrawnBox>& boxes) {
    Picture out = ToRgb(image);
    Canvas canvas(out);
    const int scale = DrawScale(image.width, image.height);
    // Pointers spare copying the labels and stay valid because boxes is not changed here.
    std::vector<const DrawnBox*> order;
    for (const DrawnBox& box : boxes) order.push_back(&box);
    // Ties keep their given order, so of two equal scores the later box lies on top.
    std::stable_sort(order.begin(), order.end(),
                     [](const DrawnBox* a, const DrawnBox* b) {
                         return a->score < b->score;
                     });
    for (const DrawnBox* box : order) {
        const Colour colour = ClassColour(box->class_index);
        const int t = scale;
        // The four edges lie inside the box, as right and bottom are exclusive: at scale 2 a
        // bottom of 50 paints rows 48 and 49.
        canvas.Fill(box->left, box->top, box->right, box->top + t, colour);
        canvas.Fill(box->left, box->bottom - t, box->right, box->bottom, colour);
        canvas.Fill(box->left, box->top, box->left + t, box->bottom, colour);
        canvas.Fill(box->right - t, box->top, box->right, box->bottom, colour);
        const std::string text =
            DrawnLabel(box->label, box->class_index) + " " + Fixed(box->score, 2);
        // Above the box where there is room, else just inside its top.
        const int y = box->top - TagHeight(scale) >= 0
                          ? box->top - TagHeight(scale)
                          : box->top;
        // At scale 1 a tag is 9 high: a box with top 9 gets it at row 0, one with top 8 gets it at
        // row 8, over its own upper edge. Each tag is drawn with its box, so a better box can
        // cover a worse one's tag.
        Tag(canvas, box->left, y, text, scale, colour);
    }
    return out;
}

Picture DrawClassification(const Picture& image, const std::string& label,
                           int class_index, float probability) {
    Picture out = ToRgb(image);
    Canvas canvas(out);
    const int scale = DrawScale(image.width, image.height);
    // The tag covers the image's corner, and a label wider than the image is cut at the edge.
    Tag(canvas, 0, 0,
        DrawnLabel(label, class_index) + " " + Fixed(probability, 3), scale,
        ClassColour(class_index));
    return out;
}

// The legend's lines are measured first, because the output's size depends on them. The mask must
// hold an entry for each pixel of the image, in row order.
Picture DrawSegmentation(const Picture& image, const std::vector<uint8_t>& mask,
                         const std::vector<LegendEntry>& present) {
    // The image is kept apart from the output, which may be wider, so the same pixel can have a
    // different offset in each.
    const Picture rgb = ToRgb(image);
    const int scale = DrawScale(image.width, image.height);
    std::vector<std::string> lines;
    int legend_width = 0;
    for (const LegendEntry& entry : present) {
        lines.push_back(DrawnLabel(entry.label, entry.class_index) + " " +
                        Fixed(100.0 * entry.share, 1) + "%");
        // margin, swatch, gap, text, margin
        legend_width = std::max(
            legend_width, (2 + kGlyphHeight + 2 + 2) * scale + TextWidth(lines.back(), scale));
    }
    const int line_height = TagHeight(scale);
    // Three classes at scale 1 take 3 * 9 + 2 = 29 rows. With none there is no strip.
    const int legend_height =
        present.empty() ? 0 : static_cast<int>(present.size()) * line_height + 2 * scale;

    Picture out;
    // A long legend line widens the picture instead of being cut.
    out.width = std::max(image.width, legend_width);
    out.height = image.height + legend_height;
    out.channels = 3;
    out.pixels.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
    Canvas canvas(out);
    // The background shows in the strip and also to the right of an image narrower than its
    // legend.
    canvas.Fill(0, 0, out.width, out.height, kLegendBackground);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const size_t i = static_cast<size_t>(y) * image.width + x;
            const Colour c = ClassColour(mask[i]);
            const uint8_t* px = &rgb.pixels[i * 3];
            // The sums are made as int, so they do not wrap at 255: 200 and 48 give 124.
            canvas.Put(x, y,
                       Colour{static_cast<uint8_t>((px[0] + c.r) / 2),
                              static_cast<uint8_t>((px[1] + c.g) / 2),
                              static_cast<uint8_t>((px[2] + c.b) / 2)});
        }
    }
    // Line k belongs to entry k, as both follow the order of present. Under an image 100 high at
    // scale 1, the second line starts at row 100 + 1 + 9 = 110.
    for (size_t k = 0; k < present.size(); ++k) {
        const int y = image.height + scale + static_cast<int>(k) * line_height;
        const int swatch = kGlyphHeight * scale;
        canvas.Fill(2 * scale, y + scale, 2 * scale + swatch, y + scale + swatch,
                    ClassColour(present[k].class_index));
        canvas.Text(2 * scale + swatch + 2 * scale, y + scale, lines[k], scale,
                    kWhite);
    }
    return out;
}

}  // namespace tervix::tool
