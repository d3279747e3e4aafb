// The TorchScript engine's benchmarks, a program of its own so that the
// other benchmarks do not pay LibTorch's load:
//
// - a whole Tervix_Cls_Infer through libtervix.so and tervixdll.dll on a
//   224 x 224 image against LibTorch's forward alone on the prepared tensor;
// - an open through Tervix_Init (and its Tervix_Close) against
//   torch::jit::load of the same bytes from memory;
// - the threads table: one classification through the library for each
//   threads value of Tervix_Init, on two tiny networks and two at
//   224 x 224, which justifies the default.
//
// Both ratios are taken on the CPU engine benchmark's convnet224 (about
// 240 M multiply-adds) and on the tests' smaller convnet (about 41 M).
//
// Each measure runs its contenders by turns (interleave.h). The networks are
// made at start by the generators in tests/models/. One table of medians
// goes to the standard output; Google Benchmark's report to the standard
// error. With --benchmark_repetitions=N the table takes the median of N.
#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/script.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interleave.h"
#include "platform/platform.h"
#include "quiet_stdout.h"
#include "tervix.h"
#include "tervix_vision.h"
#include "torch_engine.h"

namespace fs = std::filesystem;

namespace tervix::bench {
namespace {

// Measures what the library costs on top of LibTorch, and how its calls scale with threads. SetUp
// generates the networks, links and loads the library, and fills the one Setup that the benchmarks
// share. Each benchmark first asks Ready, which turns a setup error into a skip, and then hands
// its contenders to Interleave. Collector gathers the counters of the runs, and Contest and
// ThreadsTable look them up by benchmark and contender name, so the strings in main and in the
// contenders must agree.
struct Library {
    platform::Module module = nullptr;
    decltype(&Tervix_Init) init = nullptr;
    decltype(&Tervix_Close) close = nullptr;
    decltype(&Tervix_Cls_Infer) cls_infer = nullptr;
    decltype(&Tervix_Seg_Infer) seg_infer = nullptr;
    decltype(&Tervix_Seg_InferV2) seg_infer_v2 = nullptr;
    decltype(&Tervix_Seg_InferV3) seg_infer_v3 = nullptr;
    decltype(&Tervix_GetErrorString) error = nullptr;
    decltype(&Tervix_InitGlobalLog) init_global = nullptr;
};

// The image points into this object's own pixels, so a copied Network would still refer to the
// buffer of the first. The instances therefore stay in Setup and are passed by pointer or
// reference.
struct Network {
    std::string path;
    int width = 0, height = 0;
    std::string body;  // the file from byte 4096 on
    std::vector<uint8_t> pixels;
    TervixImage image{};
};

// An empty error means that SetUp went through. Otherwise the fields after the failing step keep
// their defaults, null function pointers among them.
struct Setup {
    std::string error;
    fs::path dir;
    Library lib;
    Network tiny, tiny64, convnet, convnet224;
    // torchvision's, traced with random weights (tests/models/torchvision_nets.py).
    Network resnet18, mobilenet_v2, lraspp;
    int libtorch_default_threads = 0;  // before anything set it
    std::vector<int> thread_counts;
};

// Built on first use and kept until exit, so the addresses of its networks can be given to
// registered benchmarks.
Setup& The() {
    static Setup setup;
    return setup;
}

// What the script prints goes to the standard error, which keeps the standard output for the
// tables. Any exit status but 0 counts as failure.
bool Generate(const std::string& script, const fs::path& out) {
    const std::string command = "/usr/bin/python3 -B '" + script + "' '" +
                                TERVIX_BENCH_TOOL + "' '" + out.string() + "' >&2";
    return std::system(command.c_str()) == 0;
}

// Fills in both sides of a comparison: the path for the library, the body for torch::jit::load,
// and one image for either. Width and height are the caller's and are not compared with the file.
bool LoadNetwork(const fs::path& path, int width, int height, Network& net) {
    net.path = path.string();
    net.width = width;
    net.height = height;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A file that could not be opened reads as empty and is caught here too. With 4096 bytes or
    // fewer there is no network after the header.
    if (bytes.size() <= 4096) return false;
    net.body = bytes.substr(4096);
    // The fixed seed gives the same pixels on every run, and the same image to all networks of one
    // size.
    std::mt19937 random(5);
    net.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (auto& p : net.pixels) p = static_cast<uint8_t>(random());
    net.image.width = width;
    net.image.height = height;
    net.image.channels = 3;
    // Rows follow each other without padding: 224 pixels take 672 bytes.
    net.image.stride = width * 3;
    net.image.pixel_order = TERVIX_PIXELS_AS_STORED;
    // The pointer holds as long as pixels is not resized again.
    net.image.pixels = net.pixels.data();
    return true;
}

void SetUp() {
    Setup& s = The();
    s.libtorch_default_threads = at::get_num_threads();
    const char* base = std::getenv("TERVIX_BENCH_DIR");
    // The process number in the name keeps runs at the same time apart.
    s.dir = fs::path(base != nullptr && *base ? base : fs::temp_directory_path().string()) /
            ("tervix-torch-bench-" + std::to_string(getpid()));
    fs::create_directories(s.dir / "libtorch");
    fs::create_directories(s.dir / "openvino");
    // The result of the links is not looked at here. Without libtervix.so the load further down
    // fails and sets the error.
    std::error_code error;
    fs::create_symlink(TERVIX_BENCH_LIBRARY, s.dir / "libtervix.so", error);
    fs::create_symlink(TERVIX_BENCH_ENGINES "/tervixdll.dll", s.dir / "tervixdll.dll", error);
    fs::create_symlink(TERVIX_BENCH_ENGINES "/libtorch/" TERVIX_BENCH_TORCH_ENGINE,
                       s.dir / "libtorch" / TERVIX_BENCH_TORCH_ENGINE, error);
    const std::string tests = TERVIX_BENCH_MODELS_SRC;
    // The chain stops at the first generator that fails, and nothing is loaded then.
    if (!Generate(tests + "/torch_classifier.py", s.dir) ||
        !Generate(tests + "/torch_convnet.py", s.dir) ||
        !Generate(TERVIX_BENCH_SRC "/make_torch_bench_models.py", s.dir) ||
        std::system(("/usr/bin/python3 -B '" + tests + "/torchvision_nets.py' '" + s.dir.string() +
                     "' --formats torchscript"
                     " --nets resnet18,mobilenet_v2,lraspp_mobilenet_v3_large --tool '" +
                     TERVIX_BENCH_TOOL "' >&2").c_str()) != 0) {
        s.error = "the generators failed";
        return;
    }
    // The sizes given here decide more than the image: the benchmarks also choose the calls per
    // turn from them.
    if (!LoadNetwork(s.dir / "torch_classifier.pt", 32, 24, s.tiny) ||
        !LoadNetwork(s.dir / "tiny64.pt", 64, 64, s.tiny64) ||
        !LoadNetwork(s.dir / "torch_convnet.pt", 224, 224, s.convnet) ||
        !LoadNetwork(s.dir / "convnet224.pt", 224, 224, s.convnet224) ||
        !LoadNetwork(s.dir / "resnet18.torch.model", 224, 224, s.resnet18) ||
        !LoadNetwork(s.dir / "mobilenet_v2.torch.model", 224, 224, s.mobilenet_v2) ||
        !LoadNetwork(s.dir / "lraspp_mobilenet_v3_large.torch.model", 512, 512, s.lraspp)) {
        s.error = "the networks were not made";
        return;
    }
    Library& lib = s.lib;
    lib.module = platform::LoadModule((s.dir / "libtervix.so").c_str());
    if (lib.module == nullptr) {
        s.error = "cannot load libtervix.so";
        return;
    }
    lib.init = reinterpret_cast<decltype(lib.init)>(platform::FindSymbol(lib.module, "Tervix_Init"));
    lib.close = reinterpret_cast<decltype(lib.close)>(platform::FindSymbol(lib.module, "Tervix_Close"));
    lib.cls_infer = reinterpret_cast<decltype(lib.cls_infer)>(
        platform::FindSymbol(lib.module, "Tervix_Cls_Infer"));
    lib.error = reinterpret_cast<decltype(lib.error)>(
        platform::FindSymbol(lib.module, "Tervix_GetErrorString"));
    lib.init_global = reinterpret_cast<decltype(lib.init_global)>(
        platform::FindSymbol(lib.module, "Tervix_InitGlobalLog"));
    lib.seg_infer = reinterpret_cast<decltype(lib.seg_infer)>(
        platform::FindSymbol(lib.module, "Tervix_Seg_Infer"));
    lib.seg_infer_v2 = reinterpret_cast<decltype(lib.seg_infer_v2)>(
        platform::FindSymbol(lib.module, "Tervix_Seg_InferV2"));
    lib.seg_infer_v3 = reinterpret_cast<decltype(lib.seg_infer_v3)>(
        platform::FindSymbol(lib.module, "Tervix_Seg_InferV3"));
    // The benchmarks call through these pointers without a check of their own, so a single missing
    // export stops them all.
    if (!lib.init || !lib.close || !lib.cls_infer || !lib.error || !lib.init_global ||
        !lib.seg_infer || !lib.seg_infer_v2 || !lib.seg_infer_v3) {
        s.error = "the library lacks an export";
        return;
    }
    // 1, 2, 3, 4, 6, LibTorch's own default and every CPU, each once.
    const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // With 8 CPUs and a default of 4 the list becomes 1, 2, 3, 4, 6, 8; with 4 CPUs the 6 is
    // dropped. An unknown CPU count, reported as 0, is taken as 1.
    for (int t : {1, 2, 3, 4, 6, s.libtorch_default_threads, cpus}) {
        if (t >= 1 && t <= cpus &&
            std::find(s.thread_counts.begin(), s.thread_counts.end(), t) == s.thread_counts.end()) {
            s.thread_counts.push_back(t);
        }
    }
    // The default may fall between the fixed values: 5 on 8 CPUs is added after 6 and has to move
    // before it for the table's columns.
    std::sort(s.thread_counts.begin(), s.thread_counts.end());
    // Lasts to the end of the function, so it covers both the back-ends' start and the trial open.
    QuietStdout quiet;
    // Held for the whole run, as an application that keeps a model open
    // holds it: an open then never waits for the back-ends to be built.
    lib.init_global();
    // One trial open on the smallest network finds an engine that cannot be reached before any
    // benchmark runs.
    TervixHandle probe = lib.init(s.tiny.path.c_str(), 1, DEVICE_CPU, 0);
    if (probe == 0) {
        s.error = "the library does not open " + s.tiny.path;
        return;
    }
    lib.close(probe);
}

// Only the folder goes; the library stays loaded until the process ends. A failed removal is
// ignored, as the results are already printed.
void TearDown() {
    std::error_code ignored;
    fs::remove_all(The().dir, ignored);
}

// On false the caller has to return at once, since the library's pointers may be null.
bool Ready(benchmark::State& state) {
    if (!The().error.empty()) {
        state.SkipWithError(The().error.c_str());
        return false;
    }
    return true;
}

// Opens through the library; closes when it ends.
class Opened {
public:
    // A failed open leaves the handle at 0 and is not reported, so callers test get() before they
    // use it. Keep each object in one place, or behind a unique_ptr as Threads does: a copy would
    // close the handle a second time.
    Opened(const Network& net, int threads)
        : handle_(The().lib.init(net.path.c_str(), threads, DEVICE_CPU, 0)) {}
    ~Opened() {
        if (handle_ != 0) The().lib.close(handle_);
    }
    TervixHandle get() const { return handle_; }

private:
    TervixHandle handle_;
};

// What a call asks of the module.
enum class Task { kClassify, kSegment, kSegmentV2, kSegmentV3 };

// Makes the given number of calls in a row and stops at the first that does not return 1. The
// result buffers are static, so they are shared by all models and the function must run on one
// thread at a time.
bool Call(TervixHandle model, const Network& net, Task task, int64_t calls) {
    static std::vector<uint8_t> mask;
    static std::vector<float> probability;
    static int32_t counts[256];
    const size_t pixels = static_cast<size_t>(net.width) * net.height;
    // Only growth allocates. After one 512 x 512 call there is room for 262144 entries, and a
    // smaller network later reuses it.
    mask.resize(pixels);
    probability.resize(pixels);
    auto* image = const_cast<TervixImage*>(&net.image);
    for (int64_t i = 0; i < calls; ++i) {
        uint8_t ok = 0;
        switch (task) {
            case Task::kClassify: {
                TervixClass best{};
                // The call is given no length, so a network classified here may have at most 1000
                // classes.
                float scores[1000];
                ok = The().lib.cls_infer(model, image, &best, scores);
                break;
            }
            case Task::kSegment: ok = The().lib.seg_infer(model, image, mask.data()); break;
            case Task::kSegmentV2:
                ok = The().lib.seg_infer_v2(model, image, mask.data(), probability.data());
                break;
            case Task::kSegmentV3: ok = The().lib.seg_infer_v3(model, image, counts); break;
        }
        if (ok != 1) return false;
        benchmark::DoNotOptimize(mask.data());
    }
    return true;
}

// The body starts right after the header, where the TorchScript archive begins. eval() puts layers
// such as dropout and batch normalisation in their inference mode. The copy into the stream is
// part of the time OpenVsLoad measures.
torch::jit::Module LoadFromMemory(const std::string& body) {
    std::istringstream stream(body);
    torch::jit::Module module = torch::jit::load(stream, torch::kCPU);
    module.eval();
    return module;
}

// One call through the library against the same network's forward alone,
// on the tensor the module would make of the image ((x - 0) / 255, NCHW),
// both with the same threads.
struct CallCase {
    // Not owned; it points into the shared Setup, which outlives the benchmarks.
    const Network* net;
    int threads;
    Task task;
};

// The same network's forward alone, on the tensor the module would make of
// the image: (x - 0) / 255, NCHW.
void CallVsForward(benchmark::State& state, const CallCase* which) {
    if (!Ready(state)) return;
    const Network& net = *which->net;
    const int threads = which->threads;
    const Task task = which->task;
    // Declared before the model, so it is destroyed after it and the close is silenced as well.
    QuietStdout quiet;
    Opened model(net, threads);
    if (model.get() == 0) {
        state.SkipWithError("the library does not open the network");
        return;
    }
    // A second instance of the network, loaded outside the timed calls, so the baseline shares no
    // state with the library's model.
    torch::jit::Module module = LoadFromMemory(net.body);
    at::Tensor input = torch::empty({1, 3, net.height, net.width});
    float* x = input.data_ptr<float>();
    const size_t plane = static_cast<size_t>(net.width) * net.height;
    for (size_t i = 0; i < plane; ++i) {
        // Turns interleaved pixels into three planes. At 224 x 224 a plane has 50176 values, so
        // the third channel of pixel 1, byte 5, lands at 2 * 50176 + 1 = 100353.
        for (size_t c = 0; c < 3; ++c) x[c * plane + i] = net.pixels[i * 3 + c] / 255.0f;
    }
    // Made once, so the baseline's time holds no conversion, while the library starts from the raw
    // pixels on every call. That difference is part of what the ratio shows.
    std::vector<c10::IValue> args{input};
    // The module's engine sets its threads before each forward; the
    // baseline's are set here, on the same thread, the module's value.
    const int64_t block = net.width * net.height > 300 * 300 ? 1 : 4;
    // A 512 x 512 image has 262144 pixels, above the limit of 90000, and gets one call a turn; 224
    // x 224 has 50176 and gets four.
    Interleave(state, block,
               {{"library", [&](int64_t calls) { return Call(model.get(), net, task, calls); }},
                {"forward", [&](int64_t calls) {
                     at::set_num_threads(threads);
                     // Switches off autograd's bookkeeping for the whole turn, which would
                     // otherwise be charged to the baseline.
                     c10::InferenceMode guard;
                     for (int64_t i = 0; i < calls; ++i) {
                         at::Tensor out = module.forward(args).toTensor();
                         benchmark::DoNotOptimize(out.data_ptr<float>());
                     }
                     return true;
                 }}});
}

void OpenVsLoad(benchmark::State& state, const Network* which) {
    if (!Ready(state)) return;
    const Network& net = *which;
    QuietStdout quiet;
    Interleave(state, 2,
               {{"library", [&](int64_t calls) {
                     for (int64_t i = 0; i < calls; ++i) {
                         // Destroyed at the end of every pass, so each pass times an open together
                         // with its close.
                         Opened model(net, 1);
                         if (model.get() == 0) return false;
                     }
                     return true;
                 }},
                {"load", [&](int64_t calls) {
                     for (int64_t i = 0; i < calls; ++i) {
                         // Also destroyed within the pass, so the baseline pays for releasing the
                         // network just as the library does.
                         torch::jit::Module module = LoadFromMemory(net.body);
                         benchmark::DoNotOptimize(&module);
                     }
                     return true;
                 }}});
}

void Threads(benchmark::State& state, const Network* net) {
    if (!Ready(state)) return;
    QuietStdout quiet;
    // All models stay open until the benchmark returns, so the turns time calls and no opens. The
    // unique_ptr lets the vector grow without moving or copying an Opened.
    std::vector<std::unique_ptr<Opened>> models;
    std::vector<Contender> contenders;
    for (int t : The().thread_counts) {
        models.push_back(std::make_unique<Opened>(*net, t));
        TervixHandle handle = models.back()->get();
        if (handle == 0) {
            state.SkipWithError("the library does not open the network");
            return;
        }
        // Told apart by address: lraspp is the one segmenter among the networks, and the others
        // classify.
        const Task task = net == &The().lraspp ? Task::kSegment : Task::kClassify;
        // The name is also the key by which ThreadsTable finds the counter, for example threads_3.
        contenders.push_back({"threads_" + std::to_string(t), [handle, net, task](int64_t calls) {
                                  return Call(handle, *net, task, calls);
                              }});
    }
    // A model whose value differs from the last one run on this thread
    // makes LibTorch remake its pool (20 us to 0.2 ms): long turns keep
    // that below 1 % of a turn.
    const bool tiny = net->width * net->height < 100 * 100;
    const bool large = net->width * net->height > 300 * 300;
    // The 32 x 24 and 64 x 64 networks have 768 and 4096 pixels and take 200 calls a turn, those
    // at 224 x 224 take 30, and the one at 512 x 512 takes 2.
    Interleave(state, tiny ? 200 : large ? 2 : 30, contenders);
}

// Medians over the repetitions of each benchmark's counters.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions Google Benchmark also reports means, medians and deviations as
            // runs. Counted as samples, they would distort the medians taken here.
            if (run.run_type != Run::RT_Iteration) continue;
            // A failed run adds no samples, only its message, which Contest prints in place of the
            // numbers.
            if (run.error_occurred) {
                errors_[run.run_name.function_name] = run.error_message;
                continue;
            }
            for (const auto& counter : run.counters) {
                // function_name is the name given at registration, without suffixes such as the
                // real_time one, so the tables can use the registered names as they are.
                samples_[run.run_name.function_name][counter.first].push_back(counter.second);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Returns -1 when nothing was measured. With an even number of samples it takes the upper of
    // the middle two: 1, 2, 3, 4 gives 3.
    double Median(const std::string& name, const std::string& counter) const {
        auto b = samples_.find(name);
        if (b == samples_.end()) return -1;
        auto c = b->second.find(counter);
        if (c == b->second.end() || c->second.empty()) return -1;
        // Sorts a copy, because MedianRatio needs the stored samples in the order of the
        // repetitions.
        std::vector<double> v = c->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    // The median of a / b taken within each repetition.
    double MedianRatio(const std::string& name, const std::string& a, const std::string& b) const {
        auto bench = samples_.find(name);
        if (bench == samples_.end()) return -1;
        auto x = bench->second.find(a), y = bench->second.find(b);
        if (x == bench->second.end() || y == bench->second.end()) return -1;
        std::vector<double> r;
        // Pairs the samples by repetition, so a slow spell that hits both contenders cancels out.
        // For a = 10, 30, 12 and b = 10, 20, 8 the ratios are 1.0, 1.5, 1.5 and the result is 1.5,
        // while the medians 12 and 10 would give 1.2.
        for (size_t i = 0; i < std::min(x->second.size(), y->second.size()); ++i) {
            if (y->second[i] > 0) r.push_back(x->second[i] / y->second[i]);
        }
        if (r.empty()) return -1;
        std::sort(r.begin(), r.end());
        return r[r.size() / 2];
    }
    std::string Error(const std::string& name) const {
        auto e = errors_.find(name);
        return e == errors_.end() ? std::string() : e->second;
    }

private:
    // Benchmark name, then counter name, then one value for each repetition in the order they ran.
    std::map<std::string, std::map<std::string, std::vector<double>>> samples_;
    std::map<std::string, std::string> errors_;
};

// Takes nanoseconds and keeps three decimals below one millisecond: 250000 gives 0.250 ms,
// 12345678 gives 12.35 ms. A negative value, Median's sign for no samples, becomes a dash.
std::string Ms(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, ns < 1e6 ? "%.3f ms" : "%.2f ms", ns / 1e6);
    return ns < 0 ? std::string("-") : std::string(text);
}

// The ratio comes from the paired repetitions, so it need not equal the two printed medians
// divided.
void Contest(const Collector& runs, const char* measure, const std::string& name,
             const char* ours, const char* base, double target) {
    const double a = runs.Median(name, ours), b = runs.Median(name, base);
    const double ratio = runs.MedianRatio(name, ours, base);
    if (a < 0 || b < 0 || ratio < 0) {
        std::printf("| %s | not measured: %s | | | | |\n", measure, runs.Error(name).c_str());
        return;
    }
    // The verdict uses the unrounded ratio: 1.1004 against 1.10 prints as 1.100x and is still
    // MISSED.
    std::printf("| %s | %s | %s | %.3fx | <= %.2fx | %s |\n", measure, Ms(a).c_str(),
                Ms(b).c_str(), ratio, target, ratio <= target ? "met" : "MISSED");
}

void ThreadsTable(const Collector& runs) {
    const Setup& s = The();
    std::printf("\nOne Tervix_Cls_Infer by Tervix_Init's threads value "
                "(LibTorch's own default here: %d; engine default: %d)\n\n",
                s.libtorch_default_threads, tervix::backend::torch_engine::DefaultThreads());
    std::printf("| Network |");
    for (int t : s.thread_counts) std::printf(" %d |", t);
    std::printf("\n|---|");
    for (size_t i = 0; i < s.thread_counts.size(); ++i) std::printf("---|");
    std::printf("\n");
    struct Row {
        const char* label;
        const char* name;
    };
    // The second string must be the name registered in main; a name without samples fills its row
    // with dashes.
    for (Row row : {Row{"test classifier, 32 x 24", "threads/tiny"},
                    Row{"tiny64, 64 x 64", "threads/tiny64"},
                    Row{"test convnet, 224 x 224, 41 M", "threads/convnet41"},
                    Row{"convnet224, 224 x 224, 240 M", "threads/convnet224"},
                    Row{"resnet18, 224 x 224", "threads/resnet18"},
                    Row{"mobilenet_v2, 224 x 224", "threads/mobilenet_v2"},
                    Row{"lraspp_mobilenet_v3_large, 512 x 512 (Seg_Infer)", "threads/lraspp"}}) {
        std::printf("| %s |", row.label);
        const double one = runs.Median(row.name, "threads_1");
        for (int t : s.thread_counts) {
            const double ns = runs.Median(row.name, "threads_" + std::to_string(t));
            if (ns < 0 || one <= 0) {
                std::printf(" - |");
            } else {
                // The factor is relative to one thread, so lower is faster: 40 ms at one thread
                // and 16 ms at three prints 0.40x.
                std::printf(" %s (%.2fx) |", Ms(ns).c_str(), ns / one);
            }
        }
        std::printf("\n");
    }
}

}  // namespace
}  // namespace tervix::bench

