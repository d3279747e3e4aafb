// A process as an application of ONNX models is: loads the library from a
// folder that holds all three modules, opens an ONXRT model and classifies
// one image; LibTorch must not be in the process then. Then it opens a
// TORCH model, and LibTorch must be there: the probe sees it when it is.
//
//   torch_lazy_probe LIBRARY ONXRT_FILE TORCH_FILE
//
// Exit 0 when both hold; otherwise 1, with the reason on stderr.
#include "platform/platform.h"
#include "tervix.h"
#include "tervix_vision.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Whether a file whose name holds `part` is mapped into this process.
bool Mapped(const char* part) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

template <typename F>
F Find(tervix::platform::Module library, const char* name) {
    return reinterpret_cast<F>(tervix::platform::FindSymbol(library, name));
}

int Fail(const std::string& reason) {
    std::fprintf(stderr, "torch_lazy_probe: %s\n", reason.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return Fail("usage: torch_lazy_probe LIBRARY ONXRT_FILE TORCH_FILE");
    tervix::platform::Module library = tervix::platform::LoadModule(argv[1]);
    if (library == nullptr) return Fail(std::string("cannot load ") + argv[1]);
    auto init = Find<decltype(&Tervix_Init)>(library, "Tervix_Init");
    auto input_info = Find<decltype(&Tervix_GetInputInfo)>(library, "Tervix_GetInputInfo");
    auto classify = Find<decltype(&Tervix_Cls_Infer)>(library, "Tervix_Cls_Infer");
    auto classes = Find<decltype(&Tervix_GetClassNum)>(library, "Tervix_GetClassNum");
    auto device_info = Find<decltype(&Tervix_GetDeviceInfo)>(library, "Tervix_GetDeviceInfo");
    auto close = Find<decltype(&Tervix_Close)>(library, "Tervix_Close");
    if (!init || !input_info || !classify || !classes || !device_info || !close) {
        return Fail("the library lacks an export");
    }
    if (Mapped("libtorch_cpu")) return Fail("LibTorch is in the process before any open");

    // Classifies a gray image of the model's input size.
    auto run = [&](const char* path) -> std::string {
        TervixHandle model = init(path, 0, DEVICE_CPU, 0);
        if (model == 0) return std::string("cannot open ") + path;
        int32_t width = 0, height = 0, channels = 0;
        std::string failure;
        if (input_info(model, &width, &height, &channels, nullptr, nullptr) != 1) {
            failure = "no input information";
        } else {
            std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3, 128);
            TervixImage image{};
            image.width = width;
            image.height = height;
            image.channels = 3;
            image.stride = width * 3;
            image.pixel_order = TERVIX_PIXELS_AS_STORED;
            image.pixels = pixels.data();
            std::vector<float> scores(static_cast<size_t>(classes(model)) + 1);
            TervixClass best{};
            if (classify(model, &image, &best, scores.data()) != 1) failure = "no class";
        }
        close(model);
        return failure.empty() ? failure : std::string(path) + ": " + failure;
    };

    char info[TERVIX_DEVICE_INFO_SIZE] = "";
    if (device_info(info) != 1) return Fail("no device information");
    std::string failure = run(argv[2]);
    if (!failure.empty()) return Fail(failure);
    if (Mapped("libtorch_cpu") || Mapped("tervixtorch")) {
        return Fail("an ONXRT open and classification brought LibTorch into the process");
    }
    std::printf("before a TORCH open: %s\n", info);
    failure = run(argv[3]);
    if (!failure.empty()) return Fail(failure);
    if (!Mapped("libtorch_cpu") || !Mapped("tervixtorch")) {
        return Fail("a TORCH model ran, yet the probe finds no LibTorch in the process");
    }
    if (device_info(info) != 1) return Fail("no device information");
    std::printf("after a TORCH open: %s\n", info);
    return 0;
}
