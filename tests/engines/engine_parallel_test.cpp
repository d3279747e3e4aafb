// The module's own work on its helper threads.
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tervix::backend {
namespace {

TEST(Parallel, PartsCoverEveryItemOnceInWholeGrains) {
    struct Case {
        size_t count;
        int threads;
        size_t grain;
    };
    // Among the cases are no items, fewer items than threads, a thread count of 0, and counts that
    // leave a rest: 1025 items in grains of 256 are four whole grains and one item over.
    for (const Case& c : {Case{0, 3, 1}, Case{1, 3, 1}, Case{10, 1, 1}, Case{10, 3, 1},
                          Case{1000, 3, 256}, Case{1025, 4, 256}, Case{100, 8, 64},
                          Case{7, 0, 1}, Case{5000, 15, 7}}) {
        SCOPED_TRACE(testing::Message() << c.count << " items, " << c.threads
                                        << " threads, grain " << c.grain);
        // Parts may run at the same time, so the counters are atomic. One counter per item shows
        // both a skipped item (0) and one done twice (2).
        std::vector<std::atomic<int>> seen(c.count);
        // Guards parts and ran_on, which all parts append to. The checks below read them without
        // it, as ForParts must have finished every part when it returns.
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
        // A thread count of 0 is held to the same bound as 1: a single part.
        EXPECT_LE(parts.size(), static_cast<size_t>(std::max(c.threads, 1)));
        // One thread may run several parts, so there can be fewer threads than parts.
        EXPECT_LE(ran_on.size(), parts.size());
        for (const auto& [begin, end] : parts) {
            // No part may be empty, so 0 items must lead to no call at all.
            EXPECT_LT(begin, end);
            // With 1000 items and grain 256 a part may start at 0, 256, 512 or 768 only.
            EXPECT_EQ(begin % c.grain, 0u);
            // Only the part that reaches the end may hold a broken grain, such as the last 232 of
            // those 1000.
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
                // Callers and rounds differ in size, from 100 to 410 items, so work mixed up
                // between two calls would miss items or count them twice.
                const size_t count = 100 + static_cast<size_t>(t * 37 + round);
                std::vector<std::atomic<int>> seen(count);
                ForParts(count, 1 + (round + t) % 4, 8, [&](size_t begin, size_t end) {
                    for (size_t i = begin; i < end; ++i) ++seen[i];
                });
                for (auto& s : seen) wrong += s != 1;
                // One caller also uses RunBeside, so both kinds of work overlap on the helpers.
                if (t == 0) {
                    std::atomic<int> both{0};
                    RunBeside([&] { ++both; }, [&] { ++both; });
                    wrong += both != 2;
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
}

// True once flag is set, false after some seconds without.
bool Awaits(const std::atomic<bool>& flag) {
    // The limit turns a beside() that never starts into a failed check instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return flag;
}

TEST(Parallel, BesideRunsOnAnotherThreadWhileMainRunsAndIsDoneOnReturn) {
    std::atomic<bool> started{false}, done{false};
    std::thread::id beside_on;
    bool seen_by_main = false;
    RunBeside(
        [&] {
            beside_on = std::this_thread::get_id();
            started = true;
            // main() is done as soon as it sees started, so this delay makes it finish first. A
            // RunBeside that did not wait would return with done still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            done = true;
        },
        [&] { seen_by_main = Awaits(started); });
    EXPECT_TRUE(seen_by_main) << "beside() did not run while main() did";
    EXPECT_TRUE(done) << "returned before beside() was done";
    EXPECT_NE(beside_on, std::this_thread::get_id());
}

// Beside's work refers to locals of the caller. Were the exception passed on sooner, the stack
// would unwind while the helper still writes to them.
TEST(Parallel, MainsExceptionPassesOnOnlyOnceBesideIsDone) {
    std::atomic<bool> done{false};
    try {
        RunBeside(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                done = true;
            },
            [] { throw std::runtime_error("refused"); });
        ADD_FAILURE() << "the exception was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refused");
        EXPECT_TRUE(done);
    }
}

#ifndef _WIN32
// A process that forks after its helpers started (a worker pool of an
// application, say) has none of them in the child, which must not wait
// for them.
TEST(Parallel, AForkedChildGetsHelpersOfItsOwn) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded fork";
#endif
    // Starts the helpers before the fork. The child inherits the memory that describes them but
    // not the threads themselves.
    ForParts(64, 3, 1, [](size_t, size_t) {});
    RunBeside([] {}, [] {});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> items{0};
        ForParts(64, 3, 1, [&](size_t begin, size_t end) {
            items += static_cast<int>(end - begin);
        });
        std::atomic<bool> beside{false};
        RunBeside([&] { beside = true; }, [] {});
        // _exit ends the child here, so it neither returns into the test runner nor runs the
        // parent's exit handlers. The parent learns the result from the code alone.
        _exit(items == 64 && beside ? 0 : 1);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t ended = 0;
    // With WNOHANG waitpid gives 0 while the child still runs, so the parent can give up after 30
    // seconds.
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        // Collects the killed child, so that no zombie is left behind.
        waitpid(child, &status, 0);
        FAIL() << "the child hangs waiting for its parent's helpers";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace tervix::backend
