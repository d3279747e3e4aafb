// Concurrency stress: the library stays consistent under many threads
// mixing every kind of call for a bounded time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability_files.h"
#include "reliability_records.h"
#include "support/dispatch_harness.h"
#include "tervix.h"

namespace reliability {
namespace {

using namespace dispatch_test;

// What the selection table gives; -1 for no back-end.
int ExpectedKind(int type, int32_t device) {
    switch (type) {
        case CAFFE:
        case ONXRT:
            if (device == DEVICE_CPU) return BACKEND_OPENVINO;
            return device == DEVICE_GPU ? BACKEND_TENSORRT : -1;
        case TORCH:
            return BACKEND_LIBTORCH;
        case NVTRT:
            return device == DEVICE_GPU ? BACKEND_TENSORRT : -1;
        default:
            return -1;
    }
}

// Each fake hands out handles from its own base: base 1 << 40 for kind 0,
// 2 << 40 for kind 1, 3 << 40 for kind 2.
int KindOfHandle(TervixHandle handle) {
    return static_cast<int>(handle >> 40) - 1;
}

uint8_t ResultOf(int kind) { return static_cast<uint8_t>(10 + kind); }
int32_t ClassNumOf(int kind) { return 100 + kind; }
std::string ErrorTextOf(int kind) {
    return "fake kind " + std::to_string(kind);
}
constexpr uint8_t kDeviceInfo = 9;  // the LibTorch fake's; TensorRT says 0

struct ModelCase {
    std::string path;
    int type;  // -1: readable, no known magic
};

// Calls that reached (or must reach) each fake, by slot.
struct Tally {
    long calls[3][kSlotCount] = {};
    long total = 0;  // every export call made

    void Add(const Tally& other) {
        for (int k = 0; k < 3; ++k) {
            for (int s = 0; s < kSlotCount; ++s) {
                calls[k][s] += other.calls[k][s];
            }
        }
        total += other.total;
    }
};

struct OpenModel {
    TervixHandle handle;
    int kind;
};

// One thread's share of the count: its open handles and its own raises.
struct Worker {
    std::mt19937 random;
    std::vector<OpenModel> models;
    int raises = 0;
    Tally tally;
    long failures = 0;
    std::string first_failure;

    void Fail(const std::string& what) {
        if (failures++ == 0) first_failure = what;
    }
    int Holds() const { return static_cast<int>(models.size()) + raises; }
};

class Stress {
public:
    Stress(Library& lib, FakeControl* const (&fakes)[3],
           std::vector<ModelCase> models, std::string missing)
        : lib_(lib), models_(std::move(models)), missing_(std::move(missing)) {
        for (int k = 0; k < 3; ++k) fakes_[k] = fakes[k];
    }

    // One random call by a worker; the worker's share of the count stays
    // what the library's count holds for it.
    void Step(Worker& w) {
        const unsigned op = w.random() % 100;
        if (op < 14) {
            Open(w, false);
        } else if (op < 28) {
            Open(w, true);
        } else if (op < 58) {
            Forward(w);
        } else if (op < 63) {
            Unknown(w);
        } else if (op < 70) {
            if (w.Holds() == 0) return Raise(w);
            // With a raise held the map is never empty: no raise here.
            char info[16];
            const uint8_t got = lib_.Tervix_GetDeviceInfo(info);
            ++w.tally.total;
            ++w.tally.calls[BACKEND_TENSORRT][kSlotGetDeviceInfo];
            ++w.tally.calls[BACKEND_LIBTORCH][kSlotGetDeviceInfo];
            if (got != kDeviceInfo) {
                w.Fail("Tervix_GetDeviceInfo gave " + std::to_string(got));
            }
        } else if (op < 76) {
            Raise(w);
        } else if (op < 82) {
            if (w.raises > 0) {
                --w.raises;
                lib_.Tervix_UnInitGlobalLog();
                ++w.tally.total;
            }
        } else if (op < 94) {
            if (!w.models.empty()) CloseOne(w, w.random() % w.models.size());
        } else if (op < 97) {
            // Of an unknown handle: no back-end call, one release.
            if (w.raises > 0) {
                --w.raises;
                lib_.Tervix_Close(0x7700000000000000u + w.random());
            } else {
                lib_.Tervix_Close(0);
            }
            ++w.tally.total;
        } else {
            // Lets go of everything, so the count can reach 0 and the
            // back-ends be torn down and built again while others run.
            while (!w.models.empty()) CloseOne(w, w.models.size() - 1);
            for (; w.raises > 0; --w.raises) {
                lib_.Tervix_UnInitGlobalLog();
                ++w.tally.total;
            }
        }
    }

