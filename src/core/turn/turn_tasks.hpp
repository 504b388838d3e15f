// The agent loops under way. A loop runs as a task of its own, past the request that started it; the
// node asks them all to stop before its runtime ends, so that none is left waiting on a model
// answer, a tool or a hand-off when the runtime that would resume it is gone.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace corvane {

class TurnTasks : public std::enable_shared_from_this<TurnTasks> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // Starts `task` on `strand`. After stop_all it is cancelled as soon as it has started.
    void spawn(const Strand& strand, boost::asio::awaitable<void> task);

    // Cancels every task under way (and every later one), then waits until they have all ended, at
    // most `limit`; false when some still run. Call it from a thread that is not one of the
    // runtime's own, while the runtime still runs.
    bool stop_all(std::chrono::milliseconds limit);

    // The count of tasks under way.
    std::size_t running() const;

private:
    struct Entry {
        Strand strand;
        std::shared_ptr<boost::asio::cancellation_signal> signal;
    };
    void ended(uint64_t id);

    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable all_ended_;
    std::map<uint64_t, Entry> running_;
    uint64_t next_id_ = 0;
    bool stopping_ = false;
};

}  // namespace corvane
