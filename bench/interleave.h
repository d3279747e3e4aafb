// Runs contenders by turns in one benchmark: a block of calls of each, in an
// order that rotates every round, with the wall time of every block summed
// per contender. The mean time of one call of each is reported as a counter
// named after it. Turns of a few microseconds keep a slow spell of a busy
// machine from falling on one side of a ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tervix::bench {

struct Contender {
    std::string name;
    // Makes that many calls; false when one failed.
    std::function<bool(int64_t calls)> run;
};

inline void Interleave(benchmark::State& state, int64_t calls_per_block,
                       const std::vector<Contender>& contenders) {
    using Clock = std::chrono::steady_clock;
    const size_t count = contenders.size();
    std::vector<double> ns(count, 0.0);
    size_t first = 0;
    for (auto _ : state) {
        for (size_t turn = 0; turn < count; ++turn) {
            const size_t i = (first + turn) % count;
            const Clock::time_point start = Clock::now();
            const bool ok = contenders[i].run(calls_per_block);
            ns[i] += std::chrono::duration<double, std::nano>(Clock::now() - start)
                         .count();
            if (!ok) {
                state.SkipWithError((contenders[i].name + " failed").c_str());
                return;
            }
        }
        first = (first + 1) % count;
    }
    const double calls =
        static_cast<double>(state.iterations()) * static_cast<double>(calls_per_block);
    for (size_t i = 0; i < count; ++i) {
        state.counters[contenders[i].name] = calls > 0 ? ns[i] / calls : 0.0;
    }
}

}  // namespace tervix::bench