int main(int argc, char** argv) {
    using namespace tervix::bench;
    // Takes Google Benchmark's own flags out of argv. What is left over ends the program before
    // the costly setup.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // A failed setup does not end the program: the benchmarks are still registered, each skips
    // with the error, and the table shows it.
    SetUp();
    Setup& s = The();
    static const CallCase convnet224{&s.convnet224, 1, Task::kClassify};
    static const CallCase convnet41{&s.convnet, 1, Task::kClassify};
    benchmark::RegisterBenchmark("torch/call_vs_forward/convnet224", CallVsForward,
                                 &convnet224)->UseRealTime();
    benchmark::RegisterBenchmark("torch/call_vs_forward/convnet41", CallVsForward,
                                 &convnet41)->UseRealTime();
    // The real networks, at 1 and 3 threads; the segmenter by each of the
    // three segmentation calls, at 3.
    struct Named {
        const char* name;
        CallCase c;
        const char* measure;
        // The highest library / forward ratio that still counts as met: 1.05 allows the library 5
        // % more time.
        double target;
    };
    // The thread count stands in the name, the case and the measure text, and the three have to be
    // changed together.
    static const Named real[] = {
        {"torch/call_vs_forward/resnet18/1", {&s.resnet18, 1, Task::kClassify},
         "Tervix_Cls_Infer, resnet18, 1 thread, vs LibTorch forward alone", 1.05},
        {"torch/call_vs_forward/resnet18/3", {&s.resnet18, 3, Task::kClassify},
         "Tervix_Cls_Infer, resnet18, 3 threads, vs LibTorch forward alone", 1.05},
        {"torch/call_vs_forward/mobilenet_v2/1", {&s.mobilenet_v2, 1, Task::kClassify},
         "Tervix_Cls_Infer, mobilenet_v2, 1 thread, vs LibTorch forward alone", 1.05},
        {"torch/call_vs_forward/mobilenet_v2/3", {&s.mobilenet_v2, 3, Task::kClassify},
         "Tervix_Cls_Infer, mobilenet_v2, 3 threads, vs LibTorch forward alone", 1.05},
        {"torch/call_vs_forward/lraspp/seg", {&s.lraspp, 3, Task::kSegment},
         "Tervix_Seg_Infer, lraspp 512 x 512, 3 threads, vs LibTorch forward alone", 1.10},
        {"torch/call_vs_forward/lraspp/seg_v2", {&s.lraspp, 3, Task::kSegmentV2},
         "Tervix_Seg_InferV2, lraspp 512 x 512, 3 threads, vs LibTorch forward alone", 1.10},
        {"torch/call_vs_forward/lraspp/seg_v3", {&s.lraspp, 3, Task::kSegmentV3},
         "Tervix_Seg_InferV3, lraspp 512 x 512, 3 threads, vs LibTorch forward alone", 1.10},
    };
    for (const Named& n : real) {
        // The loop variable has to stay a reference: the benchmark keeps the address of n.c, and
        // that of a loop copy would be gone before the run.
        benchmark::RegisterBenchmark(n.name, CallVsForward, &n.c)->UseRealTime();
    }
    benchmark::RegisterBenchmark("torch/open_vs_load/convnet224", OpenVsLoad,
                                 &s.convnet224)->UseRealTime();
    benchmark::RegisterBenchmark("torch/open_vs_load/convnet41", OpenVsLoad,
                                 &s.convnet)->UseRealTime();
    benchmark::RegisterBenchmark("threads/tiny", Threads, &s.tiny)->UseRealTime();
    benchmark::RegisterBenchmark("threads/tiny64", Threads, &s.tiny64)->UseRealTime();
    benchmark::RegisterBenchmark("threads/convnet41", Threads, &s.convnet)->UseRealTime();
    benchmark::RegisterBenchmark("threads/convnet224", Threads, &s.convnet224)->UseRealTime();
    benchmark::RegisterBenchmark("threads/resnet18", Threads, &s.resnet18)->UseRealTime();
    benchmark::RegisterBenchmark("threads/mobilenet_v2", Threads, &s.mobilenet_v2)->UseRealTime();
    benchmark::RegisterBenchmark("threads/lraspp", Threads, &s.lraspp)->UseRealTime();

    Collector runs;
    // Both streams of the report go to the standard error, which leaves the standard output to the
    // tables.
    runs.SetOutputStream(&std::cerr);
    runs.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&runs);

    std::printf("| Measure | Result | Baseline | Ratio | Target | Verdict |\n");
    std::printf("|---|---|---|---|---|---|\n");
    Contest(runs, "Tervix_Cls_Infer, convnet224 (240 M), vs LibTorch forward alone",
            "torch/call_vs_forward/convnet224", "library", "forward", 1.10);
    Contest(runs, "Tervix_Cls_Infer, test convnet (41 M), vs LibTorch forward alone",
            "torch/call_vs_forward/convnet41", "library", "forward", 1.10);
    // Uses the same array as the registration, so names and targets cannot drift apart.
    for (const Named& n : real) Contest(runs, n.measure, n.name, "library", "forward", n.target);
    Contest(runs, "Tervix_Init + Tervix_Close, convnet224 (8.4 MB), vs torch::jit::load",
            "torch/open_vs_load/convnet224", "library", "load", 1.05);
    Contest(runs, "Tervix_Init + Tervix_Close, test convnet (270 KB), vs torch::jit::load",
            "torch/open_vs_load/convnet41", "library", "load", 1.05);
    ThreadsTable(runs);

    TearDown();
    benchmark::Shutdown();
    return 0;
}
