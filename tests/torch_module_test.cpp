// The TorchScript engine module, tervixdll.dll, as an application meets it:
// through libtervix.so in a folder laid out as dist/linux is, answers
// compared with torch's own; and loaded directly, for the reasons of the
// opens it refuses (the library hands an application no reason).
#include "support/box_checks.h"
#include "support/temp_dir.h"
#include "support/torch_models.h"

#include "platform/platform.h"
#include "tervix.h"
#include "tervix_vision.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tervix::test_support::ReadTorchReference;
using tervix::test_support::TempDir;
using tervix::test_support::TorchCase;
using tervix::test_support::TorchModel;

#define TORCH_TEST_EXPORTS(X)                                                \
    X(Tervix_Init) X(Tervix_Close) X(Tervix_GetDeviceInfo)                   \
    X(Tervix_GetInputInfo) X(Tervix_GetModelType) X(Tervix_GetErrorString)   \
    X(Tervix_Cls_Infer) X(Tervix_Det_Infer) X(Tervix_Det_InferV2)            \
    X(Tervix_Seg_Infer) X(Tervix_Seg_InferV2) X(Tervix_Seg_InferV3)          \
    X(Tervix_GetLabelName) X(Tervix_GetClassNum)

// The exports of one loaded file: the library or a module.
struct Exports {
    tervix::platform::Module module = nullptr;
#define TORCH_TEST_MEMBER(name) decltype(&::name) name = nullptr;
    TORCH_TEST_EXPORTS(TORCH_TEST_MEMBER)
#undef TORCH_TEST_MEMBER

    explicit Exports(const std::string& path) {
        module = tervix::platform::LoadModule(path.c_str());
        if (module == nullptr) return;
#define TORCH_TEST_FIND(name) \
    name = reinterpret_cast<decltype(name)>(tervix::platform::FindSymbol(module, #name));
        TORCH_TEST_EXPORTS(TORCH_TEST_FIND)
#undef TORCH_TEST_FIND
    }
    bool Complete() const {
        bool all = module != nullptr;
#define TORCH_TEST_CHECK(name) all = all && name != nullptr;
        TORCH_TEST_EXPORTS(TORCH_TEST_CHECK)
#undef TORCH_TEST_CHECK
        return all;
    }
};

// A folder as dist/linux is: the library with both engine modules and their
// sub-directories beside it, as links to the built files.
class AppFolder {
public:
    AppFolder() : dir_("tervix-torch-app") {
        Link(TERVIX_LIBRARY_FILE, "libtervix.so");
        Link(TERVIX_ENGINE_DIR "/tervixdll.dll", "tervixdll.dll");
        Link(TERVIX_ENGINE_DIR "/tervixcpudll.dll", "tervixcpudll.dll");
        // The CPU module loads ONNX Runtime from its openvino/.
        Link(TERVIX_ENGINE_DIR "/openvino", "openvino");
        for (const char* sub : {"libtorch", "tensorrt"}) {
            fs::create_directory(dir_.path() / sub);
        }
        Link(TERVIX_ENGINE_DIR "/libtorch/" TERVIX_TORCH_ENGINE_FILE,
             "libtorch/" TERVIX_TORCH_ENGINE_FILE);
    }
    std::string Library() const { return dir_.PathOf("libtervix.so"); }

private:
    void Link(const char* target, const char* name) {
        std::error_code error;
        fs::create_symlink(fs::absolute(target), dir_.path() / name, error);
        EXPECT_FALSE(error) << name << ": " << error.message();
    }
    TempDir dir_;
};

// The library of one folder for the whole test program: the system hands
// back a library already loaded.
const Exports& Library() {
    static AppFolder folder;
    static Exports library(folder.Library());
    return library;
}

const Exports& Module() {
    static Exports module(TERVIX_ENGINE_DIR "/tervixdll.dll");
    return module;
}

class TorchModule : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Library().Complete()) << "the library's exports";
        ASSERT_TRUE(Module().Complete()) << "the module's exports";
    }
    const Exports& lib = Library();
};

