// What the tests of tervix-model run share: the program's path, images
// made and decoded with stb, the library called directly, and a fixture
// that runs the program in a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "engine_testing.h"
#include "run_draw.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "tervix.h"
#include "tervix_vision.h"

namespace tervix::engine_test::run_test {

namespace fs = std::filesystem;
using test_support::Contents;
using test_support::Lines;
using test_support::ProgramResult;
using tool::ClassColour;
using tool::Colour;

inline fs::path ToolPath() {
#if defined(_WIN32)
    return test_support::OwnFolder() / "tervix-model.exe";
#else
    return test_support::OwnFolder() / "tervix-model";
#endif
}

// ---- Images ----------------------------------------------------------------

struct Pixels {
    int width = 0, height = 0, channels = 0;
    // Rows from top to bottom without padding, each width * channels bytes. Empty when Decode
    // could not read the image.
    std::string bytes;

    // The record borrows the bytes, so it is valid only while this object lives and its bytes are
    // unchanged.
    TervixImage Record() const {
        TervixImage image{};
        image.width = width;
        image.height = height;
        image.channels = channels;
        image.stride = width * channels;
        image.pixels = reinterpret_cast<const uint8_t*>(bytes.data());
        return image;
    }
    // Gray is repeated in all three colours, and alpha is ignored. In an RGB image 61 wide, the
    // pixel at x 2, y 1 starts at byte (61 + 2) * 3 = 189.
    Colour At(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * channels;
        const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
        return channels < 3 ? Colour{b(0), b(0), b(0)} : Colour{b(0), b(1), b(2)};
    }
};

// Smooth ramps crossed by a checkerboard of blocks, so that the networks
// see structure and answer differently across the image.
inline Pixels Pattern(int width, int height, int channels) {
    Pixels p{width, height, channels, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Blocks are 16 pixels wide and high: (20, 5) gives 1 + 0, a bright block of 220,
            // while (20, 20) gives 2 % 2 = 0, a dark one of 20.
            const int block = ((x / 16) + (y / 16)) % 2;
            // As x stays below width and y below height, every value lies within 0 to 255 and fits
            // a byte.
            const int v[4] = {x * 255 / width, y * 255 / height, block * 200 + 20,
                              255 - (x * 128 / width)};
            if (channels == 1 || channels == 2) {
                p.bytes += static_cast<char>((v[0] + v[1] + v[2]) / 3);
                if (channels == 2) p.bytes += static_cast<char>(v[3]);
            } else {
                // v has four entries, so channels may be at most 4.
                for (int c = 0; c < channels; ++c) p.bytes += static_cast<char>(v[c]);
            }
        }
    }
    return p;
}

// The callback for stb's writers, with the target string as context. It appends because a writer
// may hand over its output in several pieces.
inline void Append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
}

inline std::string Encode(const Pixels& p, const std::string& format) {
    std::string out;
    if (format == "png") {
        stbi_write_png_to_func(Append, &out, p.width, p.height, p.channels,
                               p.bytes.data(), p.width * p.channels);
    } else if (format == "bmp") {
        stbi_write_bmp_to_func(Append, &out, p.width, p.height, p.channels,
                               p.bytes.data());
    } else if (format == "jpg") {
        // JPEG at quality 90 loses detail, so expected pixels must come from decoding the file
        // again and not from the Pattern it was made from.
        stbi_write_jpg_to_func(Append, &out, p.width, p.height, p.channels,
                               p.bytes.data(), 90);
    } else {  // pnm: P5 for gray, P6 for RGB
        // The header ends with a single newline after the largest value, 255, and the raw bytes
        // follow directly. Only 1 or 3 channels fit this form.
        out = std::string(p.channels == 1 ? "P5" : "P6") + "\n" +
              std::to_string(p.width) + " " + std::to_string(p.height) +
              "\n255\n" + p.bytes;
    }
    return out;
}

