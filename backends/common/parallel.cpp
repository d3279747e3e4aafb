#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tervix::backend {
namespace {

// The module's helper threads, started as calls first ask for them and
// kept, waiting, for the process's life: starting a thread costs some
// 60 microseconds natively and over a millisecond under Wine, more than a
// part of the work they take. The pool is never destroyed, so nothing
// joins its threads while the process ends (they end with it), and the
// module stays loaded while they wait in its code.
class Pool {
public:
    static Pool& Get() {
        static Pool* const first = [] {
            platform::OnForkChild(&Pool::Forget);
            return new Pool();  // never freed: see above
        }();
        Pool* const forked = forked_.load(std::memory_order_acquire);
        return forked != nullptr ? *forked : *first;
    }

    // part(i) for every i in [0, parts), on the calling thread and on
    // parts - 1 of the pool's threads; returns when all are done.
    void Run(size_t parts, const std::function<void(size_t)>& part) {
        std::lock_guard<std::mutex> one_job(job_lock_);
        std::unique_lock<std::mutex> hold(lock_);
        Grow(parts - 1);
        job_ = &part;
        parts_ = parts;
        next_ = 0;
        done_ = 0;
        ++generation_;
        hold.unlock();
        wake_.notify_all();
        hold.lock();
        Work(hold);
        finished_.wait(hold, [&] { return done_ == parts_; });
        job_ = nullptr;
    }

    // beside() on one of the pool's threads while main() runs here.
    void RunBeside(const std::function<void()>& beside,
                   const std::function<void()>& main) {
        std::lock_guard<std::mutex> one_job(job_lock_);
        const std::function<void(size_t)> job = [&](size_t) { beside(); };
        std::unique_lock<std::mutex> hold(lock_);
        Grow(1);
        if (threads_ == 0) {
            hold.unlock();
            beside();
            main();
            return;
        }
        job_ = &job;
        parts_ = 1;
        next_ = 0;
        done_ = 0;
        ++generation_;
        hold.unlock();
        wake_.notify_all();
        // Waited for however main ends: beside may read what main's
        // caller frees as the exception passes.
        struct Join {
            Pool& pool;
            ~Join() {
                std::unique_lock<std::mutex> hold(pool.lock_);
                pool.finished_.wait(hold, [&] { return pool.done_ == pool.parts_; });
                pool.job_ = nullptr;
            }
        } join{*this};
        main();
    }

private:
    Pool() = default;

    // A forked child has none of the helpers, and its copies of the locks
    // may be held by threads it does not have: it starts with a pool of
    // none, made in place (the parent's copy is left as it is).
    static void Forget() {
        alignas(Pool) static unsigned char storage[sizeof(Pool)];
        forked_.store(new (storage) Pool(), std::memory_order_release);
    }

    static inline std::atomic<Pool*> forked_{nullptr};

    // Starts threads until `helpers` wait; fewer where the system will not
    // start them (the parts they would take are taken by the others).
    void Grow(size_t helpers) {
        while (threads_ < helpers) {
            if (threads_ == 0) platform::PinOwnModule();
            try {
                std::thread(&Pool::Serve, this, generation_).detach();
            } catch (const std::exception&) {
                return;
            }
            ++threads_;
        }
    }

    // Takes parts of the current job until none is left; lock_ held.
    void Work(std::unique_lock<std::mutex>& hold) {
        while (job_ != nullptr && next_ < parts_) {
            const size_t i = next_++;
            const std::function<void(size_t)>& part = *job_;
            hold.unlock();
            part(i);
            hold.lock();
            if (++done_ == parts_) finished_.notify_one();
        }
    }

    void Serve(uint64_t seen) {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return generation_ != seen; });
            seen = generation_;
            Work(hold);
        }
    }

    std::mutex job_lock_;  // one job at a time
    std::mutex lock_;      // all below
    std::condition_variable wake_, finished_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t parts_ = 0, next_ = 0, done_ = 0;
    uint64_t generation_ = 0;
    size_t threads_ = 0;
};

}  // namespace

void RunBeside(const std::function<void()>& beside, const std::function<void()>& main) {
    Pool::Get().RunBeside(beside, main);
}

void ForParts(size_t count, int threads, size_t grain,
              const std::function<void(size_t begin, size_t end)>& part) {
    if (count == 0) return;
    grain = std::max<size_t>(grain, 1);
    const size_t most = (count + grain - 1) / grain;
    const size_t parts = std::min(most, static_cast<size_t>(std::max(threads, 1)));
    // Equal parts, rounded up to the grain so that tiles stay whole.
    size_t step = (count + parts - 1) / parts;
    step = (step + grain - 1) / grain * grain;
    const size_t made = (count + step - 1) / step;
    if (made == 1) {
        part(0, count);
        return;
    }
    Pool::Get().Run(made, [&](size_t i) {
        part(i * step, std::min(count, (i + 1) * step));
    });
}

}  // namespace tervix::backend
