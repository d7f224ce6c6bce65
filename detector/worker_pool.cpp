/*
 * Splits a job between the calling thread and helpers that sleep between jobs. Both public calls
 * wrap their work in one function of a thread index and pass it to onEveryThread, which publishes
 * it under the mutex, wakes the helpers, runs index 0 itself and waits for the rest. The job's
 * pointer, generation and pending count are shared, so two jobs must not overlap.
 */
#include "detector/worker_pool.h"

namespace facescan {

namespace {

// Range i of n equal shares of [0, count).
void share(int32_t count, int i, int n, int32_t& begin, int32_t& end) {
    // Neighbouring shares use the same formula for their common border, so they meet exactly: 10
    // items over 3 threads give [0, 3), [3, 6) and [6, 10). The 64-bit product keeps count * i
    // from overflowing.
    begin = int32_t(int64_t(count) * i / n);
    end = int32_t(int64_t(count) * (i + 1) / n);
}

} // namespace

WorkerPool::WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) helpers_.emplace_back([this, i] { helperLoop(i); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void WorkerPool::forRanges(int32_t count, const std::function<void(int32_t, int32_t)>& work) {
    const int n = threads();
    if (n == 1 || count < 2 * n) {
        work(0, count);
        return;
    }
    onEveryThread([&](int t) {
        int32_t begin, end;
        share(count, t, n, begin, end);
        work(begin, end);
    });
}

void WorkerPool::forEach(int32_t count, const std::function<void(int32_t)>& work) {
    if (threads() == 1 || count < 2) {
        for (int32_t i = 0; i < count; ++i) work(i);
        return;
    }
    // Relaxed order is enough: the mutex in onEveryThread makes this reset visible to the helpers.
    next_.store(0, std::memory_order_relaxed);
    onEveryThread([&](int) {
        for (int32_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next_.fetch_add(1, std::memory_order_relaxed))
            work(i);
    });
}

void WorkerPool::onEveryThread(const std::function<void(int)>& work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = &work;
        pending_ = threads() - 1;
        // A helper compares this with the last generation it ran, so it takes each job once and
        // ignores spurious wake-ups.
        ++generation_;
    }
    start_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // The job refers to the caller's locals, so returning before the last helper finishes would
    // leave it dangling.
    done_.wait(lock, [this] { return pending_ == 0; });
    work_ = nullptr;
}

void WorkerPool::helperLoop(int index) {
    uint64_t seen = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        const std::function<void(int)>* work = work_;
        lock.unlock();
        (*work)(index);
        lock.lock();
        if (--pending_ == 0) done_.notify_one();
    }
}

} // namespace facescan
