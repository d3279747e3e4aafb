// attack_host MODULE FLAGS LIST [--fork]: the host of scripts/attack-bodies.
//
// Opens each model file named in LIST (one path a line) on the engine
// module with Tervix_Init's last value FLAGS, and when it opens, runs a
// blank image through Tervix_GetClassNum and Tervix_Cls_Infer and closes
// it. Before each file it prints "case N", after it "N opened" or
// "N refused REASON", so that the driver knows which file took the host
// down. With --fork each file runs in a child process of its own and the
// host prints "N crashed SIGNAL" for one that died (the crash rate of the
// engine without the checked open). Linux only.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tervix.h"
#include "tervix_vision.h"

namespace {

using Init = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
using Error = const char* (*)(TervixHandle);
using Close = void (*)(TervixHandle);
using ClassNum = int32_t (*)(TervixHandle);
using Classify = uint8_t (*)(TervixHandle, void*, void*, void*);
using InputInfo = uint8_t (*)(TervixHandle, void*, void*, void*, void*, void*);

Init init;
Error error;
Close close_model;
ClassNum class_num;
Classify classify;
InputInfo input_info;

std::string OneLine(const char* text) {
    std::string line = text != nullptr ? text : "";
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

void Run(size_t index, const std::string& path, int flags) {
    std::printf("case %zu\n", index);
    std::fflush(stdout);
    const TervixHandle h = init(path.c_str(), 0, 0, flags);
    if (h == 0) {
        std::printf("%zu refused %s\n", index, OneLine(error(0)).c_str());
        std::fflush(stdout);
        return;
    }
    class_num(h);
    int32_t width = 0, height = 0, channels = 0;
    if (input_info(h, &width, &height, &channels, nullptr, nullptr) && width > 0 &&
        height > 0 && width <= 4096 && height <= 4096) {
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3, 128);
        TervixImage image{};
        image.width = width;
        image.height = height;
        image.channels = 3;
        image.stride = width * 3;
        image.pixels = pixels.data();
        TervixClass best{};
        std::vector<float> scores(4096);
        const int32_t n = class_num(h);
        classify(h, &image, &best, n > 0 && n <= 4096 ? scores.data() : nullptr);
    }
    close_model(h);
    std::printf("%zu opened\n", index);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: attack_host MODULE FLAGS LIST [--fork]\n");
        return 2;
    }
    const bool fork_each = argc > 4 && std::strcmp(argv[4], "--fork") == 0;
    void* module = dlopen(argv[1], RTLD_NOW);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    init = reinterpret_cast<Init>(dlsym(module, "Tervix_Init"));
    error = reinterpret_cast<Error>(dlsym(module, "Tervix_GetErrorString"));
    close_model = reinterpret_cast<Close>(dlsym(module, "Tervix_Close"));
    class_num = reinterpret_cast<ClassNum>(dlsym(module, "Tervix_GetClassNum"));
    classify = reinterpret_cast<Classify>(dlsym(module, "Tervix_Cls_Infer"));
    input_info = reinterpret_cast<InputInfo>(dlsym(module, "Tervix_GetInputInfo"));
    const int flags = std::atoi(argv[2]);
    std::ifstream list(argv[3]);
    std::string path;
    for (size_t index = 0; std::getline(list, path); ++index) {
        if (!fork_each) {
            Run(index, path, flags);
            continue;
        }
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            Run(index, path, flags);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) {
            std::printf("%zu crashed %s\n", index, strsignal(WTERMSIG(status)));
        } else if (WEXITSTATUS(status) != 0) {
            std::printf("%zu crashed exit %d\n", index, WEXITSTATUS(status));
        }
        std::fflush(stdout);
    }
    return 0;
}
