// tervix-model run, the program itself, on the generated networks and on
// images it writes: every answer, printed and as JSON, against the same
// call made here through the library; the drawings decoded again; bad
// images and models that do not open; the timing lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "engine_testing.h"
#include "run_draw.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "tervix.h"
#include "tervix_vision.h"

#include <stb_image.h>
#include <stb_image_write.h>

namespace tervix::engine_test {
namespace {

namespace fs = std::filesystem;
using test_support::Contents;
using test_support::Lines;
using test_support::ProgramResult;
using tool::ClassColour;
using tool::Colour;

fs::path ToolPath() {
#if defined(_WIN32)
    return test_support::OwnFolder() / "tervix-model.exe";
#else
    return test_support::OwnFolder() / "tervix-model";
#endif
}

// ---- Images ----------------------------------------------------------------

struct Pixels {
    int width = 0, height = 0, channels = 0;
    std::string bytes;

    TervixImage Record() const {
        TervixImage image{};
        image.width = width;
        image.height = height;
        image.channels = channels;
        image.stride = width * channels;
        image.pixels = reinterpret_cast<const uint8_t*>(bytes.data());
        return image;
    }
    Colour At(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * channels;
        const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
        return channels < 3 ? Colour{b(0), b(0), b(0)} : Colour{b(0), b(1), b(2)};
    }
};

// Smooth ramps crossed by a checkerboard of blocks, so that the networks
// see structure and answer differently across the image.
Pixels Pattern(int width, int height, int channels) {
    Pixels p{width, height, channels, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int block = ((x / 16) + (y / 16)) % 2;
            const int v[4] = {x * 255 / width, y * 255 / height, block * 200 + 20,
                              255 - (x * 128 / width)};
            if (channels == 1 || channels == 2) {
                p.bytes += static_cast<char>((v[0] + v[1] + v[2]) / 3);
                if (channels == 2) p.bytes += static_cast<char>(v[3]);
            } else {
                for (int c = 0; c < channels; ++c) p.bytes += static_cast<char>(v[c]);
            }
        }
    }
    return p;
}

void Append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
}

std::string Encode(const Pixels& p, const std::string& format) {
    std::string out;
    if (format == "png") {
        stbi_write_png_to_func(Append, &out, p.width, p.height, p.channels,
                               p.bytes.data(), p.width * p.channels);
    } else if (format == "bmp") {
        stbi_write_bmp_to_func(Append, &out, p.width, p.height, p.channels,
                               p.bytes.data());
    } else if (format == "jpg") {
        stbi_write_jpg_to_func(Append, &out, p.width, p.height, p.channels,
                               p.bytes.data(), 90);
    } else {  // pnm: P5 for gray, P6 for RGB
        out = std::string(p.channels == 1 ? "P5" : "P6") + "\n" +
              std::to_string(p.width) + " " + std::to_string(p.height) +
              "\n255\n" + p.bytes;
    }
    return out;
}

// What the tool must see in a file: stb's decoding, gray with alpha as RGBA.
Pixels Decode(const std::string& bytes) {
    Pixels p;
    int comp = 0;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int size = static_cast<int>(bytes.size());
    if (!stbi_info_from_memory(data, size, &p.width, &p.height, &comp)) return p;
    p.channels = comp == 2 ? 4 : comp;
    stbi_uc* px = stbi_load_from_memory(data, size, &p.width, &p.height, &comp,
                                        p.channels);
    if (px == nullptr) return Pixels{};
    p.bytes.assign(reinterpret_cast<char*>(px),
                   static_cast<size_t>(p.width) * p.height * p.channels);
    stbi_image_free(px);
    return p;
}

struct ImageForm {
    const char* file;
    const char* format;
    int channels;
};

// Every format and pixel form the tool reads.
const ImageForm kForms[] = {
    {"rgb_png.png", "png", 3},   {"gray_png.png", "png", 1},
    {"rgba_png.png", "png", 4},  {"graya_png.png", "png", 2},
    {"rgb_bmp.bmp", "bmp", 3},   {"rgba_bmp.bmp", "bmp", 4},
    {"rgb_jpg.jpg", "jpg", 3},   {"gray_jpg.jpg", "jpg", 1},
    {"rgb_ppm.ppm", "pnm", 3},   {"gray_pgm.pgm", "pnm", 1},
};

