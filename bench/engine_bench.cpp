// The CPU engine against its own floor, in one run:
//
//  - a whole Tervix_Cls_Infer through the shipped library (the library's
//    dispatch, the module's checks, resize, normalisation, the forward pass
//    and the decoding) against the same engine's forward pass alone on a
//    blob prepared once;
//  - one open through Tervix_Init (and its close) against the engine's own
//    load of the same body bytes (and its release);
//  - the forward pass at each thread count, for the default of Tervix_Init
//    value 0.
//
// Contenders alternate (A B B A ...) so that a slow spell of the machine
// falls on both; blocks of rounds give ratios of medians, and the table
// the median block with the range of all.
//
//   tervix_engine_bench FOLDER   FOLDER holds NAME.onnx and NAME.model of
//                                make_engine_models.py and tervix-model pack
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/dnn.hpp>

#include "engine.h"
#include "preprocess.h"
#include "tervix.h"
#include "tervix_vision.h"

namespace {

using tervix::backend::BodyKind;
using tervix::backend::Engine;
using tervix::backend::InputForm;
using tervix::backend::BodyBytes;
using tervix::backend::LoadEngine;
using tervix::backend::Tensor;
using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Pair {
    double a = 0, b = 0, ratio = 0;  // medians over the blocks
    double lowest = 0, highest = 0;  // of the blocks' ratios
};

constexpr int kBlocks = 7;

// Rounds of A then B, or B then A, by turns, in kBlocks blocks. Each block
// gives the ratio of its two medians (a pair of neighbouring rounds shares
// the machine's state, its caches and the heap the other left, so single
// rounds' ratios scatter more than either side does); the result is the
// median block, with the range of all.
Pair Alternate(int rounds, const std::function<void()>& a,
               const std::function<void()>& b) {
    a();  // warm both
    b();
    std::vector<double> as, bs, ratios;
    for (int block = 0; block < kBlocks; ++block) {
        std::vector<double> ta, tb;
        for (int i = 0; i < rounds; ++i) {
            if (i % 2 == 0) {
                ta.push_back(Seconds(a));
                tb.push_back(Seconds(b));
            } else {
                tb.push_back(Seconds(b));
                ta.push_back(Seconds(a));
            }
        }
        as.push_back(Median(ta));
        bs.push_back(Median(tb));
        ratios.push_back(as.back() / bs.back());
    }
    Pair p{Median(as), Median(bs), Median(ratios), 0, 0};
    p.lowest = *std::min_element(ratios.begin(), ratios.end());
    p.highest = *std::max_element(ratios.begin(), ratios.end());
    return p;
}

std::vector<uint8_t> ReadBody(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

BodyBytes View(const std::vector<uint8_t>& body) {
    return BodyBytes{body.data(), body.size()};
}

std::string Ms(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", s * 1e3);
    return text;
}

void Row(const std::string& measure, const Pair& p, const char* target,
         bool met) {
    std::printf("| %s | %s | %s | %.3fx | %.3fx to %.3fx | %s | %s |\n",
                measure.c_str(), Ms(p.a).c_str(), Ms(p.b).c_str(), p.ratio,
                p.lowest, p.highest, target,
                *target ? (met ? "met" : "MISSED") : "");
}

// An image with some structure, as a camera would hand it in.
struct Picture {
    std::vector<uint8_t> pixels;
    TervixImage image{};
    Picture(int width, int height, int order) {
        pixels.resize(static_cast<size_t>(width) * height * 3);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
        }
        image = TervixImage{width, height, 3, width * 3, order, {0, 0, 0, 0},
                            pixels.data()};
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tervix_engine_bench FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string model = folder + "/convnet224.model";
    const std::vector<uint8_t> body = ReadBody(folder + "/convnet224.onnx");
    const std::vector<uint8_t> tiny = ReadBody(folder + "/tiny64.onnx");
    if (body.empty() || tiny.empty()) {
        std::fprintf(stderr, "tervix_engine_bench: no networks in %s\n", argv[1]);
        return 1;
    }
    // Holds the library's initialisation, so that a close never releases
    // the back-ends between rounds.
    Tervix_InitGlobalLog();
    const TervixHandle handle = Tervix_Init(model.c_str(), 0, DEVICE_CPU, 0);
    if (handle == 0) {
        std::fprintf(stderr, "tervix_engine_bench: cannot open %s\n", model.c_str());
        return 1;
    }
    const auto engine = LoadEngine(BodyKind::kOnnx, View(body), 0);

    std::printf("| Measure | Result | Baseline | Ratio | Blocks' ratios | Target | Verdict |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    std::vector<float> scores(1000);
    for (const auto& size : {std::pair<int, int>{224, 224}, {640, 480}}) {
        Picture picture(size.first, size.second,
                        size.first == 224 ? TERVIX_PIXELS_AS_STORED : TERVIX_PIXELS_BGR);
        InputForm form;
        form.width = form.height = 224;
        form.channels = 3;
        Tensor blob;
        tervix::backend::MakeInputTensor(picture.image, form, blob);
        TervixClass best{};
        const Pair p = Alternate(
            60,
            [&] { Tervix_Cls_Infer(handle, &picture.image, &best, scores.data()); },
            [&] { engine->Forward("data", blob); });
        char name[160];
        std::snprintf(name, sizeof name,
                      "Tervix_Cls_Infer, %dx%d %s image, vs the engine's "
                      "forward on a prepared blob (convnet224)",
                      size.first, size.second,
                      size.first == 224 ? "RGB" : "BGR");
        Row(name, p, "<= 1.10x", p.ratio <= 1.10);
        // Of that, the module's preprocessing alone.
        Tensor scratch;
        const Pair pre = Alternate(
            60, [&] { tervix::backend::MakeInputTensor(picture.image, form, scratch); },
            [&] { engine->Forward("data", blob); });
        std::snprintf(name, sizeof name,
                      "  of which resize and normalisation of the %dx%d image "
                      "alone, vs the forward",
                      size.first, size.second);
        Row(name, pre, "", false);
    }

    const Pair open = Alternate(
        16,
        [&] {
            const TervixHandle h = Tervix_Init(model.c_str(), 0, DEVICE_CPU, 0);
            Tervix_Close(h);
        },
        [&] { LoadEngine(BodyKind::kOnnx, View(body), 0).reset(); });
    Row("Open through Tervix_Init and close, vs the engine's load of the same "
        "bytes in memory (convnet224)",
        open, "", false);
    // What an application that uses OpenCV itself does: load the network
    // from its file.
    const std::string onnx_path = folder + "/convnet224.onnx";
    const Pair open_file = Alternate(
        16,
        [&] {
            const TervixHandle h = Tervix_Init(model.c_str(), 0, DEVICE_CPU, 0);
            Tervix_Close(h);
        },
        [&] { cv::dnn::readNetFromONNX(onnx_path); });
    Row("Open through Tervix_Init and close, vs OpenCV's own load of the "
        "network's file, readNetFromONNX(path) (convnet224)",
        open_file, "<= 1.05x", open_file.ratio <= 1.05);
    // What a checked open adds: a process that loads and runs the body once.
    const Pair checked = Alternate(
        8,
        [&] {
            const TervixHandle h =
                Tervix_Init(model.c_str(), 0, DEVICE_CPU, TERVIX_OPEN_CHECKED);
            Tervix_Close(h);
        },
        [&] {
            const TervixHandle h = Tervix_Init(model.c_str(), 0, DEVICE_CPU, 0);
            Tervix_Close(h);
        });
    Row("Checked open (TERVIX_OPEN_CHECKED) and close, vs an unchecked one "
        "(convnet224)",
        checked, "", false);
    Tervix_Close(handle);

    // Threads: every count's engine forward in turns, many rounds.
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> counts = {1, 2, 3, 4, 6, 8};
    if (cpus > 8) counts.push_back(cpus);
    std::printf("\n| Threads | convnet224 forward | tiny64 forward |\n|---|---|---|\n");
    std::vector<std::vector<double>> times[2];
    std::fflush(stdout);
    const std::vector<uint8_t>* bodies[2] = {&body, &tiny};
    const int sizes[2] = {224, 64};
    std::vector<double> medians[2];
    for (int n = 0; n < 2; ++n) {
        std::vector<std::unique_ptr<Engine>> engines;
        for (int t : counts) {
            engines.push_back(LoadEngine(BodyKind::kOnnx, View(*bodies[n]), t));
        }
        Tensor blob;
        blob.shape = {1, 3, sizes[n], sizes[n]};
        blob.values.assign(static_cast<size_t>(3) * sizes[n] * sizes[n], 0.25f);
        times[n].resize(counts.size());
        const int rounds = n == 0 ? 60 : 400;
        for (auto& e : engines) e->Forward("data", blob);
        for (int r = 0; r < rounds; ++r) {
            for (size_t i = 0; i < engines.size(); ++i) {
                const size_t k = (i + r) % engines.size();
                times[n][k].push_back(Seconds([&] { engines[k]->Forward("data", blob); }));
            }
        }
        for (auto& t : times[n]) medians[n].push_back(Median(t));
    }
    for (size_t i = 0; i < counts.size(); ++i) {
        std::printf("| %d | %s | %s |\n", counts[i], Ms(medians[0][i]).c_str(),
                    Ms(medians[1][i]).c_str());
    }
    for (int n = 0; n < 2; ++n) {
        const size_t best = static_cast<size_t>(
            std::min_element(medians[n].begin(), medians[n].end()) - medians[n].begin());
        std::printf("\nFastest for %s: %d threads.", n == 0 ? "convnet224" : "tiny64",
                    counts[best]);
    }
    std::printf("\n");
    Tervix_UnInitGlobalLog();
    return 0;
}
