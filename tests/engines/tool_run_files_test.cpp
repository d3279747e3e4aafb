// tervix-model run's files: the drawings, decoded again and checked at the
// pixels a box edge or a class region must colour; names outside ASCII;
// bad images; models that do not open; usage errors.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tool_run_testing.h"

namespace tervix::engine_test::run_test {
namespace {

// ---- Drawings --------------------------------------------------------------

class Drawings : public ToolRunTest {
protected:
    // Runs the model on one RGB image with --draw into a file; the image
    // drawn, the image itself and the library's handle on the model.
    void Draw(const char* model_name, int width, int height) {
        image_path_ = dir_.Put("in.png", Encode(Pattern(width, height, 3), "png"));
        image_ = Decode(Contents(image_path_));
        const std::string out = dir_.PathOf("drawn.png");
        const std::string model = DataPath(std::string(model_name) + ".model");
        const ProgramResult r = Run({"run", model, image_path_, "--draw", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("drawn into " + out), std::string::npos) << r.out;
        drawn_ = Decode(Contents(out));
        ASSERT_EQ(drawn_.channels, 3);
        model_ = std::make_unique<Model>(model);
        ASSERT_NE(model_->get(), 0u);
    }

    std::string image_path_;
    Pixels image_, drawn_;
    std::unique_ptr<Model> model_;
};

TEST_F(Drawings, BoxEdgesAreInTheirClassColour) {
    ASSERT_NO_FATAL_FAILURE(Draw("detector", 128, 96));
    ASSERT_EQ(drawn_.width, 128);
    ASSERT_EQ(drawn_.height, 96);
    TervixImage record = image_.Record();
    std::vector<TervixBox> boxes(64);
    int32_t found = 0;
    ASSERT_TRUE(Tervix_Det_Infer(model_->get(), &record, boxes.data(), 64, &found));
    ASSERT_GT(found, 0);
    // The best box is drawn last, over the others: its left, right and
    // bottom edges are whole (its tag lies at its top).
    const TervixBox& b = boxes[0];
    const Colour colour = ClassColour(b.class_index);
    const int middle_y = (b.top + b.bottom) / 2 + 2;
    EXPECT_EQ(drawn_.At(b.left, middle_y), colour);
    EXPECT_EQ(drawn_.At(b.right - 1, middle_y), colour);
    EXPECT_EQ(drawn_.At((b.left + b.right) / 2, b.bottom - 1), colour);
    // Inside the box, off its edges and tags, the image shows through.
    bool inside_untouched = false;
    for (int y = b.top + 12; y < b.bottom - 2 && !inside_untouched; ++y) {
        for (int x = b.left + 2; x < b.right - 2 && !inside_untouched; ++x) {
            bool covered = false;
            for (int32_t k = 1; k < found; ++k) {
                const TervixBox& o = boxes[static_cast<size_t>(k)];
                covered = covered || (x >= o.left - 1 && x <= o.right &&
                                      y >= o.top - 10 && y <= o.bottom);
            }
            inside_untouched = !covered && drawn_.At(x, y) == image_.At(x, y);
        }
    }
    EXPECT_TRUE(inside_untouched);
    // Every box's bottom edge is some box's colour.
    for (int32_t k = 0; k < found; ++k) {
        const TervixBox& o = boxes[static_cast<size_t>(k)];
        const Colour at = drawn_.At((o.left + o.right) / 2, o.bottom - 1);
        bool some_class = false;
        for (int32_t j = 0; j < found; ++j) {
            some_class = some_class || at == ClassColour(boxes[static_cast<size_t>(j)].class_index);
        }
        EXPECT_TRUE(some_class) << "box " << k;
    }
}

TEST_F(Drawings, EachPixelIsBlendedWithItsClassAndTheLegendLiesBelow) {
    ASSERT_NO_FATAL_FAILURE(Draw("segmenter", 64, 48));
    TervixImage record = image_.Record();
    std::vector<uint8_t> mask(64 * 48);
    ASSERT_TRUE(Tervix_Seg_Infer(model_->get(), &record, mask.data()));
    EXPECT_GE(drawn_.width, 64);
    EXPECT_GT(drawn_.height, 48);
    size_t wrong = 0;
    std::vector<bool> present(256);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            const uint8_t k = mask[static_cast<size_t>(y) * 64 + x];
            present[k] = true;
            const Colour c = ClassColour(k);
            const Colour p = image_.At(x, y);
            const Colour expected{static_cast<uint8_t>((p.r + c.r) / 2),
                                  static_cast<uint8_t>((p.g + c.g) / 2),
                                  static_cast<uint8_t>((p.b + c.b) / 2)};
            if (!(drawn_.At(x, y) == expected)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
    // The legend has a swatch of each class present, in the class's colour.
    size_t swatches = 0;
    for (int k = 0; k < 256; ++k) {
        if (!present[static_cast<size_t>(k)]) continue;
        bool found = false;
        for (int y = 48; y < drawn_.height && !found; ++y) {
            for (int x = 0; x < 12 && !found; ++x) found = drawn_.At(x, y) == ClassColour(k);
        }
        EXPECT_TRUE(found) << "class " << k;
        ++swatches;
    }
    EXPECT_GE(swatches, 2u);
}

TEST_F(Drawings, TheTopClassIsWrittenOnAClassifiedImage) {
    ASSERT_NO_FATAL_FAILURE(Draw("classifier", 100, 80));
    ASSERT_EQ(drawn_.width, 100);
    ASSERT_EQ(drawn_.height, 80);
    TervixImage record = image_.Record();
    TervixClass best{};
    ASSERT_TRUE(Tervix_Cls_Infer(model_->get(), &record, &best, nullptr));
    // The tag's corner in the class's colour, text in it, and the rest of
    // the image as it was.
    EXPECT_EQ(drawn_.At(0, 0), ClassColour(best.index));
    bool ink = false;
    for (int x = 1; x < 12; ++x) ink = ink || !(drawn_.At(x, 4) == ClassColour(best.index));
    EXPECT_TRUE(ink);
    for (int y = 20; y < 80; y += 7) {
        for (int x = 0; x < 100; x += 9) {
            EXPECT_EQ(drawn_.At(x, y), image_.At(x, y)) << x << "," << y;
        }
    }
}

// The font: every printable character but the space has a glyph of its
// own, and a label is drawn as it is only when all of it is printable ASCII.
TEST(DrawnText, EveryPrintableCharacterHasItsOwnGlyph) {
    std::map<std::string, char> seen;
    for (char c = 33; c < 127; ++c) {
        std::string ink;
        for (int row = 0; row < tool::kGlyphHeight; ++row) {
            for (int col = 0; col < tool::kGlyphWidth; ++col) {
                ink += tool::GlyphInk(c, col, row) ? '#' : '.';
            }
        }
        EXPECT_NE(ink.find('#'), std::string::npos) << c;
        const auto [at, fresh] = seen.emplace(ink, c);
        EXPECT_TRUE(fresh) << c << " looks like " << at->second;
    }
    EXPECT_FALSE(tool::GlyphInk(' ', 2, 3));
    EXPECT_FALSE(tool::GlyphInk('\xC3', 2, 3));
    EXPECT_EQ(tool::DrawnLabel("car", 1), "car");
    EXPECT_EQ(tool::DrawnLabel("caf\xC3\xA9", 7), "7");
    EXPECT_EQ(tool::DrawnLabel("tab\there", 2), "2");
    EXPECT_EQ(tool::DrawnLabel("", 3), "3");
}

TEST_F(ToolRunTest, SeveralImagesAreDrawnIntoAFolderByName) {
    const std::string a = dir_.Put("first.png", Encode(Pattern(30, 30, 3), "png"));
    const std::string b = dir_.Put("second.bmp", Encode(Pattern(30, 20, 1), "bmp"));
    const std::string folder = dir_.PathOf("drawn");
    const ProgramResult r = Run({"run", DataPath("segmenter.model"), a, b, "--draw", folder});
    ASSERT_EQ(r.status, 0) << r.err;
    // A segmentation's legend lies below the image, as wide as it needs.
    const Pixels first = Decode(Contents(folder + "/first.png"));
    const Pixels second = Decode(Contents(folder + "/second.png"));
    EXPECT_GE(first.width, 30);
    EXPECT_GT(first.height, 30);
    EXPECT_GE(second.width, 30);
    EXPECT_GT(second.height, 20);

    // Two images of one name would land in one file: refused before any work.
    const std::string c = dir_.Put("first.bmp", Encode(Pattern(30, 30, 3), "bmp"));
    const ProgramResult clash =
        Run({"run", DataPath("segmenter.model"), a, c, "--draw", folder});
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("first.png"), std::string::npos) << clash.err;
    // A drawing is never put in the place of an input.
    const ProgramResult onto = Run({"run", DataPath("segmenter.model"), a, "--draw", a});
    EXPECT_EQ(onto.status, 1);
    EXPECT_NE(onto.err.find("is an image itself"), std::string::npos) << onto.err;
    EXPECT_EQ(Decode(Contents(a)).height, 30);
}

// A name outside ASCII (one that the ANSI code page 1252 spells, for the
// Windows build) reaches the image, the drawing and the output whole.
TEST_F(ToolRunTest, NamesOutsideAsciiArriveWhole) {
    const std::string name = "bild-\xC3\xB6";  // UTF-8
    const fs::path image = dir_.path() / fs::u8path(name + ".png");
    {
        const std::string bytes = Encode(Pattern(24, 24, 3), "png");
        std::ofstream out(image, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string shown = dir_.path().u8string() + "/" + name + ".png";
    const std::string folder = dir_.path().u8string() + "/" + name;
    const ProgramResult r =
        Run({"run", DataPath("segmenter.model"), shown, "--json", "--draw", folder + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(name + ".png\",\"width\":24"), std::string::npos) << r.out;
    std::ifstream drawn(dir_.path() / fs::u8path(name) / fs::u8path(name + ".png"),
                        std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(drawn), {}};
    const Pixels picture = Decode(bytes);
    EXPECT_GE(picture.width, 24);
    EXPECT_GT(picture.height, 24);
}

// ---- Bad images and failed opens -----------------------------------------

uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string BigEndian(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
            static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG signature and IHDR chunk of the given size (8-bit RGB), no pixels.
std::string PngHeader(uint32_t width, uint32_t height) {
    const std::string body = "IHDR" + BigEndian(width) + BigEndian(height) +
                             std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + BigEndian(13) + body +
           BigEndian(Crc32(body));
}

TEST_F(ToolRunTest, BadImagesAreNamedWithWhyAndTheOthersStillRun) {
    const std::string good = Encode(Pattern(40, 30, 3), "png");
    struct Case {
        const char* file;
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {"truncated.png", good.substr(0, good.size() / 2), "a damaged or truncated PNG file"},
        {"notes.png", "These are notes, not pixels.\n", "not an image"},
        {"empty.jpg", "", "not an image: the file is empty"},
        {"zero.png", PngHeader(0, 0), "the image has no pixels"},
        {"wide.png", PngHeader(70000, 1), "too large"},
        {"huge.png", PngHeader(40000, 40000), "too large: 40000 x 40000"},
        {"anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "unsupported format: GIF"},
        {"ascii.ppm", "P3\n1 1\n255\n0 0 0\n", "unsupported format: text PPM"},
    };
    const std::string good_path = dir_.Put("good.png", good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir_.Put(c.file, c.bytes);
        const ProgramResult r = Run({"run", DataPath("classifier.model"), path,
                                     good_path, "--json"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("tervix-model run: " + path + ": " + c.why), std::string::npos)
            << r.err;
        // The good image after it still gets its answer.
        const std::vector<rapidjson::Document> docs = JsonLines(r);
        ASSERT_EQ(docs.size(), 1u) << r.out;
        EXPECT_STREQ(docs[0]["image"].GetString(), good_path.c_str());
    }
    const ProgramResult missing =
        Run({"run", DataPath("classifier.model"), dir_.PathOf("none.png")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.png: cannot open it"), std::string::npos) << missing.err;
    const ProgramResult folder = Run({"run", DataPath("classifier.model"), dir_.path().string()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("not a regular file"), std::string::npos) << folder.err;
}

TEST_F(ToolRunTest, AModelThatDoesNotOpenSaysWhy) {
    const std::string image = dir_.Put("a.png", Encode(Pattern(16, 16, 3), "png"));
    const std::string params = R"({"batch_size":1,"channel":3,"height":8,"width":8})";
    struct Case {
        const char* name;
        std::string bytes;  // empty: no such file
        std::vector<std::string> options;
        const char* why;
    };
    const Case cases[] = {
        {"missing.onx", "", {}, "cannot open it"},
        {"text.onx", "not a model at all", {}, "not a model file"},
        {"engine.trt", ModelFileBytes("NVTRT", params, "body"), {},
         "which device code 0 does not serve"},
        {"gpu.onx", ModelFileBytes("ONXRT", params, "body"), {"--device", "gpu"},
         "tervixgpudll.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.bytes.empty() ? dir_.PathOf(c.name) : dir_.Put(c.name, c.bytes);
        std::vector<std::string> args{"run", path, image};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramResult r = Run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A body the engine cannot load: the engine's own reason, not a guess.
    const std::string broken =
        dir_.Put("broken.onx", ModelFileBytes("ONXRT", params, "no network here"));
    const ProgramResult r = Run({"run", broken, image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open the model: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("OpenVINO back-end: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did not open it"), std::string::npos) << r.err;
}

TEST_F(ToolRunTest, UsageErrorsExitWithTwo) {
    const std::string image = dir_.Put("a.png", Encode(Pattern(16, 16, 3), "png"));
    const std::string model = DataPath("classifier.model");
    const std::vector<std::vector<std::string>> cases = {
        {"run", model},
        {"run", model, image, "--task", "guess"},
        {"run", model, image, "--top", "0"},
        {"run", model, image, "--device", "tpu"},
        {"run", model, image, "--threads", "-1"},
        {"run", model, image, "--score", "nan"},
        {"run", model, image, "--repeat"},
        {"run", model, image, "--json=yes"},
        {"run", model, image, "--colour"},
    };
    for (const auto& args : cases) {
        const ProgramResult r = Run(args);
        EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("see tervix-model run --help"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace tervix::engine_test::run_test