// ---- The library, called here directly -------------------------------------

class Model {
public:
    explicit Model(const std::string& path)
        : handle_(Tervix_Init(path.c_str(), 0, DEVICE_CPU, 0)) {}
    ~Model() {
        if (handle_ != 0) Tervix_Close(handle_);
    }
    TervixHandle get() const { return handle_; }

private:
    TervixHandle handle_;
};

std::string Label(TervixHandle h, int index) {
    char name[TERVIX_LABEL_SIZE] = {};
    if (Tervix_GetLabelName(h, name, index) == 0) return "class " + std::to_string(index);
    return name;
}

// ---- The tool's answers ------------------------------------------------------

class ToolRunTest : public ::testing::Test {
protected:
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
            docs.emplace_back();
            docs.back().Parse(line.c_str());
            EXPECT_FALSE(docs.back().HasParseError() || !docs.back().IsObject())
                << "not a JSON object on the standard output: " << line;
        }
        return docs;
    }

    test_support::TempDir dir_{"tervix-tool-run"};
};

// The answer lines under each image's heading line, by image.
std::map<std::string, std::vector<std::string>> TextAnswers(const std::string& out) {
    std::map<std::string, std::vector<std::string>> answers;
    std::string current;
    for (const std::string& line : Lines(out)) {
        if (line.compare(0, 2, "  ") != 0) {
            current = line.substr(0, line.find(": "));
            answers[current];
        } else if (line.compare(0, 13, "  drawn into ") != 0) {
            answers[current].push_back(line);
        }
    }
    return answers;
}

struct TaskCase {
    const char* model;
    const char* task;  // as the tool tells it
    bool torch = false;  // a TORCH file of the TorchScript engine's tests
};

std::string ModelOf(const TaskCase& c) {
#if defined(TERVIX_TORCH_MODELS)
    if (c.torch) return std::string(TERVIX_TORCH_MODELS) + "/" + c.model + ".pt";
#endif
    return DataPath(std::string(c.model) + ".model");
}

void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.model; }

class EveryTask : public ToolRunTest, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(EveryTask, PrintedAndJsonAnswersAreTheLibrarysForEveryImageForm) {
    const TaskCase& c = GetParam();
    const std::string model = ModelOf(c);
    const std::vector<std::string> images = PutImages(61, 47);

    std::vector<std::string> args{"run", model};
    args.insert(args.end(), images.begin(), images.end());
    if (std::string(c.task) == "segment") args.push_back("--probability");
    if (std::string(c.task) == "classify") args.insert(args.end(), {"--top", "3"});
    const ProgramResult text = Run(args);
    ASSERT_EQ(text.status, 0) << text.err;
    args.push_back("--json");
    const ProgramResult json = Run(args);
    ASSERT_EQ(json.status, 0) << json.err;

    // Nothing but one object per image on the standard output; the
    // library's set-up lines went to the standard error.
    const std::vector<rapidjson::Document> docs = JsonLines(json);
    ASSERT_EQ(docs.size(), images.size()) << json.out;
    EXPECT_EQ(json.out.find(test_support::OwnFolder().string()), std::string::npos);
    const auto answers = TextAnswers(text.out);