// An open model, closed at the end.
class Opened {
public:
    Opened(const Exports& via, const std::string& path, int32_t threads = 0,
           int32_t device = DEVICE_CPU)
        : via_(via), handle_(via.Tervix_Init(path.c_str(), threads, device, 0)) {}
    ~Opened() {
        if (handle_ != 0) via_.Tervix_Close(handle_);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    TervixHandle get() const { return handle_; }
    std::string Error() const { return via_.Tervix_GetErrorString(handle_); }

private:
    const Exports& via_;
    TervixHandle handle_;
};

// A reference image as the data contract's record, its pixels in RGB or,
// with `bgr`, in BGR order.
struct Image {
    std::vector<uint8_t> pixels;
    TervixImage record{};
    Image(const TorchCase& c, bool bgr = false) : pixels(c.pixels) {
        if (bgr) {
            for (size_t i = 0; i + 2 < pixels.size(); i += 3) std::swap(pixels[i], pixels[i + 2]);
        }
        record.width = c.width;
        record.height = c.height;
        record.channels = c.channels;
        record.stride = c.width * c.channels;
        record.pixel_order = bgr ? TERVIX_PIXELS_BGR : TERVIX_PIXELS_AS_STORED;
        record.pixels = pixels.data();
    }
    const TervixImage* get() const { return &record; }
};

constexpr float kTolerance = 1e-4f;

// What an application does with any classifier file: open, classify,
// close. The same code serves an ONNX and a TorchScript model.
struct Classified {
    bool ok = false;
    std::string error;
    TervixClass best{-1, -1.0f};
    std::vector<float> scores;
    std::string label;
};

Classified ClassifyWith(const Exports& lib, TervixHandle model, const TervixImage* image) {
    Classified out;
    const int32_t classes = lib.Tervix_GetClassNum(model);
    out.scores.assign(static_cast<size_t>(std::max(classes, 0)) + 1, -7.0f);
    out.ok = lib.Tervix_Cls_Infer(model, const_cast<TervixImage*>(image), &out.best,
                                  out.scores.data()) == 1;
    if (!out.ok) {
        out.error = lib.Tervix_GetErrorString(model);
        return out;
    }
    EXPECT_EQ(out.scores.back(), -7.0f) << "written past the class count";
    out.scores.pop_back();
    char label[TERVIX_LABEL_SIZE] = "";
    if (lib.Tervix_GetLabelName(model, label, out.best.index) == 1) out.label = label;
    return out;
}

void ExpectScores(const Classified& got, const TorchCase& c,
                  const std::vector<std::string>& labels) {
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.scores.size(), c.scores.size());
    size_t best = 0;
    for (size_t k = 0; k < c.scores.size(); ++k) {
        EXPECT_NEAR(got.scores[k], c.scores[k], kTolerance) << "class " << k;
        if (c.scores[k] > c.scores[best]) best = k;
    }
    EXPECT_EQ(got.best.index, static_cast<int32_t>(best));
    EXPECT_NEAR(got.best.score, c.scores[best], kTolerance);
    EXPECT_EQ(got.label, labels[best]);
}

TEST_F(TorchModule, ClassifierAnswersAsTorchDid) {
    auto ref = ReadTorchReference("torch_classifier");
    ASSERT_FALSE(ref.cases.empty());
    Opened model(lib, TorchModel("torch_classifier"));
    ASSERT_NE(model.get(), 0u) << Module().Tervix_GetErrorString(0);
    EXPECT_EQ(lib.Tervix_GetClassNum(model.get()), 4);
    EXPECT_EQ(lib.Tervix_GetModelType(model.get()), 1);  // model_type 0
    for (const TorchCase& c : ref.cases) {
        for (bool bgr : {false, true}) {
            SCOPED_TRACE(bgr ? "BGR" : "RGB");
            Image image(c, bgr);
            ExpectScores(ClassifyWith(lib, model.get(), image.get()), c, ref.labels);
        }
    }
}

// The input is the inference size of the training parameters
// (infer_width x infer_height, not the training width x height), and the
// forward's own argument name.
TEST_F(TorchModule, InputInfoComesFromTheTrainingParameters) {
    Opened model(lib, TorchModel("torch_detector"));
    ASSERT_NE(model.get(), 0u);
    int32_t width = 0, height = 0, channels = 0, batch = 0;
    char name[TERVIX_NAME_SIZE] = "unchanged";
    ASSERT_EQ(lib.Tervix_GetInputInfo(model.get(), &width, &height, &channels, &batch, name), 1);
    EXPECT_EQ(width, 40);
    EXPECT_EQ(height, 30);
    EXPECT_EQ(channels, 3);
    EXPECT_EQ(batch, 1);
    EXPECT_STREQ(name, "x");
}