    // With every worker stopped: releases all they hold, so the count must
    // be 0, and proves it: the next raise builds. The handles they held
    // are forgotten and reach no back-end any more.
    void TearDownAll(std::vector<Worker>& workers, Tally& tally,
                     std::vector<std::string>& failures) {
        std::vector<TervixHandle> forgotten;
        int holds = 0;
        for (Worker& w : workers) {
            holds += w.Holds();
            for (const OpenModel& m : w.models) forgotten.push_back(m.handle);
            w.models.clear();
            w.raises = 0;
        }
        for (int i = 0; i < holds; ++i) lib_.Tervix_UnInitGlobalLog();

        const long before = fakes_[0]->calls[kSlotInitGlobalLog];
        lib_.Tervix_InitGlobalLog();
        if (fakes_[0]->calls[kSlotInitGlobalLog] != before + 1) {
            failures.push_back("the count was not 0 after every release");
        }
        lib_.Tervix_UnInitGlobalLog();
        long calls_before = 0, calls_after = 0;
        for (const FakeControl* f : fakes_) {
            calls_before += f->calls[kSlotGetClassNum] + f->calls[kSlotClose];
        }
        for (TervixHandle h : forgotten) {
            if (lib_.Tervix_GetClassNum(h) != 0) {
                failures.push_back(
                    "a forgotten handle still reached a back-end");
            }
            lib_.Tervix_Close(h);  // at count 0: nothing at all
        }
        for (const FakeControl* f : fakes_) {
            calls_after += f->calls[kSlotGetClassNum] + f->calls[kSlotClose];
        }
        if (calls_after != calls_before) {
            failures.push_back("a forgotten handle was passed to a back-end");
        }
        tally.total += holds + 2 + 2 * static_cast<long>(forgotten.size());
        ++teardowns_;
    }

    long teardowns() const { return teardowns_; }

private:
    void Raise(Worker& w) {
        if (w.raises >= 3) return;
        ++w.raises;
        lib_.Tervix_InitGlobalLog();
        ++w.tally.total;
    }

    void Open(Worker& w, bool v2) {
        if (w.models.size() >= 4) return Forward(w);
        const size_t pick = w.random() % (models_.size() + 1);
        const int32_t devices[] = {DEVICE_CPU, DEVICE_GPU, 7};
        const int32_t device = devices[w.random() % 3];
        const bool missing = pick == models_.size();
        const std::string& path = missing ? missing_ : models_[pick].path;
        const int kind =
            missing ? -1 : ExpectedKind(models_[pick].type, device);

        TervixHandle handle = 0;
        if (v2) {
            InitV2Param param{};
            std::snprintf(param.model_path, sizeof param.model_path, "%s",
                          path.c_str());
            param.device = device;
            char message[TERVIX_MESSAGE_SIZE];
            std::memset(message, 0x55, sizeof message);
            handle = 0x5555;
            const uint8_t ok = lib_.Tervix_InitV2(&param, &handle, message);
            if (kind >= 0 && !ok) w.Fail("Tervix_InitV2 failed on " + path);
            if (kind < 0 && (ok || handle != 0x5555 || message[0] != 0x55)) {
                w.Fail("a refused Tervix_InitV2 wrote its results");
            }
            if (!ok) handle = 0;
        } else {
            handle = lib_.Tervix_Init(path.c_str(), 1, device, 2);
            if ((handle != 0) != (kind >= 0)) {
                w.Fail("Tervix_Init on " + path + " gave " +
                       std::to_string(handle));
            }
        }
        ++w.tally.total;
        // Past the file test every open raises, failed or not.
        if (!missing && handle == 0) ++w.raises;
        if (handle == 0) return;
        if (KindOfHandle(handle) != kind) {
            w.Fail("a model opened on the wrong back-end");
        }
        ++w.tally.calls[kind][v2 ? kSlotInitV2 : kSlotInit];
        w.models.push_back({handle, kind});
    }

    void CloseOne(Worker& w, size_t index) {
        const OpenModel m = w.models[index];
        w.models.erase(w.models.begin() + static_cast<std::ptrdiff_t>(index));
        lib_.Tervix_Close(m.handle);
        ++w.tally.total;
        ++w.tally.calls[m.kind][kSlotClose];
    }

