#include "server/api/stream_body.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/http_client.hpp"

namespace corvane::http {

namespace asio = boost::asio;

StreamBody::StreamBody(std::size_t high_water) : high_water_(high_water) {}
StreamBody::~StreamBody() = default;

std::shared_ptr<StreamBody> StreamBody::create(std::size_t high_water) {
    return std::make_shared<StreamBody>(high_water);
}

std::shared_ptr<StreamBody> StreamBody::pulling(std::unique_ptr<ByteStream> source) {
    auto stream = std::make_shared<StreamBody>(0);
    stream->source_ = std::move(source);
    stream->finished_ = true;  // nothing is written to it
    return stream;
}

// Completes each waiter on its own executor; called without the mutex held.
void StreamBody::wake(std::vector<Waiter>& waiters) {
    for (auto& w : waiters) asio::post(w.executor, std::move(w.handler));
    waiters.clear();
}

bool StreamBody::write(std::string chunk) {
    std::vector<Waiter> readers;
    {
        std::lock_guard lock(mutex_);
        if (abandoned_ || finished_) return !abandoned_;
        queued_bytes_ += chunk.size();
        chunks_.push_back(std::move(chunk));
        readers.swap(readers_);
    }
    wake(readers);
    return true;
}

asio::awaitable<bool> StreamBody::send(std::string chunk) {
    if (!write(std::move(chunk))) co_return false;
    {
        std::lock_guard lock(mutex_);
        if (abandoned_ || queued_bytes_ <= high_water_) co_return !abandoned_;  // room left: no wait
    }
    auto self = shared_from_this();  // kept alive until the wait ends
    // Named, and capturing only a plain pointer: g++ 12 may destroy an aggregate temporary inside a
    // co_await expression twice.
    auto wait_for_room = [this](auto handler) {
        std::unique_lock lock(mutex_);
        if (abandoned_ || queued_bytes_ <= high_water_) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
        }
        auto ex = asio::get_associated_executor(handler);
        writers_.push_back(Waiter{std::move(handler), ex});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait_for_room), asio::use_awaitable);
    co_return !abandoned();
}

void StreamBody::finish() {
    std::vector<Waiter> readers;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        readers.swap(readers_);
    }
    wake(readers);
}

void StreamBody::fail() {
    {
        std::lock_guard lock(mutex_);
        failed_ = true;
    }
    finish();
}

bool StreamBody::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

bool StreamBody::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

asio::awaitable<std::optional<std::string>> StreamBody::next() {
    auto self = shared_from_this();  // kept alive while waiting
    if (source_) {
        // Only this reader touches the source; abandon() merely marks the stream.
        if (abandoned()) co_return std::nullopt;
        try {
            if (auto piece = co_await source_->next_chunk()) co_return piece;
        } catch (const std::exception&) {
            // Nothing more comes: the body is cut short here.
            std::lock_guard lock(mutex_);
            failed_ = true;
        }
        abandon();  // every later call answers nothing at once
        co_return std::nullopt;
    }
    for (;;) {
        std::vector<Waiter> writers;
        std::optional<std::string> chunk;
        bool done = false;
        {
            std::lock_guard lock(mutex_);
            if (!chunks_.empty()) {
                // Whatever else is already queued goes along in the same piece (one write for a
                // burst); nothing waits for more.
                chunk = std::move(chunks_.front());
                chunks_.pop_front();
                while (!chunks_.empty() && chunk->size() + chunks_.front().size() <= kJoinLimit) {
                    chunk->append(chunks_.front());
                    chunks_.pop_front();
                }
                queued_bytes_ -= chunk->size();
                if (queued_bytes_ <= high_water_) writers.swap(writers_);
            } else if (finished_ || abandoned_) {
                done = true;
            }
        }
        wake(writers);
        if (chunk) co_return chunk;
        if (done) co_return std::nullopt;
        // See send() on why the initiation is a named object holding a plain pointer.
        auto wait_for_chunk = [this](auto handler) {
            std::unique_lock lock(mutex_);
            if (!chunks_.empty() || finished_ || abandoned_) {
                lock.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
                return;
            }
            auto ex = asio::get_associated_executor(handler);
            readers_.push_back(Waiter{std::move(handler), ex});
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait_for_chunk),
                                                                             asio::use_awaitable);
    }
}

void StreamBody::abandon() {
    std::vector<Waiter> readers, writers;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        chunks_.clear();
        queued_bytes_ = 0;
        readers.swap(readers_);
        writers.swap(writers_);
    }
    wake(readers);
    wake(writers);
}

}  // namespace corvane::http
