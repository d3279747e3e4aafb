// What the module's decoding adds to the forward pass, in one run, one
// thread on both sides:
//
//  - Tervix_Det_InferV2 through the shipped library on a detector's usual
//    head (1 x 84 x 8400, yolo-transposed) at score thresholds 0.25 and
//    0.001, against the engine's forward alone on a blob prepared once;
//  - Tervix_Seg_Infer, _InferV2 and _InferV3 on 21 class maps at
//    512 x 512 (seg512, and lraspp_mobilenet_v3_large when the folder
//    holds it), against the same;
//  - the decoders alone on the forward's output, and the former
//    segmentation decoding (a softmax per pixel in double, every pixel's
//    class and probability kept at the image's size), for the record;
//  - last, each compiled form of the class-map decoding that the CPU runs
//    (baseline, AVX2, AVX-512), alone on the same maps at 1 and 3 threads.
//
// Contenders alternate (A B B A ...) in blocks, as in engine_bench.cpp.
//
//   tervix_decode_bench FOLDER   FOLDER holds NAME.onnx and NAME.model of
//                                make_decode_models.py and tervix-model pack
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "alternate.h"
#include "decode.h"
#include "engine.h"
#include "preprocess.h"
#include "tervix.h"
#include "tervix_vision.h"

namespace {

using namespace tervix::backend;

using tervix::bench::Alternate;
using tervix::bench::Median;
using tervix::bench::Pair;
using tervix::bench::ReadBody;
using tervix::bench::Row;
using tervix::bench::Seconds;

struct Picture {
    std::vector<uint8_t> pixels;
    TervixImage image{};
    explicit Picture(int side) {
        pixels.resize(static_cast<size_t>(side) * side * 3);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
        }
        image = TervixImage{side, side, 3, side * 3, 0, {0, 0, 0, 0}, pixels.data()};
    }

    // The network's input made from the picture once, as the parameters of
    // make_decode_models.py have it prepared.
    Tensor Blob() const {
        InputForm form;
        form.width = form.height = image.width;
        form.channels = 3;
        for (int c = 0; c < 3; ++c) form.scale[c] = 255;
        Tensor blob;
        MakeInputTensor(image, form, blob);
        return blob;
    }
};