    // A call on one of the worker's handles must reach the back-end that
    // made it, and give back that back-end's answer.
    void Forward(Worker& w) {
        if (w.models.empty()) return Open(w, w.random() % 2 == 0);
        const OpenModel& m = w.models[w.random() % w.models.size()];
        const int slot = kSlotGetInputInfo + static_cast<int>(w.random() % 12);
        char a[8], b[8];
        long got = -1, want = ResultOf(m.kind);
        switch (slot) {
            case kSlotGetInputInfo:
                got = lib_.Tervix_GetInputInfo(m.handle, a, b, a, b, a);
                break;
            case kSlotGetModelType:
                got = lib_.Tervix_GetModelType(m.handle);
                break;
            case kSlotGetErrorString: {
                const char* text = lib_.Tervix_GetErrorString(m.handle);
                got = want = 0;
                if (text == nullptr || ErrorTextOf(m.kind) != text) got = 1;
                break;
            }
            case kSlotClsInfer:
                got = lib_.Tervix_Cls_Infer(m.handle, a, b, a);
                break;
            case kSlotDetInfer:
                got = lib_.Tervix_Det_Infer(m.handle, a, b, 3, a);
                break;
            case kSlotDetInferV2:
                got =
                    lib_.Tervix_Det_InferV2(m.handle, a, b, 3, a, 0.5f, 0.25f);
                break;
            case kSlotSegInfer:
                got = lib_.Tervix_Seg_Infer(m.handle, a, b);
                break;
            case kSlotSegInferV2:
                got = lib_.Tervix_Seg_InferV2(m.handle, a, b, a);
                break;
            case kSlotSegInferV3:
                got = lib_.Tervix_Seg_InferV3(m.handle, a, b);
                break;
            case kSlotGetLabelName:
                got = lib_.Tervix_GetLabelName(m.handle, a, 1);
                break;
            case kSlotGetClassNum:
                got = lib_.Tervix_GetClassNum(m.handle);
                want = ClassNumOf(m.kind);
                break;
            default:  // the slot of Tervix_Close: counted as one
                return CloseOne(w, static_cast<size_t>(&m - w.models.data()));
        }
        ++w.tally.total;
        ++w.tally.calls[m.kind][slot];
        if (got != want) {
            w.Fail("slot " + std::to_string(slot) + " on a handle of kind " +
                   std::to_string(m.kind) + " gave " + std::to_string(got));
        }
    }

    // Handles no back-end made get the defaults and reach nothing.
    void Unknown(Worker& w) {
        const TervixHandle h =
            w.random() % 4 == 0 ? 0 : 0x6600000000000000u + w.random();
        const char* text = lib_.Tervix_GetErrorString(h);
        if (text == nullptr || *text != '\0' ||
            lib_.Tervix_GetClassNum(h) != 0 ||
            lib_.Tervix_Cls_Infer(h, nullptr, nullptr, nullptr) != 0) {
            w.Fail("an unknown handle reached a back-end");
        }
        w.tally.total += 3;
    }

    Library& lib_;
    FakeControl* fakes_[3];
    std::vector<ModelCase> models_;
    std::string missing_;
    long teardowns_ = 0;
};

// Writes and reads the parameters of model files of its own, with no lock
// and alongside the dispatch calls; checks that each read sees the last
// write and that the body never changes.
struct ParamWorker {
    using Get = uint8_t (*)(const char*, InferParam*);
    using Set = uint8_t (*)(const char*, const InferParam*);

    std::string stamped, torch;
    Bytes body;
    long writes = 0;
    long failures = 0;