    Model m(model);
    ASSERT_NE(m.get(), 0u);
    const int32_t classes = Tervix_GetClassNum(m.get());
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i]);
        const Pixels pixels = Decode(Contents(images[i]));
        TervixImage image = pixels.Record();
        const rapidjson::Value& doc = docs[i];
        EXPECT_STREQ(doc["image"].GetString(), images[i].c_str());
        EXPECT_EQ(doc["width"].GetInt(), pixels.width);
        EXPECT_EQ(doc["height"].GetInt(), pixels.height);
        EXPECT_EQ(doc["channels"].GetInt(), pixels.channels);
        EXPECT_STREQ(doc["task"].GetString(), c.task);
        ASSERT_EQ(answers.count(images[i]), 1u) << text.out;
        const std::vector<std::string>& lines = answers.at(images[i]);

        if (std::string(c.task) == "classify") {
            std::vector<float> scores(static_cast<size_t>(classes));
            TervixClass best{};
            ASSERT_TRUE(Tervix_Cls_Infer(m.get(), &image, &best, scores.data()));
            std::vector<int> order(scores.size());
            for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return scores[static_cast<size_t>(a)] > scores[static_cast<size_t>(b)];
            });
            order.resize(std::min<size_t>(3, order.size()));
            const auto& top = doc["top"].GetArray();
            ASSERT_EQ(top.Size(), order.size());
            ASSERT_EQ(lines.size(), order.size());
            EXPECT_EQ(order[0], best.index);
            for (size_t k = 0; k < order.size(); ++k) {
                const float p = scores[static_cast<size_t>(order[k])];
                EXPECT_EQ(top[k]["index"].GetInt(), order[k]);
                EXPECT_EQ(top[k]["label"].GetString(), Label(m.get(), order[k]));
                EXPECT_EQ(top[k]["probability"].GetFloat(), p);
                char expected[300];
                std::snprintf(expected, sizeof expected, "  %s (%d)  %.6f",
                              Label(m.get(), order[k]).c_str(), order[k], p);
                EXPECT_EQ(lines[k], expected);
            }
        } else if (std::string(c.task) == "detect") {
            std::vector<TervixBox> boxes(256);
            int32_t found = 0;
            ASSERT_TRUE(Tervix_Det_Infer(m.get(), &image, boxes.data(), 256, &found));
            const auto& got = doc["boxes"].GetArray();
            ASSERT_GT(found, 0);
            ASSERT_EQ(got.Size(), static_cast<unsigned>(found));
            ASSERT_EQ(lines.size(), static_cast<size_t>(found));
            EXPECT_EQ(doc["score_threshold"].GetFloat(), TERVIX_DET_SCORE_THRESHOLD);
            EXPECT_EQ(doc["nms_threshold"].GetFloat(), TERVIX_DET_NMS_THRESHOLD);
            for (int32_t k = 0; k < found; ++k) {
                const TervixBox& b = boxes[static_cast<size_t>(k)];
                EXPECT_EQ(got[k]["index"].GetInt(), b.class_index);
                EXPECT_EQ(got[k]["label"].GetString(), Label(m.get(), b.class_index));
                EXPECT_EQ(got[k]["score"].GetFloat(), b.score);
                EXPECT_EQ(got[k]["left"].GetInt(), b.left);
                EXPECT_EQ(got[k]["top"].GetInt(), b.top);
                EXPECT_EQ(got[k]["right"].GetInt(), b.right);
                EXPECT_EQ(got[k]["bottom"].GetInt(), b.bottom);
                char expected[400];
                std::snprintf(expected, sizeof expected,
                              "  %s (%d)  %.6f  left %d top %d right %d bottom %d",
                              Label(m.get(), b.class_index).c_str(), b.class_index,
                              b.score, b.left, b.top, b.right, b.bottom);
                EXPECT_EQ(lines[static_cast<size_t>(k)], expected);
            }
        } else {
            const size_t n = static_cast<size_t>(pixels.width) * pixels.height;
            std::vector<uint8_t> mask(n);
            std::vector<float> probability(n);
            std::vector<int32_t> counts(static_cast<size_t>(classes));
            ASSERT_TRUE(Tervix_Seg_InferV2(m.get(), &image, mask.data(),
                                           probability.data()));
            ASSERT_TRUE(Tervix_Seg_InferV3(m.get(), &image, counts.data()));
            std::vector<double> sums(counts.size());
            double total = 0;
            for (size_t k = 0; k < n; ++k) {
                sums[mask[k]] += probability[k];
                total += probability[k];
            }
            const auto& got = doc["classes"].GetArray();
            size_t row = 0;
            for (size_t k = 0; k < counts.size(); ++k) {
                if (counts[k] == 0) continue;
                ASSERT_LT(row, got.Size());
                ASSERT_LT(row, lines.size());
                const rapidjson::Value& g = got[static_cast<unsigned>(row)];
                EXPECT_EQ(g["index"].GetInt(), static_cast<int>(k));
                EXPECT_EQ(g["label"].GetString(), Label(m.get(), static_cast<int>(k)));
                EXPECT_EQ(g["pixels"].GetInt(), counts[k]);
                EXPECT_DOUBLE_EQ(g["share"].GetDouble(),
                                 static_cast<double>(counts[k]) / static_cast<double>(n));
                EXPECT_NEAR(g["mean_probability"].GetDouble(), sums[k] / counts[k], 1e-9);
                char expected[400];
                std::snprintf(expected, sizeof expected,
                              "  %s (%d)  %d pixels  %.2f%%  mean probability %.6f",
                              Label(m.get(), static_cast<int>(k)).c_str(),
                              static_cast<int>(k), counts[k],
                              100.0 * counts[k] / static_cast<double>(n),
                              sums[k] / counts[k]);
                EXPECT_EQ(lines[row], expected);
                ++row;
            }
            EXPECT_EQ(got.Size(), row);
            EXPECT_EQ(lines.size(), row);
            EXPECT_NEAR(doc["mean_probability"].GetDouble(), total / n, 1e-9);
        }
    }
}

