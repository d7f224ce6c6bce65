// A small pool of threads that splits the candidate stages of one frame
// into ranges of candidates.  Every candidate is scored on its own, so the
// results are the same bits whatever the number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace facescan {

class WorkerPool {
public:
    // threads - 1 helper threads; the calling thread does a share itself.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return int(helpers_.size()) + 1; }

    // Calls work(begin, end) on disjoint ranges covering [0, count) and
    // returns when all are done.
    void forRanges(int32_t count, const std::function<void(int32_t, int32_t)>& work);

private:
    void helperLoop(int index);

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(int32_t, int32_t)>* work_ = nullptr;
    int32_t count_ = 0;
    uint64_t generation_ = 0;
    int pending_ = 0;
    bool stopping_ = false;
};

} // namespace facescan
