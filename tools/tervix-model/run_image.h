// Image files for run: PNG, JPEG, BMP and PGM/PPM in, 8-bit gray, RGB or
// RGBA, read with stb_image; PNG out, written with stb_image_write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tervix::tool {

// Each side at most this (the engines' own limit), and width × height at
// most kMaxImagePixels; both are checked on the file's header, before any
// pixel memory is taken.
constexpr int kMaxImageSide = 65536;
constexpr int64_t kMaxImagePixels = int64_t{1} << 27;

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;  // 1 gray, 3 RGB, 4 RGBA; rows packed
    std::vector<uint8_t> pixels;
};

// Reads the image file at path (a system path, see system_text.h). A gray
// image with alpha becomes RGBA. A Failure names the file and why: not an
// image, a format that is not read, a damaged file, too large.
Picture ReadPicture(const std::string& path);

// Decodes an image held in memory; false with why (no file named).
bool DecodePicture(const std::string& bytes, Picture& picture, std::string& why);

// The picture as PNG bytes (channels 1, 3 or 4).
std::string EncodePng(const Picture& picture);

}  // namespace tervix::tool
