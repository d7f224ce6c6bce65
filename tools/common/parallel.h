// A fixed pool of worker threads over an index range, with a progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace facescan::tools {

// The worker threads used when none are asked for: one per core the
// system reports, 1 when it reports none, at most maximum.
inline int defaultWorkerCount(int maximum) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) return 1;
    return cores < unsigned(maximum) ? int(cores) : maximum;
}

// Calls work(worker, i) for every i in [0, count) on `workers` threads;
// worker numbers run from 0 to workers - 1, so callers can keep one state per
// worker.  When label is not empty a progress line is kept up to date on
// stderr.  Results must be stored by index so the outcome does not depend on
// the schedule.
inline void parallelFor(int count, int workers, const std::string& label,
                        const std::function<void(int worker, int index)>& work) {
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::mutex printing;
    const auto start = std::chrono::steady_clock::now();
    auto lastPrint = start;
    auto body = [&](int worker) {
        for (int i = next++; i < count; i = next++) {
            work(worker, i);
            const int finished = ++done;
            if (label.empty()) continue;
            std::lock_guard<std::mutex> lock(printing);
            const auto now = std::chrono::steady_clock::now();
            if (finished == count || now - lastPrint > std::chrono::milliseconds(500)) {
                lastPrint = now;
                const double seconds = std::chrono::duration<double>(now - start).count();
                std::fprintf(stderr, "\r  %s: %d/%d (%.0f s)   ", label.c_str(), finished, count, seconds);
                std::fflush(stderr);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(body, w);
    body(0);
    for (std::thread& t : threads) t.join();
    if (!label.empty() && count > 0) std::fprintf(stderr, "\n");
}

} // namespace facescan::tools