// The segmentation decoding as it was: each pixel's softmax in double, the
// class and probability of every image pixel kept.
void FormerSegmentation(const Tensor& maps, int width, int height,
                        std::vector<int32_t>& index, std::vector<float>& prob) {
    const int64_t k = maps.shape[1], h = maps.shape[2], w = maps.shape[3];
    const size_t plane = static_cast<size_t>(h * w);
    std::vector<float> probs = maps.values;
    std::vector<int32_t> best(plane);
    std::vector<float> best_p(plane);
    for (size_t p = 0; p < plane; ++p) {
        ToProbabilities(probs.data() + p, static_cast<size_t>(k), plane);
        int32_t top = 0;
        for (int64_t c = 1; c < k; ++c) {
            if (probs[c * plane + p] > probs[top * plane + p]) top = static_cast<int32_t>(c);
        }
        best[p] = top;
        best_p[p] = probs[top * plane + p];
    }
    index.resize(static_cast<size_t>(width) * height);
    prob.resize(index.size());
    std::vector<int32_t> xs, ys;
    CellsOfAxis(width, 0, static_cast<int>(w), static_cast<int>(w), w, xs);
    CellsOfAxis(height, 0, static_cast<int>(h), static_cast<int>(h), h, ys);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t src = static_cast<size_t>(ys[y]) * w + xs[x];
            index[static_cast<size_t>(y) * width + x] = best[src];
            prob[static_cast<size_t>(y) * width + x] = best_p[src];
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tervix_decode_bench FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    Tervix_InitGlobalLog();
    std::printf("| Measure (one thread) | Result | Baseline | Ratio | Blocks' ratios | Target | Verdict |\n");
    std::printf("|---|---|---|---|---|---|---|\n");

    {
        const std::vector<uint8_t> body = ReadBody(folder + "/yolo640.onnx");
        const std::string model = folder + "/yolo640.model";
        const TervixHandle handle = Tervix_Init(model.c_str(), 1, DEVICE_CPU, 0);
        if (body.empty() || handle == 0) {
            std::fprintf(stderr, "tervix_decode_bench: cannot open %s\n", model.c_str());
            return 1;
        }
        const auto engine = LoadEngine(BodyKind::kOnnx, BodyBytes{body.data(), body.size()}, 1);
        Picture picture(640);
        const Tensor blob = picture.Blob();
        const Tensor head = engine->Forward("data", blob)[0].tensor;
        std::vector<TervixBox> boxes(30000);
        for (const float threshold : {0.25f, 0.001f}) {
            int32_t found = 0;
            const Pair p = Alternate(
                12,
                [&] {
                    Tervix_Det_InferV2(handle, &picture.image, boxes.data(), 30000,
                                       &found, threshold, 0.45f);
                },
                [&] { engine->Forward("data", blob); });
            char name[200];
            std::snprintf(name, sizeof name,
                          "Tervix_Det_InferV2 at %g / 0.45, 640x640, 1x84x8400 head "
                          "(yolo640, %d boxes), vs the forward on a prepared blob",
                          threshold, found);
            const bool bounded = threshold == 0.25f;
            Row(name, p, bounded ? "<= 1.10x" : "", bounded ? 1.10 : 0);
            BoxFrame frame;
            frame.layout = DetectionLayout::kYoloTransposed;
            frame.net_width = frame.net_height = 640;
            frame.place = Placement{0, 0, 640, 640};
            frame.image_width = frame.image_height = 640;
            std::vector<TervixBox> decoded;
            std::string reason;
            const Pair d = Alternate(
                12,
                [&] { DecodeDetections(head, frame, threshold, 0.45f, decoded, reason); },
                [&] { engine->Forward("data", blob); });
            std::snprintf(name, sizeof name,
                          "  of which the decoding alone (candidates, suppression), vs the forward");
            Row(name, d);
        }
        Tervix_Close(handle);
    }

    // seg512 always; lraspp when its files are there (scripts/bench makes
    // them with tests/models/torchvision_nets.py).
    const struct {
        const char* stem;
        const char* input;
        const char* shown;
    } segmenters[] = {
        {"seg512", "data", "seg512"},
        {"lraspp_mobilenet_v3_large.op13", "input", "lraspp_mobilenet_v3_large"},
    };
    std::vector<std::string> kernel_rows;  // printed last, a table of their own
    for (const auto& net : segmenters) {
        const std::vector<uint8_t> body = ReadBody(folder + "/" + net.stem + ".onnx");
        const std::string model = folder + "/" + net.stem + ".model";
        if (body.empty()) {
            std::printf("| %s: no network in the folder | | | | | | |\n", net.shown);
            continue;
        }
        const TervixHandle handle = Tervix_Init(model.c_str(), 1, DEVICE_CPU, 0);
        if (handle == 0) {
            std::fprintf(stderr, "tervix_decode_bench: cannot open %s\n", model.c_str());
            return 1;
        }
        const auto engine = LoadEngine(BodyKind::kOnnx, BodyBytes{body.data(), body.size()}, 1);
        Picture picture(512);
        const Tensor blob = picture.Blob();
        const std::string input = net.input;
        const Tensor maps = engine->Forward(input, blob)[0].tensor;
        const int classes = static_cast<int>(maps.shape[1]);
        std::vector<uint8_t> mask(512 * 512);
        std::vector<float> probability(512 * 512);
        std::vector<int32_t> counts(static_cast<size_t>(classes));
        auto forward = [&] { engine->Forward(input, blob); };
        const struct {
            const char* name;
            std::function<void()> call;
        } calls[] = {
            {"Tervix_Seg_Infer", [&] { Tervix_Seg_Infer(handle, &picture.image, mask.data()); }},
            {"Tervix_Seg_InferV2", [&] {
                 Tervix_Seg_InferV2(handle, &picture.image, mask.data(), probability.data());
             }},
            {"Tervix_Seg_InferV3", [&] { Tervix_Seg_InferV3(handle, &picture.image, counts.data()); }},
        };
        for (const auto& call : calls) {
            const Pair p = Alternate(12, call.call, forward);
            char name[200];
            std::snprintf(name, sizeof name,
                          "%s, 512x512, %d classes (%s), vs the forward on a prepared blob",
                          call.name, classes, net.shown);
            Row(name, p, "<= 1.10x", 1.10);
        }
        std::vector<int32_t> xs, ys;
        CellsOfAxis(512, 0, 512, 512, maps.shape[3], xs);
        CellsOfAxis(512, 0, 512, 512, maps.shape[2], ys);
        for (const bool with_p : {false, true}) {
            MapAnswer answer;
            std::string reason;
            const Pair d = Alternate(
                12,
                [&] {
                    DecodeClassMaps(maps, with_p, answer, reason);
                    WriteMask(answer, xs, ys, mask.data(), with_p ? probability.data() : nullptr);
                },
                forward);
            Row(with_p ? "  the decoding alone, mask and probabilities, vs the forward"
                       : "  the decoding alone, mask only, vs the forward",
                d);
        }
        // Each compiled form of the class-map decoding the CPU runs, at 1
        // and 3 threads, alone: the median of 15 decodings of the maps.
        kernel_rows.push_back(std::string("| ") + net.shown + " | | | |");
        const std::pair<MapKernel, const char*> kernels[] = {
            {MapKernel::kBaseline, "baseline"}, {MapKernel::kAvx2, "AVX2"},
            {MapKernel::kAvx512, "AVX-512"}};
        for (const auto& form : kernels) {
            const MapKernel kernel = form.first;
            if (!CpuRuns(kernel)) continue;
            for (const int threads : {1, 3}) {
                double ms[2];
                for (const bool with_p : {false, true}) {
                    MapAnswer answer;
                    std::string reason;
                    std::vector<double> times;
                    for (int i = 0; i < 15; ++i) {
                        times.push_back(Seconds([&] {
                            DecodeClassMaps(maps, with_p, answer, reason, threads, kernel);
                        }));
                    }
                    ms[with_p] = Median(times) * 1e3;
                }
                char row[160];
                std::snprintf(row, sizeof row, "| %s | %d | %.2f ms | %.2f ms |", form.second,
                              threads, ms[0], ms[1]);
                kernel_rows.push_back(row);
            }
        }
        std::vector<int32_t> index;
        std::vector<float> prob;
        const Pair former = Alternate(
            6, [&] { FormerSegmentation(maps, 512, 512, index, prob); }, forward);
        Row("  the former decoding (softmax per pixel in double, image-sized copies), vs the forward",
            former);
        Tervix_Close(handle);
    }
    std::printf("\n| Class maps decoded (DecodeClassMaps), kernel | threads | mask only | "
                "mask and probabilities |\n|---|---|---|---|\n");
    for (const std::string& row : kernel_rows) std::printf("%s\n", row.c_str());
    Tervix_UnInitGlobalLog();
    return 0;
}