TEST_F(TorchModule, SegmenterTakesTheFirstTensorOfItsDict) {
    auto ref = ReadTorchReference("torch_segmenter");
    ASSERT_FALSE(ref.cases.empty());
    Opened model(lib, TorchModel("torch_segmenter"));
    ASSERT_NE(model.get(), 0u) << Module().Tervix_GetErrorString(0);
    ASSERT_EQ(lib.Tervix_GetClassNum(model.get()), 3);
    EXPECT_EQ(lib.Tervix_GetModelType(model.get()), 3);  // model_type 2
    for (const TorchCase& c : ref.cases) {
        Image image(c);
        const size_t pixels = static_cast<size_t>(c.width) * c.height;
        std::vector<uint8_t> mask(pixels, 0xEE), mask_v2(pixels, 0xEE);
        std::vector<float> probability(pixels, -1.0f);
        std::vector<int32_t> counts(3, -1);
        auto* input = const_cast<TervixImage*>(image.get());
        ASSERT_EQ(lib.Tervix_Seg_Infer(model.get(), input, mask.data()), 1) << model.Error();
        ASSERT_EQ(lib.Tervix_Seg_InferV2(model.get(), input, mask_v2.data(), probability.data()),
                  1) << model.Error();
        ASSERT_EQ(lib.Tervix_Seg_InferV3(model.get(), input, counts.data()), 1) << model.Error();
        ASSERT_EQ(c.mask.size(), pixels);
        size_t wrong = 0;
        for (size_t i = 0; i < pixels; ++i) {
            wrong += mask[i] != c.mask[i] || mask_v2[i] != c.mask[i];
            EXPECT_NEAR(probability[i], c.probability[i], kTolerance) << "pixel " << i;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(counts, c.pixel_counts);
    }
}

// The detector returns (features, N x 6 rows); the boxes come from the rows.
TEST_F(TorchModule, DetectorTakesTheTableOfItsTuple) {
    auto ref = ReadTorchReference("torch_detector");
    ASSERT_FALSE(ref.cases.empty());
    ASSERT_EQ(ref.score_threshold, TERVIX_DET_SCORE_THRESHOLD);
    ASSERT_EQ(ref.nms_threshold, TERVIX_DET_NMS_THRESHOLD);
    Opened model(lib, TorchModel("torch_detector"));
    ASSERT_NE(model.get(), 0u) << Module().Tervix_GetErrorString(0);
    EXPECT_EQ(lib.Tervix_GetClassNum(model.get()), 2) << "a detector's classes are its labels";
    for (const TorchCase& c : ref.cases) {
        Image image(c);
        auto* input = const_cast<TervixImage*>(image.get());
        struct Row {
            const char* what;
            int32_t capacity;
            float score_threshold;  // < 0: Tervix_Det_Infer's defaults
        };
        const Row rows[] = {
            {"defaults", 16, -1.0f},
            {"capacity 2", 2, -1.0f},
            {"threshold 0.5", 16, 0.5f},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            std::vector<TervixBox> boxes(static_cast<size_t>(row.capacity) + 1);
            boxes.back().class_index = -9;
            int32_t found = -1;
            const uint8_t ok = row.score_threshold < 0
                ? lib.Tervix_Det_Infer(model.get(), input, boxes.data(), row.capacity, &found)
                : lib.Tervix_Det_InferV2(model.get(), input, boxes.data(), row.capacity, &found,
                                         row.score_threshold, TERVIX_DET_NMS_THRESHOLD);
            ASSERT_EQ(ok, 1) << model.Error();
            // Raising the threshold only drops boxes here: the one box the
            // suppression removes overlaps a better one that stays.
            std::vector<tervix::test_support::TorchBox> expected;
            for (const auto& b : c.boxes) {
                if (b.score >= row.score_threshold) expected.push_back(b);
            }
            if (expected.size() > static_cast<size_t>(row.capacity)) expected.resize(row.capacity);
            ASSERT_EQ(found, static_cast<int32_t>(expected.size()));
            tervix::test_support::ExpectSameBoxes(boxes.data(), expected, kTolerance);
            EXPECT_EQ(boxes.back().class_index, -9) << "written past the capacity";
        }
    }
}

// The library sends a TORCH file here whatever the device code; the model
// runs on the CPU, and the device information says so.
TEST_F(TorchModule, EveryDeviceCodeRunsOnTheCpu) {
    auto ref = ReadTorchReference("torch_classifier");
    ASSERT_FALSE(ref.cases.empty());
    // The library asks the GPU module, then this one: with no GPU module
    // beside it, an application reads this module's text.
    for (const Exports* via : {&Module(), &lib}) {
        char info[TERVIX_DEVICE_INFO_SIZE] = "";
        ASSERT_EQ(via->Tervix_GetDeviceInfo(info), 1);
        EXPECT_NE(std::string(info).find("CPU"), std::string::npos) << info;
        EXPECT_NE(std::string(info).find("LibTorch"), std::string::npos) << info;
    }
    for (int32_t device : {int32_t{DEVICE_CPU}, int32_t{DEVICE_GPU}, int32_t{7}}) {
        SCOPED_TRACE("device " + std::to_string(device));
        Opened model(lib, TorchModel("torch_classifier"), 0, device);
        ASSERT_NE(model.get(), 0u) << Module().Tervix_GetErrorString(0);
        Image image(ref.cases[0]);
        ExpectScores(ClassifyWith(lib, model.get(), image.get()), ref.cases[0], ref.labels);
    }
}

// Any threads value gives the same answers; one far above the CPU count
// runs on every CPU rather than asking OpenMP for threads it cannot start.
TEST_F(TorchModule, ThreadsValuesGiveTheSameAnswers) {
    auto ref = ReadTorchReference("torch_classifier");
    ASSERT_FALSE(ref.cases.empty());
    for (int32_t threads : {0, 1, 3, 1 << 30}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        Opened model(lib, TorchModel("torch_classifier"), threads);
        ASSERT_NE(model.get(), 0u) << Module().Tervix_GetErrorString(0);
        Image image(ref.cases[1]);
        ExpectScores(ClassifyWith(lib, model.get(), image.get()), ref.cases[1], ref.labels);
    }
}

// One application, two engines, one process: the ONNX twin of the
// classifier on the CPU engine and the TorchScript one here, by turns,
// through the same code, with the same answers.
TEST_F(TorchModule, OnnxAndTorchScriptModelsTakeTurnsInOneProcess) {
    auto ref = ReadTorchReference("torch_classifier");
    ASSERT_FALSE(ref.cases.empty());
    const std::string onnx = std::string(TERVIX_TORCH_MODELS) + "/torch_classifier_onnx.onx";
    Opened torch(lib, TorchModel("torch_classifier"));
    Opened cpu(lib, onnx);
    ASSERT_NE(torch.get(), 0u);
    ASSERT_NE(cpu.get(), 0u);
    ASSERT_NE(torch.get(), cpu.get());
    for (int round = 0; round < 3; ++round) {
        for (const TorchCase& c : ref.cases) {
            Image image(c);
            for (const Opened* model : {&torch, &cpu, &torch}) {
                SCOPED_TRACE(model == &cpu ? "ONNX on the CPU engine" : "TorchScript");
                ExpectScores(ClassifyWith(lib, model->get(), image.get()), c, ref.labels);
            }
        }
    }
}

// A network that keeps its input between calls (self.prev = x, a frame
// difference) must find each call's own input kept, not a view of a buffer
// that the module fills anew for the next call, or frees after the blank
// run of Tervix_GetClassNum (at 1024 x 1024 that memory goes back to the
// system, and reading it would crash the host).
TEST_F(TorchModule, ANetworkMayKeepItsInput) {
    for (const char* name : {"torch_frame_difference", "torch_frame_difference_large"}) {
        SCOPED_TRACE(name);
        auto ref = ReadTorchReference(name);
        ASSERT_EQ(ref.cases.size(), 2u);
        Opened model(lib, TorchModel(name));
        ASSERT_NE(model.get(), 0u) << Module().Tervix_GetErrorString(0);
        // The blank run: the network keeps a tensor of zeros.
        ASSERT_EQ(lib.Tervix_GetClassNum(model.get()), 2);
        Image first(ref.cases[0]), second(ref.cases[1]);
        // Image 0 after the blank input, image 1 after image 0, and image 0
        // after image 1, whose difference is the same as the one before.
        ExpectScores(ClassifyWith(lib, model.get(), first.get()), ref.cases[0], ref.labels);
        ExpectScores(ClassifyWith(lib, model.get(), second.get()), ref.cases[1], ref.labels);
        ExpectScores(ClassifyWith(lib, model.get(), first.get()), ref.cases[1], ref.labels);
    }
}

// The module loads its engine, libtorch/ beside its own file, at its first
// TORCH open. A copy of the module in a folder of its own is an instance of
// its own, whose engine is what that folder's libtorch/ holds: before the
// open its device information says what it knows without LibTorch; an
// engine it cannot load refuses the open with the loader's reason, which
// names the file.
TEST_F(TorchModule, LoadsItsEngineAtTheFirstTorchOpen) {
    struct Row {
        const char* what;
        const char* engine;  // what lies in libtorch/ under the engine's name
        const char* reason;  // empty: the open succeeds
    };
    const Row rows[] = {
        {"no engine library", nullptr, "cannot load the TorchScript engine"},
        {"another module in its place", TERVIX_CPU_MODULE_FILE,
         "is not the one this module was built with"},
        {"the engine library", TERVIX_ENGINE_DIR "/libtorch/" TERVIX_TORCH_ENGINE_FILE, ""},
    };
    auto ref = ReadTorchReference("torch_classifier");
    ASSERT_FALSE(ref.cases.empty());
    int row_number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("tervix-torch-copy-" + std::to_string(row_number++));
        fs::copy_file(TERVIX_ENGINE_DIR "/tervixdll.dll", dir.path() / "tervixdll.dll");
        fs::create_directory(dir.path() / "libtorch");
        const fs::path engine = dir.path() / "libtorch" / TERVIX_TORCH_ENGINE_FILE;
        if (row.engine != nullptr) fs::create_symlink(row.engine, engine);
        Exports copy(dir.PathOf("tervixdll.dll"));
        ASSERT_TRUE(copy.Complete());
        ASSERT_NE(copy.module, Module().module) << "the copy is the same instance";

        char info[TERVIX_DEVICE_INFO_SIZE] = "";
        ASSERT_EQ(copy.Tervix_GetDeviceInfo(info), 1);
        EXPECT_NE(std::string(info).find("loaded at the first TORCH open"), std::string::npos)
            << info;
        Opened model(copy, TorchModel("torch_classifier"));
        ASSERT_EQ(copy.Tervix_GetDeviceInfo(info), 1);
        if (*row.reason != '\0') {
            EXPECT_EQ(model.get(), 0u);
            const std::string reason = copy.Tervix_GetErrorString(0);
            EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
            EXPECT_NE(reason.find(engine.string()), std::string::npos) << reason;
            EXPECT_NE(std::string(info).find("loaded at the first TORCH open"),
                      std::string::npos) << info;
            continue;
        }
        ASSERT_NE(model.get(), 0u) << copy.Tervix_GetErrorString(0);
        Image image(ref.cases[0]);
        ExpectScores(ClassifyWith(copy, model.get(), image.get()), ref.cases[0], ref.labels);
        // Now it names LibTorch's version and the BLAS in use.
        EXPECT_NE(std::string(info).find("LibTorch 1."), std::string::npos) << info;
        EXPECT_NE(std::string(info).find("BLAS"), std::string::npos) << info;
    }
}

