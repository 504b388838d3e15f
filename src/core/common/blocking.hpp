// The pool of workers for blocking file and database work, and run_blocking, which hands a job to it
// and resumes the awaiting coroutine with the job's result. No io thread ever waits on file or
// database work: it goes through here.
//
// A pool belongs to its owner (the node; a test makes its own): there is no process-wide pool.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/error.hpp"

namespace corvane {

class BlockingPool {
public:
    // At least four workers, one per CPU this process may use beyond that (usable_cpus: its affinity
    // and cgroup quota, not the computer's whole hardware).
    BlockingPool();
    explicit BlockingPool(unsigned workers);
    // Waits for the jobs under way, then for the workers.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::thread_pool& workers() { return pool_; }

    // The count of jobs of run_blocking that have not yet handed their result back. Whoever stops an
    // io_context waits for it first, so that no job hands a result to an executor that is gone.
    void job_started();
    void job_done();
    // Waits until no job is under way, at most `limit`; false when some still are.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    boost::asio::thread_pool pool_;
    std::mutex mutex_;  // guards under_way_
    std::condition_variable idle_;
    uint64_t under_way_ = 0;
};

// Runs `job` on the pool and resumes the awaiting coroutine on its own executor with the job's result
// (a result type must be default-constructible); an exception of the job is rethrown there. Name the
// job before the co_await (`auto job = [...]{...}; co_await run_blocking(pool, std::move(job));`):
// g++ 12 may destroy a lambda temporary inside a co_await expression twice.
// The job, and whatever it holds, is destroyed on the pool before the result is handed back: a job
// holding the last reference to something (its own pool, say) never lets go of it after its caller
// has gone on and perhaps ended.
template <class F>
auto run_blocking(BlockingPool& pool, F job) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        auto initiate = [&pool](auto handler, F work) {
            auto ex = asio::get_associated_executor(handler);
            pool.job_started();
            asio::post(pool.workers(), [&pool, handler = std::move(handler), work = std::move(work), ex]() mutable {
                std::exception_ptr error;
                try {
                    F job = std::move(work);  // gone with what it holds before the caller goes on
                    job();
                } catch (const std::exception&) {
                    error = std::current_exception();
                } catch (...) {
                    // Something that is no error of ours or of the library: report it plainly.
                    error = std::make_exception_ptr(corvane::Error("background task failed"));
                }
                {
                    // The executor's copy goes before the job counts as done: once it does, its owner
                    // may destroy the io_context, and a strand let go of after that touches freed memory.
                    auto target = std::move(ex);
                    asio::post(target, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                }
                pool.job_done();
            });
        };
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            std::move(initiate), asio::use_awaitable, std::move(job));
    } else {
        auto initiate = [&pool](auto handler, F work) {
            auto ex = asio::get_associated_executor(handler);
            pool.job_started();
            asio::post(pool.workers(), [&pool, handler = std::move(handler), work = std::move(work), ex]() mutable {
                std::exception_ptr error;
                R result{};
                try {
                    F job = std::move(work);  // gone with what it holds before the caller goes on
                    result = job();
                } catch (const std::exception&) {
                    error = std::current_exception();
                } catch (...) {
                    // Something that is no error of ours or of the library: report it plainly.
                    error = std::make_exception_ptr(corvane::Error("background task failed"));
                }
                {
                    auto target = std::move(ex);  // gone before the job counts as done, as above
                    asio::post(target, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                        std::move(handler)(error, std::move(result));
                    });
                }
                pool.job_done();
            });
        };
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
            std::move(initiate), asio::use_awaitable, std::move(job));
    }
}

}  // namespace corvane