// What the tool must see in a file: stb's decoding, gray with alpha as RGBA.
inline Pixels Decode(const std::string& bytes) {
    Pixels p;
    int comp = 0;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int size = static_cast<int>(bytes.size());
    // Asked before loading, because the number of channels to request depends on what the file
    // holds.
    if (!stbi_info_from_memory(data, size, &p.width, &p.height, &comp)) return p;
    p.channels = comp == 2 ? 4 : comp;
    // comp receives the file's own channel count, while the buffer has p.channels for each pixel.
    // For gray with alpha these are 2 and 4, so the size below must use p.channels.
    stbi_uc* px = stbi_load_from_memory(data, size, &p.width, &p.height, &comp,
                                        p.channels);
    if (px == nullptr) return Pixels{};
    p.bytes.assign(reinterpret_cast<char*>(px),
                   static_cast<size_t>(p.width) * p.height * p.channels);
    // The buffer belongs to stb and is released once its bytes have been copied.
    stbi_image_free(px);
    return p;
}

// The file names must differ, because PutImages writes all forms into one folder.
struct ImageForm {
    const char* file;
    const char* format;
    int channels;
};

// Every format and pixel form the tool reads.
inline const ImageForm kForms[] = {
    {"rgb_png.png", "png", 3},   {"gray_png.png", "png", 1},
    {"rgba_png.png", "png", 4},  {"graya_png.png", "png", 2},
    {"rgb_bmp.bmp", "bmp", 3},   {"rgba_bmp.bmp", "bmp", 4},
    {"rgb_jpg.jpg", "jpg", 3},   {"gray_jpg.jpg", "jpg", 1},
    {"rgb_ppm.ppm", "pnm", 3},   {"gray_pgm.pgm", "pnm", 1},
};

// ---- The library, called here directly -------------------------------------

class Model {
public:
    // Owns the handle until destruction. A handle of 0 means the model did not open, so callers
    // check get() before using it and the destructor leaves it alone.
    explicit Model(const std::string& path)
        : handle_(Tervix_Init(path.c_str(), 0, DEVICE_CPU, 0)) {}
    ~Model() {
        if (handle_ != 0) Tervix_Close(handle_);
    }
    TervixHandle get() const { return handle_; }

private:
    TervixHandle handle_;
};

// Falls back to "class 7" for index 7 when the library has no name for it; the tool's output is
// expected to use the same words.
inline std::string Label(TervixHandle h, int index) {
    char name[TERVIX_LABEL_SIZE] = {};
    if (Tervix_GetLabelName(h, name, index) == 0) return "class " + std::to_string(index);
    return name;
}

// ---- The tool's answers ------------------------------------------------------

class ToolRunTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so a missing program is reported
    // once and plainly.
    void SetUp() override { ASSERT_TRUE(fs::exists(ToolPath())) << ToolPath(); }

    ProgramResult Run(const std::vector<std::string>& args) {
        return test_support::RunProgram(ToolPath(), args, dir_.path());
    }

    // Writes every image form; returns their paths.
    std::vector<std::string> PutImages(int width, int height) {
        std::vector<std::string> paths;
        for (const ImageForm& form : kForms) {
            paths.push_back(dir_.Put(
                form.file, Encode(Pattern(width, height, form.channels), form.format)));
        }
        return paths;
    }

    std::vector<rapidjson::Document> JsonLines(const ProgramResult& r) {
        std::vector<rapidjson::Document> docs;
        for (const std::string& line : Lines(r.out)) {
            // Parsed in place, as a rapidjson document cannot be copied. A line that fails to
            // parse still keeps its entry, so the count matches the number of lines.
            docs.emplace_back();
            docs.back().Parse(line.c_str());
            EXPECT_FALSE(docs.back().HasParseError() || !docs.back().IsObject())
                << "not a JSON object on the standard output: " << line;
        }
        return docs;
    }

    // GoogleTest builds a new fixture for each test, so no test sees another's files.
    test_support::TempDir dir_{"tervix-tool-run"};
};

// The answer lines under each image's heading line, by image.

}  // namespace tervix::engine_test::run_test