// A network of tests/models/torchvision_nets.py: its image and torch's
// answer for it, read from NAME.refs.json and the files it names.
struct VisionNet {
    std::string task;
    int32_t size = 0;
    int32_t classes = 0;
    std::vector<uint8_t> pixels;
    std::vector<float> probabilities;  // classify
    std::vector<uint8_t> mask;         // segment: the class of each pixel
    std::vector<float> probability;    // segment: its probability
};

std::string VisionFile(const std::string& name) {
    return std::string(TERVIX_TORCH_VISION_MODELS) + "/" + name;
}

bool ReadVisionNet(const std::string& name, VisionNet& net) {
    rapidjson::Document doc;
    doc.Parse(tervix::test_support::Contents(VisionFile(name + ".refs.json")).c_str());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    auto text = [&](const char* key) {
        auto it = doc.FindMember(key);
        return it != doc.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString())
                                                             : std::string();
    };
    auto integer = [&](const char* key) {
        auto it = doc.FindMember(key);
        return it != doc.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
    };
    net.task = text("task");
    net.size = integer("width");
    const std::string pixels = tervix::test_support::Contents(VisionFile(text("image_file")));
    net.pixels.assign(pixels.begin(), pixels.end());
    if (net.task == "classify") {
        auto it = doc.FindMember("probabilities");
        if (it == doc.MemberEnd() || !it->value.IsArray()) return false;
        for (const auto& v : it->value.GetArray()) {
            if (v.IsNumber()) net.probabilities.push_back(static_cast<float>(v.GetDouble()));
        }
        net.classes = static_cast<int32_t>(net.probabilities.size());
    } else {
        net.classes = integer("classes");
        const std::string mask = tervix::test_support::Contents(VisionFile(text("mask_file")));
        net.mask.assign(mask.begin(), mask.end());
        const std::string prob =
            tervix::test_support::Contents(VisionFile(text("probability_file")));
        net.probability.resize(prob.size() / sizeof(float));
        std::memcpy(net.probability.data(), prob.data(), net.probability.size() * sizeof(float));
    }
    return net.pixels.size() == static_cast<size_t>(net.size) * net.size * 3;
}

