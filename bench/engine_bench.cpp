// The CPU module's ONNX engine against ONNX Runtime's bare Run, in one run,
// natively and (built for Windows) under Wine:
//
//  - Tervix_Cls_Infer through the shipped library on an image at the input
//    size, and a 640 x 480 BGR frame into the 224 x 224 classifier, against
//    a bare session of the same options running a tensor prepared once;
//  - Tervix_Seg_Infer, _InferV2 and _InferV3 on the 512 x 512 segmenter;
//  - an open through Tervix_Init (and its close) against
//    CreateSessionFromArray on the same body bytes (and the release);
//  - the old engine, OpenCV's DNN module, on the same prepared tensors;
//  - the forward at 1, 2, 3, 4, 6 threads and all cores, for the default
//    of Tervix_Init value 0;
//  - intra-op threads that spin between calls against threads that sleep,
//    alone and with work on other threads after each call.
//
// All but the thread tables run with the process held to 3 processors,
// where both contenders' threads then run (processors.h).
//
// Contenders alternate (A B B A ...) so that a slow spell of the machine
// falls on both; blocks of rounds give ratios of medians, and the table
// the median block with the range of all.
//
//   tervix_engine_bench FOLDER [calls] [open] [opencv] [threads]
//
// Named sections run alone: the calls, the opens, the old engine, the
// thread and spinning tables; none named runs them all.
//
// FOLDER holds what tests/models/torchvision_nets.py writes for resnet18,
// mobilenet_v2 and lraspp_mobilenet_v3_large at opset 13, with --tool.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alternate.h"
#include "engine.h"
#include "onnxruntime_engine.h"
#include "opencv_engine.h"
#include "ort_api.h"
#include "preprocess.h"
#include "processors.h"
#include "runtime_library.h"
#include "tervix.h"
#include "tervix_vision.h"

namespace {

using tervix::backend::BodyBytes;
using tervix::backend::BodyKind;
using tervix::backend::Engine;
using tervix::backend::InputForm;
using tervix::backend::Tensor;

using tervix::bench::Alternate;
using tervix::bench::HoldToProcessors;
using tervix::bench::Median;
using tervix::bench::Ms;
using tervix::bench::Pair;
using tervix::bench::ReadBody;
using tervix::bench::Row;
using tervix::bench::Seconds;

void Check(const OrtApi* api, OrtStatus* status) {
    if (status == nullptr) return;
    const std::string reason = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    throw std::runtime_error(reason);
}

// ONNX Runtime as an application would call it: a session from the bytes
// with the engine's options, one input tensor made once, Run.
class Bare {
public:
    static const OrtApi* Api() {
        static const OrtApi* api = [] {
            const auto library = tervix::backend::onnxruntime::LoadRuntimeLibrary();
            using GetApiBase = const OrtApiBase*(ORT_API_CALL*)();
            return reinterpret_cast<GetApiBase>(library.get_api_base)()->GetApi(
                ORT_API_VERSION);
        }();
        return api;
    }
    static OrtEnv* Env() {
        static OrtEnv* env = [] {
            OrtEnv* e = nullptr;
            Check(Api(), Api()->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bench", &e));
            return e;
        }();
        return env;
    }
    static OrtSessionOptions* Options(int threads, const char* spinning) {
        const OrtApi* api = Api();
        OrtSessionOptions* o = nullptr;
        Check(api, api->CreateSessionOptions(&o));
        Check(api, api->SetIntraOpNumThreads(o, threads));
        Check(api, api->SetInterOpNumThreads(o, 1));
        Check(api, api->SetSessionExecutionMode(o, ORT_SEQUENTIAL));
        Check(api, api->SetSessionGraphOptimizationLevel(o, ORT_ENABLE_ALL));
        Check(api, api->AddSessionConfigEntry(o, "session.intra_op.allow_spinning", spinning));
        return o;
    }

    Bare(const std::vector<uint8_t>& body, int threads, const Tensor& input,
         const char* spinning = tervix::backend::kOnnxRuntimeIntraOpSpinning)
        : api_(Api()), input_values_(input.values), shape_(input.shape) {
        OrtSessionOptions* o = Options(threads, spinning);
        Check(api_, api_->CreateSessionFromArray(Env(), body.data(), body.size(), o, &session_));
        api_->ReleaseSessionOptions(o);
        OrtAllocator* allocator = nullptr;
        Check(api_, api_->GetAllocatorWithDefaultOptions(&allocator));
        char* name = nullptr;
        Check(api_, api_->SessionGetInputName(session_, 0, allocator, &name));
        in_ = name;
        Check(api_, api_->AllocatorFree(allocator, name));
        Check(api_, api_->SessionGetOutputName(session_, 0, allocator, &name));
        out_ = name;
        Check(api_, api_->AllocatorFree(allocator, name));
        OrtMemoryInfo* cpu = nullptr;
        Check(api_, api_->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &cpu));
        Check(api_, api_->CreateTensorWithDataAsOrtValue(
                        cpu, input_values_.data(), input_values_.size() * sizeof(float),
                        shape_.data(), shape_.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                        &input_));
        api_->ReleaseMemoryInfo(cpu);
    }
    ~Bare() {
        api_->ReleaseValue(input_);
        api_->ReleaseSession(session_);
    }
    void Run() {
        const char* in = in_.c_str();
        const char* out = out_.c_str();
        OrtValue* result = nullptr;
        Check(api_, api_->Run(session_, nullptr, &in, &input_, 1, &out, 1, &result));
        api_->ReleaseValue(result);
    }

private:
    const OrtApi* api_;
    std::vector<float> input_values_;
    std::vector<int64_t> shape_;
    OrtSession* session_ = nullptr;
    OrtValue* input_ = nullptr;
    std::string in_, out_;
};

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

Tensor Prepared(const TervixImage& image, int size) {
    InputForm form;
    form.width = form.height = size;
    form.channels = 3;
    form.scale[0] = form.scale[1] = form.scale[2] = 1.0f / 255;
    Tensor blob;
    tervix::backend::MakeInputTensor(image, form, blob);
    return blob;
}

struct Net {
    std::string name;
    int size;
    bool segment;
    std::string model;
    std::vector<uint8_t> body;
};

// Fixed work on `threads` threads of the process, as an application's own
// next step after a call: about a millisecond of arithmetic on each.
void OtherWork(int threads) {
    std::vector<std::thread> pool;
    std::atomic<double> sink{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&sink, t] {
            double x = t;
            for (int i = 0; i < 400000; ++i) x = x * 1.0000001 + 1e-9;
            sink = sink + x;
        });
    }
    for (auto& th : pool) th.join();
}

}  // namespace

