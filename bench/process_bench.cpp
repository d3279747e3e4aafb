// What a process pays for the modules beside the library, one process per
// run: a program that loads libtervix.so, opens one ONXRT model and
// classifies one image, in a folder with all three modules (tervixdll.dll
// and its engine in libtorch/ among them) against the same folder without
// tervixdll.dll; and, beside it, what the first TORCH open of a process
// costs, LibTorch's load included.
//
//   tervix_process_bench [ROUNDS]
//
// The runs alternate between the two folders; the table gives medians.
// The same program is the child: --child onnx|torch LIBRARY MODEL.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tervix.h"
#include "tervix_vision.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
F Find(tervix::platform::Module library, const char* name) {
    return reinterpret_cast<F>(tervix::platform::FindSymbol(library, name));
}

// The child: the whole of an application's work, from loading the library
// to closing its model. For a TORCH model it prints the open's own time.
int Child(const std::string& kind, const char* library_path, const char* model_path) {
    const Clock::time_point start = Clock::now();
    tervix::platform::Module library = tervix::platform::LoadModule(library_path);
    if (library == nullptr) return 2;
    auto init = Find<decltype(&Tervix_Init)>(library, "Tervix_Init");
    auto input_info = Find<decltype(&Tervix_GetInputInfo)>(library, "Tervix_GetInputInfo");
    auto classify = Find<decltype(&Tervix_Cls_Infer)>(library, "Tervix_Cls_Infer");
    auto classes = Find<decltype(&Tervix_GetClassNum)>(library, "Tervix_GetClassNum");
    auto global = Find<decltype(&Tervix_InitGlobalLog)>(library, "Tervix_InitGlobalLog");
    auto close = Find<decltype(&Tervix_Close)>(library, "Tervix_Close");
    if (!init || !input_info || !classify || !classes || !global || !close) return 3;
    // For a TORCH model the back-ends are set up first, so that the time
    // printed is the open's alone.
    if (kind == "torch") global();
    const Clock::time_point open_start = Clock::now();
    TervixHandle model = init(model_path, 0, DEVICE_CPU, 0);
    const Clock::time_point opened = Clock::now();
    if (model == 0) return 4;
    int32_t width = 0, height = 0;
    if (input_info(model, &width, &height, nullptr, nullptr, nullptr) != 1) return 5;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3, 128);
    TervixImage image{};
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.stride = width * 3;
    image.pixel_order = TERVIX_PIXELS_AS_STORED;
    image.pixels = pixels.data();
    std::vector<float> scores(static_cast<size_t>(std::max(classes(model), 0)) + 1);
    TervixClass best{};
    if (classify(model, &image, &best, scores.data()) != 1) return 6;
    close(model);
    if (kind == "torch") {
        std::printf("open %.3f total %.3f\n", Ms(opened - open_start),
                    Ms(Clock::now() - start));
    }
    return 0;
}

// Runs the child with its standard output dropped; the wall time from the
// spawn to its end, or a negative value when it failed.
double Run(const std::string& self, const std::string& kind, const fs::path& library,
           const std::string& model) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {self, "--child", kind, library.string(), model};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return Ms(Clock::now() - start);
}

// Runs the TORCH child and reads the times it prints: the first open's
// and the whole process's (from loading the library).
bool RunTorch(const std::string& self, const fs::path& library, const std::string& model,
              double& open, double& total) {
    const std::string command = "'" + self + "' --child torch '" + library.string() + "' '" +
                                model + "'";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return false;
    char line[4096];
    bool found = false;
    while (std::fgets(line, sizeof line, child) != nullptr) {
        found = found || std::sscanf(line, "open %lf total %lf", &open, &total) == 2;
    }
    return pclose(child) == 0 && found;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Link(const fs::path& target, const fs::path& link) {
    std::error_code error;
    fs::create_symlink(target, link, error);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3], argv[4]);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const char* base = std::getenv("TERVIX_BENCH_DIR");
    const fs::path dir = fs::path(base != nullptr && *base ? base : fs::temp_directory_path().string()) /
                         ("tervix-process-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string command = "/usr/bin/python3 -B '" TERVIX_BENCH_MODELS_SRC
                                "/torch_classifier.py' '" TERVIX_BENCH_TOOL "' '" +
                                dir.string() + "' >&2";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "process_bench: the generator failed\n");
        return 1;
    }
    const std::string onnx = (dir / "torch_classifier_onnx.onx").string();
    const std::string torch = (dir / "torch_classifier.pt").string();
    // Two application folders: every module, and every module but tervixdll.dll.
    const fs::path all = dir / "all", without = dir / "without-tervixdll";
    for (const fs::path& folder : {all, without}) {
        for (const char* sub : {"libtorch", "openvino", "tensorrt"}) {
            fs::create_directories(folder / sub);
        }
        Link(TERVIX_BENCH_LIBRARY, folder / "libtervix.so");
        Link(TERVIX_BENCH_ENGINES "/tervixcpudll.dll", folder / "tervixcpudll.dll");
    }
    Link(TERVIX_BENCH_ENGINES "/tervixdll.dll", all / "tervixdll.dll");
    Link(TERVIX_BENCH_ENGINES "/libtorch/" TERVIX_BENCH_TORCH_ENGINE,
         all / "libtorch" / TERVIX_BENCH_TORCH_ENGINE);

    std::vector<double> with_times, without_times, torch_times, torch_opens;
    bool ok = true;
    // Two rounds unmeasured: the files come into the page cache.
    for (int round = -2; round < rounds && ok; ++round) {
        const bool flip = round % 2 != 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool with = (turn == 0) != flip;
            const double ms = Run(self, "onnx", (with ? all : without) / "libtervix.so", onnx);
            ok = ok && ms >= 0;
            if (round >= 0) (with ? with_times : without_times).push_back(ms);
        }
        double open = 0, total = 0;
        ok = ok && RunTorch(self, all / "libtervix.so", torch, open, total);
        if (round >= 0) {
            torch_opens.push_back(open);
            torch_times.push_back(total);
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (!ok) {
        std::fprintf(stderr, "process_bench: a child process failed\n");
        return 1;
    }
    const double with = Median(with_times), bare = Median(without_times);
    std::printf("| Measure | Result | Baseline | Ratio | Target | Verdict |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::printf("| A process: load, open an ONXRT model, classify one image, close; "
                "all three modules vs no tervixdll.dll | %.1f ms | %.1f ms | %.3fx | "
                "<= 1.20x | %s |\n",
                with, bare, with / bare, with / bare <= 1.2 ? "met" : "missed");
    std::printf("| The first TORCH open of a process (LibTorch's load included) | "
                "%.1f ms | - | - | - | reported |\n", Median(torch_opens));
    std::printf("| The same process with a TORCH model, from the library's load (in-process "
                "clock) | %.1f ms | - | - | - | reported |\n", Median(torch_times));
    std::printf("\n(%d rounds, medians, the files in the page cache.)\n", rounds);
    return 0;
}
