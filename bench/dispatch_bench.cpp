// A forwarded call against a direct call into the same back-end entry and
// against the floor the design sets: one re-entrant lock taken and released
// around one ordered-map look-up and the call itself.
#include <benchmark/benchmark.h>

#include <map>

#include "bench_support.h"
#include "interleave.h"
#include "platform/platform.h"

namespace tervix::bench {
namespace {

// Stand-ins for the registry's lock and handle map, filled with the same
// handles as the library's own.
struct Floor {
    platform::RecursiveLock lock;
    std::map<TervixHandle, BackendKind> owners;
};

Floor& TheFloor() {
    static Floor floor;
    return floor;
}

bool Ready(benchmark::State& state) {
    const ShippedLibrary& lib = Library();
    if (!lib.dispatch_error.empty()) {
        state.SkipWithError(lib.dispatch_error.c_str());
        return false;
    }
    return true;
}

// Every call passes pointers, as a real inference does.
struct Buffers {
    unsigned char input[16];
    unsigned char output[16];
    unsigned char extra[16];
};

bool ForwardedCalls(TervixHandle handle, Buffers& buffers, int64_t calls) {
    const ClsInferFn export_entry = Library().cls_infer;
    for (int64_t i = 0; i < calls; ++i) {
        uint8_t result =
            export_entry(handle, buffers.input, buffers.output, buffers.extra);
        benchmark::DoNotOptimize(result);
    }
    return true;
}

bool DirectCalls(TervixHandle handle, Buffers& buffers, int64_t calls) {
    const ClsInferFn entry = Library().backend_cls_infer;
    for (int64_t i = 0; i < calls; ++i) {
        uint8_t result = entry(handle, buffers.input, buffers.output, buffers.extra);
        benchmark::DoNotOptimize(result);
    }
    return true;
}

bool FloorCalls(TervixHandle handle, Buffers& buffers, int64_t calls) {
    const ClsInferFn entry = Library().backend_cls_infer;
    Floor& floor = TheFloor();
    for (int64_t i = 0; i < calls; ++i) {
        uint8_t result = 0;
        {
            platform::LockGuard guard(floor.lock);
            auto owner = floor.owners.find(handle);
            if (owner != floor.owners.end()) {
                result = entry(handle, buffers.input, buffers.output, buffers.extra);
            }
        }
        benchmark::DoNotOptimize(result);
    }
    return true;
}

// One thread, the three roads by turns.
void SingleThread(benchmark::State& state) {
    if (!Ready(state)) return;
    const TervixHandle handle = Library().handles[0];
    Buffers buffers;
    Interleave(state, 1024,
               {{"forwarded", [&](int64_t n) { return ForwardedCalls(handle, buffers, n); }},
                {"floor", [&](int64_t n) { return FloorCalls(handle, buffers, n); }},
                {"direct", [&](int64_t n) { return DirectCalls(handle, buffers, n); }}});
}

// Several threads, each on a handle of its own. They serialise on the one
// lock by design; what counts is the calls per second of all of them.
void Forwarded(benchmark::State& state) {
    if (!Ready(state)) return;
    const TervixHandle handle = Library().handles[state.thread_index()];
    Buffers buffers;
    for (auto _ : state) ForwardedCalls(handle, buffers, 1);
    state.SetItemsProcessed(state.iterations());
}

void LockAndLookUp(benchmark::State& state) {
    if (!Ready(state)) return;
    const TervixHandle handle = Library().handles[state.thread_index()];
    Buffers buffers;
    for (auto _ : state) FloorCalls(handle, buffers, 1);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterDispatchBenchmarks() {
    for (TervixHandle handle : Library().handles) {
        TheFloor().owners[handle] = BACKEND_OPENVINO;
    }
    benchmark::RegisterBenchmark("dispatch/one_thread", SingleThread)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    for (int threads : {2, 4, 8}) {
        benchmark::RegisterBenchmark("dispatch/floor", LockAndLookUp)
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark("dispatch/forwarded", Forwarded)
            ->Threads(threads)
            ->UseRealTime();
    }
}

}  // namespace tervix::bench
