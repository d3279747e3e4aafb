// A program that runs forward passes on ONNX Runtime's threads and returns
// from main without unloading the module, as most applications end: with
// the model still open ("keep") or closed first ("close"). It must end at
// once; tests/engines/exit_runs.cmake runs it again and again under a
// timeout. "segment" runs Tervix_Seg_InferV2 instead of Tervix_Cls_Infer,
// whose decoding leaves the module's helper threads waiting.
//
//   exit_probe MODEL THREADS keep|close [segment]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tervix.h"
#include "tervix_vision.h"

int main(int argc, char** argv) {
    if ((argc != 4 && !(argc == 5 && std::strcmp(argv[4], "segment") == 0)) ||
        (std::strcmp(argv[3], "keep") != 0 && std::strcmp(argv[3], "close") != 0)) {
        std::fprintf(stderr, "usage: exit_probe MODEL THREADS keep|close [segment]\n");
        return 2;
    }
    const bool segment = argc == 5;
    const TervixHandle handle =
        Tervix_Init(argv[1], std::atoi(argv[2]), DEVICE_CPU, 0);
    if (handle == 0) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    // A frame larger than the network's input, with some pattern in it.
    const int width = 320, height = 240;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    TervixImage image{};
    image.pixels = pixels.data();
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.stride = width * 3;
    std::vector<uint8_t> mask(pixels.size() / 3);
    std::vector<float> probability(mask.size());
    for (int i = 0; i < 20; ++i) {
        TervixClass best{-1, 0.0f};
        const int ok = segment ? Tervix_Seg_InferV2(handle, &image, mask.data(),
                                                    probability.data())
                               : Tervix_Cls_Infer(handle, &image, &best, nullptr);
        if (ok != 1) {
            std::fprintf(stderr, "forward %d failed: %s\n", i,
                         Tervix_GetErrorString(handle));
            return 1;
        }
    }
    if (std::strcmp(argv[3], "close") == 0) Tervix_Close(handle);
    std::printf("ran 20 forwards\n");
    return 0;
}
