/*
 * Counts jobs under a mutex so that an owner can wait for zero before tearing down what those jobs
 * post to.
 */
#include "core/common/blocking.hpp"

#include <algorithm>

#include "core/common/process_limits.hpp"

namespace corvane {

BlockingPool::BlockingPool() : BlockingPool(std::max(4u, usable_cpus())) {}

BlockingPool::BlockingPool(unsigned workers) : pool_(std::max(1u, workers)) {}

BlockingPool::~BlockingPool() {
    wait_idle(std::chrono::seconds(30));
    // join itself waits for queued and running jobs, so the thirty seconds above do not bound
    // destruction.
    pool_.join();
}

void BlockingPool::job_started() {
    std::lock_guard lock(mutex_);
    ++under_way_;
}

void BlockingPool::job_done() {
    std::lock_guard lock(mutex_);
    if (--under_way_ == 0) idle_.notify_all();
}

bool BlockingPool::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return under_way_ == 0; });
}

}  // namespace corvane
