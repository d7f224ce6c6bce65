#include "detector/worker_pool.h"

namespace facescan {

namespace {

// Range i of n equal shares of [0, count).
void share(int32_t count, int i, int n, int32_t& begin, int32_t& end) {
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = &work;
        count_ = count;
        pending_ = n - 1;
        ++generation_;
    }
    start_.notify_all();
    int32_t begin, end;
    share(count, 0, n, begin, end);
    work(begin, end);
    std::unique_lock<std::mutex> lock(mutex_);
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
        const std::function<void(int32_t, int32_t)>* work = work_;
        int32_t begin, end;
        share(count_, index, threads(), begin, end);
        lock.unlock();
        (*work)(begin, end);
        lock.lock();
        if (--pending_ == 0) done_.notify_one();
    }
}

} // namespace facescan