    void Run(Get get, Set set, const std::atomic<bool>& stop) {
        for (int round = 0; !stop.load(); ++round) {
            for (const std::string* path : {&stamped, &torch}) {
                InferParam p{};
                if (!get(path->c_str(), &p)) {
                    ++failures;
                    continue;
                }
                // A new width also renews the stamp of the stamped file.
                p.width = round % 2 == 0 ? 320 : 224;
                p.model_type = round % 3;
                p.image_scale = 0.5 * (round % 4);
                if (!set(path->c_str(), &p)) ++failures;
                InferParam back{};
                if (!get(path->c_str(), &back) || back.width != p.width ||
                    back.model_type != p.model_type ||
                    back.image_scale != p.image_scale) {
                    ++failures;
                }
                ++writes;
            }
        }
    }
};

TEST(Stress, ManyThreadsMixingEveryCallStayConsistent) {
    const auto duration =
        std::chrono::milliseconds(EnvNumber("TERVIX_STRESS_MS", 3000));
    const auto bound = duration + std::chrono::seconds(120);
    const unsigned seed = static_cast<unsigned>(
        EnvNumber("TERVIX_STRESS_SEED", std::random_device{}()));
    SCOPED_TRACE("TERVIX_STRESS_SEED=" + std::to_string(seed));

    Layout layout;
    Library lib(layout);
    ASSERT_TRUE(lib.loaded());
    layout.AddAllFakes();
    std::vector<ModelCase> models = {
        {layout.WriteModel("a.caffe", "CAFFE-body"), CAFFE},
        {layout.WriteModel("b.torch", "TORCH-body"), TORCH},
        {layout.WriteModel("c.nvtrt", "NVTRT-body"), NVTRT},
        {layout.WriteModel("d.onxrt", "ONXRT-body"), ONXRT},
        {layout.WriteModel("e.other", "OTHER-body"), -1},
    };
    const std::string missing = layout.Path("missing.model");

    // The fakes' control blocks, from the instances a build loaded.
    std::atomic<int> in_backends{0};
    testing::internal::CaptureStdout();
    lib.Tervix_InitGlobalLog();
    FakeControl* fakes[3] = {Fake(layout, kLibTorchFile),
                             Fake(layout, kOpenVinoFile),
                             Fake(layout, kTensorRtFile)};
    lib.Tervix_UnInitGlobalLog();
    testing::internal::GetCapturedStdout();
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(fakes[k], nullptr);
        fakes[k]->process_calls = &in_backends;
        fakes[k]->result = ResultOf(k);
        fakes[k]->class_num = ClassNumOf(k);
        std::snprintf(fakes[k]->error_text, sizeof fakes[k]->error_text, "%s",
                      ErrorTextOf(k).c_str());
        fakes[k]->device_info = k == BACKEND_LIBTORCH ? kDeviceInfo : 0;
    }
    ASSERT_FALSE(lib.Built());
    long base[3][kSlotCount];
    for (int k = 0; k < 3; ++k) {
        for (int s = 0; s < kSlotCount; ++s) base[k][s] = fakes[k]->calls[s];
    }

    // The parameter exports of the same copy of the library.
    const tervix::platform::Module module =
        tervix::platform::LoadModule(layout.LibraryPath().c_str());
    const auto get =
        reinterpret_cast<ParamWorker::Get>(tervix::platform::FindSymbol(
            module, "Tervix_GetInferParamFormModelFile"));
    const auto set =
        reinterpret_cast<ParamWorker::Set>(tervix::platform::FindSymbol(
            module, "Tervix_SetInferParamToModelFile"));
    ASSERT_TRUE(get != nullptr && set != nullptr);
    constexpr int kParamThreads = 2;
    std::vector<ParamWorker> params(kParamThreads);
    for (int i = 0; i < kParamThreads; ++i) {
        ParamWorker& p = params[i];
        p.body = PseudoRandomBody(256 << 10);
        p.stamped = layout.Path("p" + std::to_string(i) + ".onxrt");
        p.torch = layout.Path("p" + std::to_string(i) + ".torch");
        const std::string torch_text =
            R"({"batch_size":4,"channel":3,"height":256,"width":256,)"
            R"("Label":["x","y"],"data_file_root":"","val_data_file_root":"",)"
            R"("harddata_file_root":"","pretrained_model_path":"",)"
            R"("save_model_path":""})";
        Bytes torch_header(kBlock, 0);
        std::memcpy(torch_header.data(), "TORCH", 5);
        std::memcpy(torch_header.data() + 5, torch_text.data(),
                    torch_text.size());
        ASSERT_TRUE(WriteWhole(
            p.stamped, StampedHeader("ONXRT", 0, InitialText()), p.body));
        ASSERT_TRUE(WriteWhole(p.torch, torch_header, p.body));
    }

    constexpr int kWorkers = 8;
    std::vector<Worker> workers(kWorkers);
    for (int i = 0; i < kWorkers; ++i) workers[i].random.seed(seed + i);
    Stress stress(lib, fakes, models, missing);
    Tally janitor;
    std::vector<std::string> failures;

