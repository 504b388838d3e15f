#include "core/common/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace corvane {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

namespace {
std::mutex jobs_mutex;
std::condition_variable jobs_idle;
uint64_t jobs_under_way = 0;
}  // namespace

void blocking_job_started() {
    std::lock_guard lock(jobs_mutex);
    ++jobs_under_way;
}

void blocking_job_done() {
    std::lock_guard lock(jobs_mutex);
    if (--jobs_under_way == 0) jobs_idle.notify_all();
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
    std::unique_lock lock(jobs_mutex);
    return jobs_idle.wait_for(lock, limit, [] { return jobs_under_way == 0; });
}

}  // namespace corvane