// Real architectures, traced, through the library and this module, against
// torch's own answers for the same image: classifiers' probabilities, and
// a segmenter's class and probability per pixel (the class may differ at
// the few pixels where torch's two best lie closer than the rounding).
TEST_F(TorchModule, TorchvisionNetworksAnswerAsTorchDid) {
    for (const char* name : {"resnet18", "mobilenet_v3_small", "lraspp_mobilenet_v3_large"}) {
        SCOPED_TRACE(name);
        VisionNet net;
        ASSERT_TRUE(ReadVisionNet(name, net)) << "no references for " << name;
        // One thread: under AddressSanitizer, LeakSanitizer's scan at exit
        // crashes in a process where LibTorch's OpenMP workers ran these
        // networks (seen with 3 threads; the answers were right).
        Opened model(lib, VisionFile(std::string(name) + ".torch.model"), 1);
        ASSERT_NE(model.get(), 0u) << Module().Tervix_GetErrorString(0);
        ASSERT_EQ(lib.Tervix_GetClassNum(model.get()), net.classes);
        TervixImage image{};
        image.width = image.height = net.size;
        image.channels = 3;
        image.stride = net.size * 3;
        image.pixel_order = TERVIX_PIXELS_AS_STORED;
        image.pixels = net.pixels.data();
        if (net.task == "classify") {
            std::vector<float> scores(static_cast<size_t>(net.classes), -1.0f);
            TervixClass best{-1, -1.0f};
            ASSERT_EQ(lib.Tervix_Cls_Infer(model.get(), &image, &best, scores.data()), 1)
                << model.Error();
            const auto top = std::max_element(net.probabilities.begin(), net.probabilities.end());
            EXPECT_EQ(best.index, static_cast<int32_t>(top - net.probabilities.begin()));
            float worst = 0;
            for (size_t k = 0; k < scores.size(); ++k) {
                worst = std::max(worst, std::fabs(scores[k] - net.probabilities[k]));
            }
            EXPECT_LT(worst, 1e-4f);
            continue;
        }
        const size_t pixels = static_cast<size_t>(net.size) * net.size;
        ASSERT_EQ(net.mask.size(), pixels);
        std::vector<uint8_t> mask(pixels, 0xEE);
        std::vector<float> probability(pixels, -1.0f);
        ASSERT_EQ(lib.Tervix_Seg_InferV2(model.get(), &image, mask.data(), probability.data()), 1)
            << model.Error();
        size_t differ = 0;
        float worst = 0;
        for (size_t i = 0; i < pixels; ++i) {
            differ += mask[i] != net.mask[i];
            worst = std::max(worst, std::fabs(probability[i] - net.probability[i]));
        }
        EXPECT_LT(worst, 1e-4f);
        EXPECT_LE(differ, pixels / 1000) << differ << " pixels of another class";
    }
}