    // No deadlock: past its bound the whole program stops with a failure.
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(done_mutex);
        if (!done_signal.wait_for(hold, bound, [&] { return done; })) {
            std::fprintf(
                stderr, "stress: not finished after %lld s: deadlock\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(bound)
                        .count()));
            std::fflush(stderr);
            std::abort();
        }
    });

    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    // Each worker makes its calls holding a lock of its own, which only a
    // tear-down ever asks for: no lock of the test orders one worker's
    // calls against another's, so ThreadSanitizer sees the library's own
    // ordering alone. The pause flag keeps a worker from taking its lock
    // again while a tear-down waits for the locks.
    std::vector<std::mutex> turns(kWorkers);
    std::atomic<bool> pause{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        threads.emplace_back([&, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (pause.load(std::memory_order_relaxed)) {
                    std::this_thread::yield();
                    continue;
                }
                std::lock_guard<std::mutex> hold(turns[i]);
                stress.Step(workers[i]);
            }
        });
    }
    for (ParamWorker& p : params) {
        threads.emplace_back([&] { p.Run(get, set, stop); });
    }
    std::mt19937 pace(seed);
    while (Clock::now() - start < duration) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(50 + pace() % 150));
        pause.store(true, std::memory_order_relaxed);
        for (std::mutex& turn : turns) turn.lock();
        stress.TearDownAll(workers, janitor, failures);
        pause.store(false, std::memory_order_relaxed);
        for (std::mutex& turn : turns) turn.unlock();
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    stress.TearDownAll(workers, janitor, failures);

    // From an empty registry Tervix_GetDeviceInfo builds and raises once.
    const long inits = fakes[0]->calls[kSlotInitGlobalLog];
    char info[16];
    EXPECT_EQ(lib.Tervix_GetDeviceInfo(info), kDeviceInfo);
    EXPECT_EQ(fakes[0]->calls[kSlotInitGlobalLog], inits + 1);
    lib.Tervix_UnInitGlobalLog();
    janitor.total += 2;
    ++janitor.calls[BACKEND_TENSORRT][kSlotGetDeviceInfo];
    ++janitor.calls[BACKEND_LIBTORCH][kSlotGetDeviceInfo];
    const auto elapsed = Clock::now() - start;
    const std::string printed = testing::internal::GetCapturedStdout();
    {
        std::lock_guard<std::mutex> hold(done_mutex);
        done = true;
    }
    done_signal.notify_one();
    watchdog.join();

    for (const std::string& f : failures) ADD_FAILURE() << f;
    Tally tally = janitor;
    for (const Worker& w : workers) {
        EXPECT_EQ(w.failures, 0) << "first: " << w.first_failure;
        tally.Add(w.tally);
    }
    long param_writes = 0;
    for (const ParamWorker& p : params) {
        EXPECT_EQ(p.failures, 0);
        EXPECT_GT(p.writes, 0);
        param_writes += p.writes;
        for (const std::string* path : {&p.stamped, &p.torch}) {
            EXPECT_EQ(fs::file_size(*path), kBlock + p.body.size());
            EXPECT_TRUE(BodyIntact(*path, p.body)) << *path;
        }
    }

    // Every call that had to reach a back-end reached exactly its own, and
    // no other call reached any; never two at once.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(fakes[k]->overlaps, 0) << "kind " << k;
        for (int s = kSlotGetDeviceInfo; s < kSlotCount; ++s) {
            EXPECT_EQ(fakes[k]->calls[s] - base[k][s], tally.calls[k][s])
                << "kind " << k << ", slot " << s;
        }
        EXPECT_EQ(fakes[k]->calls[kSlotUnInitGlobalLog], 0);
    }
    // Each build printed its three lines and initialised each module once.
    const long builds =
        fakes[0]->calls[kSlotInitGlobalLog] - base[0][kSlotInitGlobalLog];
    for (int k = 1; k < 3; ++k) {
        EXPECT_EQ(
            fakes[k]->calls[kSlotInitGlobalLog] - base[k][kSlotInitGlobalLog],
            builds);
    }
    EXPECT_EQ(printed.size(), BuildOutput(layout).size() * builds);
    EXPECT_GT(builds, stress.teardowns() + 1)
        << "no build came from the workers";
    // The last release took the count back to 0.
    EXPECT_FALSE(lib.Built());

    long forwarded = 0;
    for (int k = 0; k < 3; ++k) {
        for (int s = 0; s < kSlotCount; ++s) forwarded += tally.calls[k][s];
    }
    std::printf(
        "stress: %ld export calls (%ld reached a back-end) in %.1f s "
        "on %d threads, %ld builds, %ld full tear-downs, %ld parameter "
        "writes beside them; seed %u\n",
        tally.total + 3 * param_writes, forwarded,
        std::chrono::duration<double>(elapsed).count(), kWorkers, builds,
        stress.teardowns(), param_writes, seed);
}

}  // namespace
}  // namespace reliability