// The task each network's output shows, told without --task.
INSTANTIATE_TEST_SUITE_P(
    Networks, EveryTask,
    ::testing::Values(TaskCase{"classifier", "classify"},
                      TaskCase{"classifier_gray", "classify"},
                      TaskCase{"caffe_classifier", "classify"},
                      TaskCase{"detector", "detect"},
                      TaskCase{"segmenter", "segment"},
                      TaskCase{"segmenter_pair", "segment"}),
    [](const auto& info) { return std::string(info.param.model); });

#if defined(TERVIX_TORCH_MODELS)
INSTANTIATE_TEST_SUITE_P(
    TorchNetworks, EveryTask,
    ::testing::Values(TaskCase{"torch_classifier", "classify", true},
                      TaskCase{"torch_detector", "detect", true},
                      TaskCase{"torch_segmenter", "segment", true}),
    [](const auto& info) { return std::string(info.param.model); });
#endif

TEST_F(ToolRunTest, ThresholdsGoToTheDetectorAsGiven) {
    const std::string model = DataPath("detector.model");
    const std::string image = dir_.Put("a.png", Encode(Pattern(80, 64, 3), "png"));
    const ProgramResult r =
        Run({"run", model, image, "--json", "--score=0.0", "--nms", "0.6"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<rapidjson::Document> docs = JsonLines(r);
    ASSERT_EQ(docs.size(), 1u);
    Model m(model);
    const Pixels pixels = Decode(Contents(image));
    TervixImage record = pixels.Record();
    std::vector<TervixBox> boxes(256);
    int32_t found = 0;
    ASSERT_TRUE(Tervix_Det_InferV2(m.get(), &record, boxes.data(), 256, &found,
                                   0.0f, 0.6f));
    const auto& got = docs[0]["boxes"].GetArray();
    ASSERT_EQ(got.Size(), static_cast<unsigned>(found));
    for (int32_t k = 0; k < found; ++k) {
        EXPECT_EQ(got[k]["score"].GetFloat(), boxes[static_cast<size_t>(k)].score);
        EXPECT_EQ(got[k]["left"].GetInt(), boxes[static_cast<size_t>(k)].left);
    }
    EXPECT_EQ(docs[0]["score_threshold"].GetFloat(), 0.0f);
    EXPECT_EQ(docs[0]["nms_threshold"].GetFloat(), 0.6f);
}

TEST_F(ToolRunTest, AGivenTaskIsTheCallMade) {
    // The segmenter's maps are no class vector: asked to classify, the
    // engine's refusal names the image.
    const std::string image = dir_.Put("a.png", Encode(Pattern(20, 20, 3), "png"));
    const ProgramResult r =
        Run({"run", DataPath("segmenter.model"), image, "--task", "classify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(image + ": the model cannot classify it: "), std::string::npos)
        << r.err;
    const ProgramResult s =
        Run({"run", DataPath("segmenter.model"), image, "--task=segment", "--json"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("\"task\":\"segment\""), std::string::npos);
}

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
         "no back-end runs NVTRT models on the CPU"},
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
    EXPECT_NE(r.err.find(broken + ": cannot open it: "), std::string::npos) << r.err;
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

// ---- Timing ------------------------------------------------------------------

TEST_F(ToolRunTest, RepeatPrintsOrderedFigures) {
    const std::string image = dir_.Put("a.png", Encode(Pattern(40, 40, 3), "png"));
    const ProgramResult text = Run({"run", DataPath("detector.model"), image, "--repeat", "7"});
    ASSERT_EQ(text.status, 0) << text.err;
    // Each line whole, as its format says.
    auto scan = [](const std::string& line, const char* format, double* a,
                   double* b = nullptr, double* c = nullptr) {
        int end = -1;
        const int got = c != nullptr   ? std::sscanf(line.c_str(), format, a, b, c, &end)
                        : b != nullptr ? std::sscanf(line.c_str(), format, a, b, &end)
                                       : std::sscanf(line.c_str(), format, a, &end);
        return got == (c != nullptr ? 3 : b != nullptr ? 2 : 1) &&
               end == static_cast<int>(line.size());
    };
    int matched = 0;
    for (const std::string& line : Lines(text.out)) {
        double a = -1, b = -1, c = -1;
        if (scan(line, "  open %lf ms%n", &a) || scan(line, "  first call %lf ms%n", &a)) {
            ++matched;
            EXPECT_GE(a, 0.0) << line;
        } else if (scan(line, "  7 calls: min %lf ms, median %lf ms, max %lf ms%n", &a, &b,
                        &c)) {
            ++matched;
            EXPECT_LE(a, b);
            EXPECT_LE(b, c);
        } else if (scan(line, "  %lf calls per second%n", &a)) {
            ++matched;
            EXPECT_GT(a, 0.0);
        }
    }
    EXPECT_EQ(matched, 4) << text.out;

    const ProgramResult json =
        Run({"run", DataPath("segmenter.model"), image, "--repeat=5", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<rapidjson::Document> docs = JsonLines(json);
    ASSERT_EQ(docs.size(), 1u);
    const rapidjson::Value& t = docs[0]["timing"];
    EXPECT_EQ(t["calls"].GetInt(), 5);
    EXPECT_GT(t["open_ms"].GetDouble(), 0.0);
    EXPECT_GE(t["first_ms"].GetDouble(), 0.0);
    EXPECT_LE(t["min_ms"].GetDouble(), t["median_ms"].GetDouble());
    EXPECT_LE(t["median_ms"].GetDouble(), t["max_ms"].GetDouble());
    EXPECT_GT(t["calls_per_second"].GetDouble(), 0.0);
}

#if !defined(_WIN32)
// What the program writes to its standard error when that is a terminal
// (a pseudo-terminal here), with the standard output into a file.
std::string StderrOnATerminal(const std::vector<std::string>& args,
                              const fs::path& folder, int& status) {
    std::string text;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return text;
    const std::string slave = ptsname(master);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (folder / "tty.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR, 0);
    std::vector<std::string> all{ToolPath().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        // Read as it comes, so that the terminal's buffer never fills.
        char buf[4096];
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(master);
    return text;
}

// Calls that take over a second show their progress on a terminal, and
// only there.
TEST_F(ToolRunTest, AProgressLineOnlyOnATerminal) {
    const std::string image = dir_.Put("big.png", Encode(Pattern(1600, 1200, 3), "png"));
    // The first call's time decides how many calls make over two seconds.
    const ProgramResult once =
        Run({"run", DataPath("segmenter.model"), image, "--repeat=1", "--json"});
    ASSERT_EQ(once.status, 0) << once.err;
    rapidjson::Document doc;
    doc.Parse(Lines(once.out).at(0).c_str());
    const double ms = std::max(doc["timing"]["min_ms"].GetDouble(), 0.01);
    const std::string calls = std::to_string(static_cast<int>(2500.0 / ms) + 1);
    const std::vector<std::string> args{"run", DataPath("segmenter.model"), image,
                                        "--repeat", calls};
    int status = -1;
    const std::string tty = StderrOnATerminal(args, dir_.path(), status);
    EXPECT_EQ(status, 0) << tty;
    EXPECT_NE(tty.find("\r" + image + ": call "), std::string::npos) << tty;
    EXPECT_NE(tty.find(" of " + calls), std::string::npos) << tty;
    const ProgramResult file = Run(args);
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err.find(": call "), std::string::npos) << file.err;
}
#endif

}  // namespace
}  // namespace tervix::engine_test
