// A process that opens a model through the library, runs forward passes on
// a made-up image and returns from main with the model still open and the
// module loaded: what an application that never cleans up does. It prints
//
//   info: <the CPU module's device text>
//   threads: <the process's threads before the open> <after the last forward>
//   scores: <the class probabilities of the last forward>
//   milliseconds: <the mean wall time of one forward>
//
//   engine_probe MODEL THREADS FORWARDS
//
// The dispatch, thread and exit checks (engine_checks.cmake) run it with
// the environment they test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#endif

#include "tervix.h"
#include "tervix_vision.h"

namespace {

int ThreadCount() {
    int count = 0;
#ifdef _WIN32
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more;
         more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
#else
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(tasks);
#endif
    return count;
}

// The device text of the CPU module that the library loaded.
std::string ModuleInfo() {
    using InfoFunction = uint8_t (*)(void*);
    InfoFunction info = nullptr;
#ifdef _WIN32
    if (HMODULE module = GetModuleHandleW(L"tervixcpudll.dll")) {
        info = reinterpret_cast<InfoFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "Tervix_GetDeviceInfo")));
    }
#else
    // The library loaded it by its full path: found among the loaded objects.
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* found) {
            const std::string name = object->dlpi_name;
            const std::string file = "/tervixcpudll.dll";
            if (name.size() > file.size() &&
                name.compare(name.size() - file.size(), file.size(), file) == 0) {
                *static_cast<std::string*>(found) = name;
            }
            return 0;
        },
        &path);
    if (void* module = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        info = reinterpret_cast<InfoFunction>(dlsym(module, "Tervix_GetDeviceInfo"));
    }
#endif
    char text[TERVIX_DEVICE_INFO_SIZE] = "";
    if (info == nullptr || info(text) != 1) return "(no CPU module loaded)";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: engine_probe MODEL THREADS FORWARDS\n");
        return 2;
    }
    const int threads = std::atoi(argv[2]);
    const int forwards = std::atoi(argv[3]);
    const int before = ThreadCount();
    const TervixHandle model = Tervix_Init(argv[1], threads, DEVICE_CPU, 0);
    if (model == 0) {
        std::fprintf(stderr, "engine_probe: %s does not open\n", argv[1]);
        return 1;
    }
    const int width = 64, height = 48, channels = 3;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>((x * 7 + y * 13 + c * 29) % 256);
            }
        }
    }
    TervixImage image{};
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.stride = width * channels;
    image.pixels = pixels.data();
    const int classes = Tervix_GetClassNum(model);
    if (classes <= 0) {
        std::fprintf(stderr, "engine_probe: no classes: %s\n", Tervix_GetErrorString(model));
        return 1;
    }
    std::vector<float> scores(static_cast<size_t>(classes));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < forwards; ++i) {
        TervixClass best{};
        if (Tervix_Cls_Infer(model, &image, &best, scores.data()) != 1) {
            std::fprintf(stderr, "engine_probe: forward %d failed: %s\n", i,
                         Tervix_GetErrorString(model));
            return 1;
        }
    }
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start;
    std::printf("info: %s\n", ModuleInfo().c_str());
    std::printf("threads: %d %d\n", before, ThreadCount());
    std::printf("scores:");
    for (const float s : scores) std::printf(" %.9g", s);
    std::printf("\nmilliseconds: %.3f\n", forwards > 0 ? took.count() / forwards : 0.0);
    std::fflush(stdout);
    // No Tervix_Close: the process ends with the model open.
    return 0;
}
