// An answer body sent while it is being produced (streamed replies, progress of long jobs).
//
// The producer writes whole chunks from any thread or coroutine; the server core sends them as soon
// as it can. The reader takes every chunk queued at that moment joined into one piece (up to
// kJoinLimit bytes), so a burst goes out in one write while a lone chunk is never held back; chunks
// are never split, and their order is kept. The producer calls finish() at the end, or fail() when
// what it sends was cut short; when the caller goes away the stream is abandoned and further writes
// report false.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane {
class ByteStream;
}

namespace corvane::http {

class StreamBody : public std::enable_shared_from_this<StreamBody> {
public:
    static std::shared_ptr<StreamBody> create(std::size_t high_water = 256 * 1024);
    // The most the reader joins queued chunks up to (a single larger chunk still comes whole).
    static constexpr std::size_t kJoinLimit = 64 * 1024;
    // A stream that reads an outside body itself, as the reader asks for each piece: no producer
    // task, no queue and no hop between threads. A transport failure ends the stream there (the
    // reader sees the body cut short); the outside body is dropped with the stream. Nothing may be
    // written to it.
    static std::shared_ptr<StreamBody> pulling(std::unique_ptr<ByteStream> source);

    // Producer side.
    // Queues one chunk without waiting; false once the stream was abandoned (the chunk is dropped).
    bool write(std::string chunk);
    // Queues one chunk, then waits while more than the high-water mark is waiting to be sent, so a
    // fast producer does not outrun a slow reader. False once the stream was abandoned.
    boost::asio::awaitable<bool> send(std::string chunk);
    // Ends the body; chunks queued before are still sent. Later writes are dropped.
    void finish();
    // Ends the body as cut short (its source failed): chunks queued before are still sent, then the
    // connection is closed without ending the body, so the caller sees it is incomplete.
    void fail();
    // True once the reader has gone or stopped reading.
    bool abandoned() const;

    // Reader side (the server core).
    // The chunks queued now, joined (at least one chunk, waiting for it when none is queued);
    // nothing once the producer finished and every chunk was taken.
    boost::asio::awaitable<std::optional<std::string>> next();
    // The reader stops: queued chunks are dropped and waiting producers are released.
    void abandon();
    // Whether the body was cut short (fail(), or a pulled source that failed).
    bool failed() const;

    explicit StreamBody(std::size_t high_water);
    ~StreamBody();

private:
    struct Waiter {
        boost::asio::any_completion_handler<void()> handler;
        boost::asio::any_io_executor executor;  // where the waiter resumes
    };
    static void wake(std::vector<Waiter>& waiters);

    mutable std::mutex mutex_;
    std::deque<std::string> chunks_;
    std::size_t queued_bytes_ = 0;
    std::size_t high_water_;
    bool finished_ = false;
    bool failed_ = false;
    bool abandoned_ = false;
    std::vector<Waiter> readers_;
    std::vector<Waiter> writers_;
    std::unique_ptr<ByteStream> source_;  // read by next() alone, when the stream pulls
};

// The producer's hold on a stream: finishes the stream when it goes out of scope, so a producer
// that ends early (an exception, a cancelled task) never leaves the caller waiting.
class StreamWriter {
public:
    explicit StreamWriter(std::shared_ptr<StreamBody> body) : body_(std::move(body)) {}
    StreamWriter(StreamWriter&&) noexcept = default;
    StreamWriter& operator=(StreamWriter&& other) noexcept {
        if (this != &other) {
            if (body_) body_->finish();
            body_ = std::move(other.body_);
        }
        return *this;
    }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;
    ~StreamWriter() {
        if (body_) body_->finish();
    }

    bool write(std::string chunk) { return body_->write(std::move(chunk)); }
    boost::asio::awaitable<bool> send(std::string chunk) { return body_->send(std::move(chunk)); }
    void finish() { body_->finish(); }
    void fail() { body_->fail(); }
    bool abandoned() const { return body_->abandoned(); }

private:
    std::shared_ptr<StreamBody> body_;
};

}  // namespace corvane::http
