// A small pool of threads that shares the work of one frame: ranges of
// candidates for the candidate stages, numbered tasks (slices of rows,
// pyramid levels) for the stages before them.  Every piece writes its own
// outputs, so the results are the same bits whatever the number of threads.
//
// Up to kMaxOwnedTasks tasks, thread t first takes its own tasks, those i
// with i % threads() == t unless the caller names each task's thread, and
// only then helps with the others, from the end of each thread's share
// while that thread works from its start.  A frame's steps touch the same
// memory for the same task frame after frame, and so find it in the cache
// of the processor that touched it last; a thread held up by another
// process still leaves its share to the rest.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "detector/function_ref.h"

namespace facescan {

class WorkerPool {
public:
    // threads - 1 helper threads; the calling thread does a share itself.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return int(helpers_.size()) + 1; }

    // Calls work(begin, end) on disjoint ranges covering [0, count), a few
    // for each thread, shared out as the top of this file describes, and
    // returns when all are done.
    void forRanges(int32_t count, FunctionRef<void(int32_t, int32_t)> work);

    // Calls work(i) once for every i in [0, count), shared out as the top of
    // this file describes, and returns when all are done.
    void forEach(int32_t count, FunctionRef<void(int32_t)> work);

    // The same, with work(i, t) told the thread t (0 to threads() - 1) that
    // runs it, for tasks that keep their working memory per thread.  With
    // owners, task i is thread owners[i]'s own (taken modulo threads()).
    void forEachOnThreads(int32_t count, FunctionRef<void(int32_t, int)> work,
                          const int* owners = nullptr);

    static constexpr int32_t kMaxOwnedTasks = 64;

private:
    // Calls work(t) on every thread t (0 is the caller) and waits for all.
    void onEveryThread(FunctionRef<void(int)> work);
    void helperLoop(int index);
    // Thread t's part of forEachOnThreads: its own tasks, then any left.
    void takeTasks(int32_t count, int t, const int* owners, FunctionRef<void(int32_t, int)> work);

    std::vector<std::thread> helpers_;
    // A frame's steps follow one another a few microseconds to a few
    // hundred apart, so the helpers and the caller first watch these
    // atomics for a short while and only then sleep on the condition
    // variables; a change is always made under mutex_ where a sleeper
    // could miss it, or followed by a notification under it.
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::atomic<const FunctionRef<void(int)>*> work_{nullptr};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int32_t> next_{0};                 // next task, past kMaxOwnedTasks
    std::atomic<bool> taken_[kMaxOwnedTasks] = {}; // task i begun, up to kMaxOwnedTasks
};

} // namespace facescan