int main(int argc, char** argv) {
    // The sections to run: all of them, or those named.
    const char* const sections[] = {"calls", "open", "opencv", "threads"};
    std::set<std::string> chosen;
    for (int i = 2; i < argc; ++i) {
        if (std::find_if(std::begin(sections), std::end(sections), [&](const char* s) {
                return std::strcmp(s, argv[i]) == 0;
            }) == std::end(sections)) {
            chosen.clear();
            argc = 1;
            break;
        }
        chosen.insert(argv[i]);
    }
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: tervix_engine_bench FOLDER [calls] [open] [opencv] [threads]\n");
        return 2;
    }
    const auto run = [&](const char* section) {
        return chosen.empty() || chosen.count(section) > 0;
    };
    const std::string folder = argv[1];
    std::vector<Net> nets = {
        {"resnet18", 224, false, "", {}},
        {"mobilenet_v2", 224, false, "", {}},
        {"lraspp_mobilenet_v3_large", 512, true, "", {}},
    };
    for (Net& n : nets) {
        n.model = folder + "/" + n.name + ".op13.model";
        n.body = ReadBody(folder + "/" + n.name + ".op13.onnx");
        if (n.body.empty()) {
            std::fprintf(stderr, "tervix_engine_bench: no %s in %s\n", n.name.c_str(),
                         folder.c_str());
            return 1;
        }
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // Holds the library's initialisation, so that a close never releases
    // the back-ends between rounds.
    Tervix_InitGlobalLog();
    char info[TERVIX_DEVICE_INFO_SIZE] = "";
    Tervix_GetDeviceInfo(info);
    // The side-by-side rows run at most 3 threads a contender, by turns.
    const bool held = HoldToProcessors(3);
    std::printf("%d logical processors; the side-by-side rows %s\n\n", cores,
                held ? "held to 3 of them" : "on all (they could not be held)");

    if (run("calls") || run("open")) {
        std::printf("| Measure | Result | Baseline | Ratio | Blocks' ratios | Target | "
                    "Verdict |\n|---|---|---|---|---|---|---|\n");
    }

    // ---- Calls against the bare Run -----------------------------------
    for (int threads : {1, 3}) {
        if (!run("calls")) break;
        for (const Net& n : nets) {
            const TervixHandle handle = Tervix_Init(n.model.c_str(), threads, DEVICE_CPU, 0);
            if (handle == 0) {
                std::fprintf(stderr, "cannot open %s\n", n.model.c_str());
                return 1;
            }
            Picture picture(n.size, n.size, TERVIX_PIXELS_AS_STORED);
            Bare bare(n.body, threads, Prepared(picture.image, n.size));
            const int rounds = n.segment ? 8 : 16;
            char name[200];
            if (!n.segment) {
                std::vector<float> scores(1000);
                TervixClass best{};
                const Pair p = Alternate(
                    rounds,
                    [&] { Tervix_Cls_Infer(handle, &picture.image, &best, scores.data()); },
                    [&] { bare.Run(); });
                std::snprintf(name, sizeof name,
                              "Tervix_Cls_Infer %s, %d² image, %d thread%s, vs bare Run",
                              n.name.c_str(), n.size, threads, threads > 1 ? "s" : "");
                Row(name, p, "<= 1.05x", 1.05);
                if (n.name == "resnet18") {
                    Picture frame(640, 480, TERVIX_PIXELS_BGR);
                    const Pair f = Alternate(
                        rounds,
                        [&] { Tervix_Cls_Infer(handle, &frame.image, &best, scores.data()); },
                        [&] { bare.Run(); });
                    std::snprintf(name, sizeof name,
                                  "Tervix_Cls_Infer %s, 640x480 BGR frame, %d thread%s, "
                                  "vs bare Run", n.name.c_str(), threads,
                                  threads > 1 ? "s" : "");
                    Row(name, f, "<= 1.10x", 1.10);
                }
            } else {
                std::vector<uint8_t> mask(static_cast<size_t>(n.size) * n.size);
                std::vector<float> probability(mask.size());
                std::vector<int32_t> counts(64);
                const std::pair<const char*, std::function<void()>> calls[] = {
                    {"Tervix_Seg_Infer",
                     [&] { Tervix_Seg_Infer(handle, &picture.image, mask.data()); }},
                    {"Tervix_Seg_InferV2", [&] {
                         Tervix_Seg_InferV2(handle, &picture.image, mask.data(),
                                            probability.data());
                     }},
                    {"Tervix_Seg_InferV3",
                     [&] { Tervix_Seg_InferV3(handle, &picture.image, counts.data()); }},
                };
                for (const auto& call : calls) {
                    const Pair p = Alternate(rounds, call.second, [&] { bare.Run(); });
                    std::snprintf(name, sizeof name, "%s %s, %d², %d thread%s, vs bare Run",
                                  call.first, n.name.c_str(), n.size, threads,
                                  threads > 1 ? "s" : "");
                    Row(name, p, "<= 1.10x", 1.10);
                }
            }
            Tervix_Close(handle);
        }
    }

    // ---- Open against CreateSessionFromArray ------------------------------
    for (int threads : {1, 3}) {
        if (!run("open")) break;
        const Net& n = nets[0];
        // An open faults in some 50 MB, which took 25 to 70 ms on a shared
        // machine from one open to the next: more rounds than a forward.
        const Pair open = Alternate(
            12,
            [&] { Tervix_Close(Tervix_Init(n.model.c_str(), threads, DEVICE_CPU, 0)); },
            [&] {
                OrtSessionOptions* o = Bare::Options(threads,
                                                     tervix::backend::kOnnxRuntimeIntraOpSpinning);
                OrtSession* s = nullptr;
                Check(Bare::Api(), Bare::Api()->CreateSessionFromArray(
                                       Bare::Env(), n.body.data(), n.body.size(), o, &s));
                Bare::Api()->ReleaseSession(s);
                Bare::Api()->ReleaseSessionOptions(o);
            });
        char name[160];
        std::snprintf(name, sizeof name,
                      "Open through Tervix_Init and close, %s, %d thread%s, vs "
                      "CreateSessionFromArray on the same bytes and release",
                      n.name.c_str(), threads, threads > 1 ? "s" : "");
        Row(name, open, "<= 1.05x", 1.05);
    }

    // What a checked open adds: a process that loads and runs the body once.
    if (run("open")) {
        const std::string& model = nets[0].model;
        const Pair checked = Alternate(
            4,
            [&] {
                Tervix_Close(Tervix_Init(model.c_str(), 0, DEVICE_CPU, TERVIX_OPEN_CHECKED));
            },
            [&] { Tervix_Close(Tervix_Init(model.c_str(), 0, DEVICE_CPU, 0)); });
        Row(("Checked open (TERVIX_OPEN_CHECKED) and close, vs an unchecked one, " +
             nets[0].name).c_str(),
            checked, "", 0);
    }

    // ---- The old engine -----------------------------------------------
    if (run("opencv")) {
        std::printf("\n| Network | Threads | OpenCV DNN forward | ONNX Runtime Run | "
                    "OpenCV / ONNX Runtime |\n|---|---|---|---|---|\n");
    }
    for (const Net& n : nets) {
        for (int threads : {1, 3}) {
            if (!run("opencv")) break;
            Picture picture(n.size, n.size, TERVIX_PIXELS_AS_STORED);
            const Tensor blob = Prepared(picture.image, n.size);
            Bare bare(n.body, threads, blob);
            std::unique_ptr<Engine> opencv;
            try {
                opencv = tervix::backend::LoadOpenCvEngine(
                    BodyKind::kOnnx, BodyBytes{n.body.data(), n.body.size()}, threads);
            } catch (const std::exception& e) {
                // The first line of the reason, fit for a table cell.
                std::string reason = e.what();
                reason = reason.substr(0, std::min(reason.find('\n'), size_t{160}));
                std::replace(reason.begin(), reason.end(), '|', '/');
                std::printf("| %s | %d | refused: %s | | |\n", n.name.c_str(), threads,
                            reason.c_str());
                continue;
            }
            const std::string input = opencv->InputNames().at(0);
            const Pair p = Alternate(n.segment ? 2 : 6,
                                     [&] { opencv->Forward(input, blob); },
                                     [&] { bare.Run(); });
            std::printf("| %s | %d | %s | %s | %.2fx (%.2fx to %.2fx) |\n", n.name.c_str(),
                        threads, Ms(p.a).c_str(), Ms(p.b).c_str(), p.ratio, p.lowest,
                        p.highest);
            std::fflush(stdout);
        }
    }

    if (run("threads")) {
        // ---- Threads ------------------------------------------------------
        HoldToProcessors(0);
        std::vector<int> counts = {1, 2, 3, 4, 6};
        if (cores > 6) counts.push_back(cores);
        std::printf("\n| Threads |");
        for (const Net& n : nets) std::printf(" %s |", n.name.c_str());
        std::printf("\n|---|");
        for (size_t i = 0; i < nets.size(); ++i) std::printf("---|");
        std::printf("\n");
        std::vector<std::vector<double>> medians(nets.size());
        for (size_t k = 0; k < nets.size(); ++k) {
            const Net& n = nets[k];
            Picture picture(n.size, n.size, TERVIX_PIXELS_AS_STORED);
            const Tensor blob = Prepared(picture.image, n.size);
            std::vector<std::unique_ptr<Bare>> sessions;
            for (int t : counts) sessions.push_back(std::make_unique<Bare>(n.body, t, blob));
            std::vector<std::vector<double>> times(counts.size());
            for (auto& s : sessions) s->Run();
            const int rounds = n.segment ? 10 : 24;
            for (int r = 0; r < rounds; ++r) {
                for (size_t i = 0; i < sessions.size(); ++i) {
                    const size_t j = (i + r) % sessions.size();
                    times[j].push_back(Seconds([&] { sessions[j]->Run(); }));
                }
            }
            for (auto& t : times) medians[k].push_back(Median(t));
        }
        for (size_t i = 0; i < counts.size(); ++i) {
            std::printf("| %d |", counts[i]);
            for (size_t k = 0; k < nets.size(); ++k) {
                std::printf(" %s (%.2fx of the fastest) |", Ms(medians[k][i]).c_str(),
                            medians[k][i] / *std::min_element(medians[k].begin(),
                                                              medians[k].end()));
            }
            std::printf("\n");
        }

        // ---- Spinning -----------------------------------------------------
        std::printf("\n| Spinning, resnet18 at 3 threads | spinning (\"1\") | sleeping (\"0\") | Ratio | Blocks' ratios |\n");
        std::printf("|---|---|---|---|---|\n");
        {
            const Net& n = nets[0];
            Picture picture(n.size, n.size, TERVIX_PIXELS_AS_STORED);
            const Tensor blob = Prepared(picture.image, n.size);
            Bare spin(n.body, 3, blob, "1");
            Bare sleep(n.body, 3, blob, "0");
            const Pair alone = Alternate(16, [&] { spin.Run(); }, [&] { sleep.Run(); });
            std::printf("| forward alone | %s | %s | %.3fx | %.3fx to %.3fx |\n",
                        Ms(alone.a).c_str(), Ms(alone.b).c_str(), alone.ratio, alone.lowest,
                        alone.highest);
            const int others = std::max(1, std::min(cores, 4));
            const Pair then = Alternate(16, [&] { spin.Run(); OtherWork(others); },
                                        [&] { sleep.Run(); OtherWork(others); });
            std::printf("| forward, then %d threads of other work | %s | %s | %.3fx | %.3fx to %.3fx |\n",
                        others, Ms(then.a).c_str(), Ms(then.b).c_str(), then.ratio, then.lowest,
                        then.highest);
            const Pair work = Alternate(16, [&] { OtherWork(others); }, [&] { OtherWork(others); });
            std::printf("| (the other work alone: %s) | | | | |\n", Ms(work.a).c_str());
        }
    }
    std::printf("\n%s\n", info);
    Tervix_UnInitGlobalLog();
    return 0;
}