std::string ReadAll(const std::string& path) {
    return tervix::test_support::Contents(path);
}

std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& b : out) b = static_cast<char>(random());
    return out;
}

// TORCH files whose body this engine cannot run: a 0 handle through the
// library and the module, the module's reason, and the module still opens
// a good file afterwards.
TEST_F(TorchModule, RefusesBodiesItCannotLoad) {
    const std::string good = ReadAll(TorchModel("torch_classifier"));
    ASSERT_GT(good.size(), 4096u + 1000u);
    const std::string header = good.substr(0, 4096);
    const std::string body = good.substr(4096);
    auto body_of = [](const char* name) { return ReadAll(TorchModel(name)).substr(4096); };
    TempDir dir("tervix-torch-bad");

    struct Row {
        const char* what;
        std::string body;
        int32_t threads;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"zero length", "", 0, "no model body"},
        {"random bytes", RandomBytes(5000, 3), 0, "not a TorchScript archive"},
        {"truncated to 100 bytes", body.substr(0, 100), 0, "not a loadable TorchScript archive"},
        {"truncated to half", body.substr(0, body.size() / 2), 0,
         "not a loadable TorchScript archive"},
        {"one byte short", body.substr(0, body.size() - 1), 0,
         "not a loadable TorchScript archive"},
        {"an ONNX body", body_of("torch_onnx_body"), 0, "not a TorchScript archive"},
        {"a zip without a module", body_of("torch_plain_zip"), 0,
         "not a loadable TorchScript archive"},
        {"forward(x, y)", body_of("torch_arity2"), 0, "forward takes 2 inputs"},
        {"forward()", body_of("torch_arity0"), 0, "forward takes 0 inputs"},
        {"forward(xs: List[Tensor])", body_of("torch_list_input"), 0, "not a Tensor"},
        {"forward returning an int", body_of("torch_no_tensor"), 0, "holds no tensor"},
        {"negative threads", body, -1, "negative"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir.Put("bad.pt", header + row.body);
        ASSERT_FALSE(path.empty());
        tervix::test_support::RefusedLoadScope refused;
        Opened direct(Module(), path, row.threads);
        EXPECT_EQ(direct.get(), 0u);
        const std::string reason = Module().Tervix_GetErrorString(0);
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
        Opened through(lib, path, row.threads);
        EXPECT_EQ(through.get(), 0u);
    }
    Opened after(lib, TorchModel("torch_classifier"));
    EXPECT_NE(after.get(), 0u) << Module().Tervix_GetErrorString(0);
}

