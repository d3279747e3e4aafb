// The module's split of its own work over a call's threads.
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tervix::backend {
namespace {

TEST(Parallel, PartsCoverEveryItemOnceInWholeGrains) {
    struct Case {
        size_t count;
        int threads;
        size_t grain;
    };
    for (const Case& c : {Case{0, 3, 1}, Case{1, 3, 1}, Case{10, 1, 1}, Case{10, 3, 1},
                          Case{1000, 3, 256}, Case{1025, 4, 256}, Case{100, 8, 64},
                          Case{7, 0, 1}, Case{5000, 15, 7}}) {
        SCOPED_TRACE(testing::Message() << c.count << " items, " << c.threads
                                        << " threads, grain " << c.grain);
        std::vector<std::atomic<int>> seen(c.count);
        std::mutex lock;
        std::vector<std::pair<size_t, size_t>> parts;
        std::set<std::thread::id> ran_on;
        ForParts(c.count, c.threads, c.grain, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) ++seen[i];
            std::lock_guard<std::mutex> hold(lock);
            parts.emplace_back(begin, end);
            ran_on.insert(std::this_thread::get_id());
        });
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
        EXPECT_LE(parts.size(), static_cast<size_t>(std::max(c.threads, 1)));
        EXPECT_LE(ran_on.size(), parts.size());
        for (const auto& [begin, end] : parts) {
            EXPECT_LT(begin, end);
            EXPECT_EQ(begin % c.grain, 0u);
            if (end != c.count) {
                EXPECT_EQ((end - begin) % c.grain, 0u);
            }
        }
    }
}

TEST(Parallel, CallsFromSeveralThreadsAtOnceEachGetTheirWholeWork) {
    // The library serialises calls, but a module's own callers need not.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&wrong, t] {
            for (int round = 0; round < 200; ++round) {
                const size_t count = 100 + static_cast<size_t>(t * 37 + round);
                std::vector<std::atomic<int>> seen(count);
                ForParts(count, 1 + (round + t) % 4, 8, [&](size_t begin, size_t end) {
                    for (size_t i = begin; i < end; ++i) ++seen[i];
                });
                for (auto& s : seen) wrong += s != 1;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tervix::backend
