#include "detector/worker_pool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <immintrin.h>
#endif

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

// How many ranges forRanges cuts a count into for each thread.
constexpr int kRangesPerThread = 4;

// How long a thread that waits watches for the change before it sleeps:
// longer than the gaps between the steps of one frame, short enough that
// an idle pool gives its processors back at once.
constexpr std::chrono::microseconds kWatchTime{50};

// A short pause while watching; after the first few, the processor is
// offered to other threads, so that watching on a busy machine does not
// hold off the threads (ours among them) that have work.
void pause(int i) {
    if (i >= 32) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// True as soon as done() is; false when it is still not after kWatchTime.
template <typename Done>
bool watch(Done&& done) {
    const auto until = std::chrono::steady_clock::now() + kWatchTime;
    for (int i = 1;; ++i) {
        if (done()) return true;
        pause(i);
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return done();
    }
}

} // namespace

WorkerPool::WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) helpers_.emplace_back([this, i] { helperLoop(i); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
    }
    start_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void WorkerPool::forRanges(int32_t count, FunctionRef<void(int32_t, int32_t)> work) {
    const int n = threads();
    if (n == 1 || count < 2 * n) {
        work(0, count);
        return;
    }
    // Several ranges a thread: a thread that starts late or is held off by
    // another process leaves its remaining ranges to the others instead of
    // holding up the step.
    const int parts = std::min<int32_t>(kRangesPerThread * n, count / 2);
    forEachOnThreads(parts, [&](int32_t i, int) {
        int32_t begin, end;
        share(count, i, parts, begin, end);
        work(begin, end);
    });
}

void WorkerPool::forEach(int32_t count, FunctionRef<void(int32_t)> work) {
    forEachOnThreads(count, [&](int32_t i, int) { work(i); });
}

void WorkerPool::forEachOnThreads(int32_t count, FunctionRef<void(int32_t, int)> work, const int* owners) {
    if (threads() == 1 || count < 2) {
        for (int32_t i = 0; i < count; ++i) work(i, 0);
        return;
    }
    for (int32_t i = 0; i < std::min(count, kMaxOwnedTasks); ++i) taken_[i].store(false, std::memory_order_relaxed);
    next_.store(kMaxOwnedTasks, std::memory_order_relaxed);
    onEveryThread([&](int t) { takeTasks(count, t, owners, work); });
}

void WorkerPool::takeTasks(int32_t count, int t, const int* owners, FunctionRef<void(int32_t, int)> work) {
    const int n = threads();
    const int32_t owned = std::min(count, kMaxOwnedTasks);
    auto take = [&](int32_t i) {
        if (!taken_[i].exchange(true, std::memory_order_relaxed)) work(i, t);
    };
    auto ownedBy = [&](int32_t i, int owner) { return (owners == nullptr ? i : owners[i]) % n == owner; };
    for (int32_t i = 0; i < owned; ++i)
        if (ownedBy(i, t)) take(i);
    // Then those of the threads after it in turn, last first, away from
    // where their owners are working.
    for (int k = 1; k < n; ++k) {
        const int owner = (t + k) % n;
        for (int32_t i = owned - 1; i >= 0; --i)
            if (ownedBy(i, owner)) take(i);
    }
    for (int32_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next_.fetch_add(1, std::memory_order_relaxed))
        work(i, t);
}

void WorkerPool::onEveryThread(FunctionRef<void(int)> work) {
    work_.store(&work, std::memory_order_relaxed);
    pending_.store(threads() - 1, std::memory_order_relaxed);
    {
        // Under the lock, so that a helper deciding to sleep either sees
        // the new generation or is already waiting when it is announced.
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    start_.notify_all();
    work(0);
    auto allDone = [this] { return pending_.load(std::memory_order_acquire) == 0; };
    if (!watch(allDone)) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, allDone);
    }
}

void WorkerPool::helperLoop(int index) {
    uint64_t seen = 0;
    for (;;) {
        uint64_t now = seen;
        auto started = [&] {
            now = generation_.load(std::memory_order_acquire);
            return now != seen || stopping_.load(std::memory_order_relaxed);
        };
        if (!watch(started)) {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, started);
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
        seen = now;
        (*work_.load(std::memory_order_relaxed))(index);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The caller may be deciding to sleep: notifying under the
            // lock means it either saw the count reach 0 or is waiting.
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

} // namespace facescan