// A forward that fails when run: the call gives 0 and the model's reason,
// and the model answers again afterwards where it can.
TEST_F(TorchModule, ForwardFailuresAreFailedCallsWithReasons) {
    auto ref = ReadTorchReference("torch_classifier");
    ASSERT_FALSE(ref.cases.empty());
    Image image(ref.cases[0]);
    auto* input = const_cast<TervixImage*>(image.get());
    struct Row {
        const char* model;
        const char* reason;
    };
    const Row rows[] = {
        {"torch_empty_list", "forward returned no tensor"},
        {"torch_wrong_channels", "TorchScript forward failed"},
        // 10 scores where Tervix_GetClassNum says 4: no write past a buffer
        // of 4.
        {"torch_scores_and_table", "10 class scores, Tervix_GetClassNum 4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        Opened model(lib, TorchModel(row.model));
        ASSERT_NE(model.get(), 0u) << Module().Tervix_GetErrorString(0);
        const int32_t classes = lib.Tervix_GetClassNum(model.get());
        std::vector<float> scores(static_cast<size_t>(std::max(classes, 0)), -1.0f);
        TervixClass best{-1, -1.0f};
        EXPECT_EQ(lib.Tervix_Cls_Infer(model.get(), input, &best, scores.data()), 0);
        EXPECT_NE(model.Error().find(row.reason), std::string::npos) << model.Error();
        EXPECT_EQ(best.index, -1) << "a failed call wrote its result";
        for (float s : scores) EXPECT_EQ(s, -1.0f) << "a failed call wrote scores";
    }
}

}  // namespace
