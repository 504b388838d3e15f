/*
 * Pulls a reply through layers, each reading from the one below on demand: a ByteStream gives
 * chunks, CutStream feeds them to a cutter and gives framed items, and EventStream passes those to
 * the reader and hands out its events. The cutters keep unread bytes between calls, so an item may
 * be split across chunks at any point. A read failure travels upward as an item, not as an
 * exception, so the reader can turn it into events.
 */
#include "core/providers/sse.hpp"

#include <algorithm>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/providers/service_failure.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNN = "\n\n";
constexpr std::string_view kCRLF2 = "\r\n\r\n";

// Drops consumed bytes from the front once they make up most of the buffer.
void compact(std::string& buf, size_t& head) {
    // Fewer bytes are moved than are dropped, which keeps the copying cheap over a long stream.
    // The cutters' search positions count from `head`, so they stay valid.
    if (head > 4096 && head * 2 > buf.size()) {
        buf.erase(0, head);
        head = 0;
    }
}

FramedItem stream_error(const Error& e) {
    return FramedItem{std::string("stream error: ") + e.what(), true};
}

// The data values of one event's bytes joined with "\n", or nothing when it has no data line.
std::optional<std::string> sse_event_data(std::string_view event_bytes) {
    // Runs on a whole event, so a character split between two chunks is complete by now.
    std::string text = utf8_lossy(event_bytes);
    std::string_view rest = text;
    std::optional<std::string> data;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = rest;
            rest = {};
        } else {
            line = rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            // Lets lines ending in "\r\n" give the same values as lines ending in "\n".
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        // Lines of other kinds, such as "event:" or a comment, add nothing: "event: x\ndata:
        // a\ndata: b" gives "a\nb".
        if (line.size() < 5 || line.substr(0, 5) != "data:") continue;
        std::string_view value = line.substr(5);
        // Only one space belongs to the framing; further ones are part of the value.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (data) {
            *data += '\n';
            *data += value;
        } else {
            // An empty "data:" line still sets the value, so such an event is handed out as an
            // empty string and not skipped.
            data = std::string(value);
        }
    }
    return data;
}

}  // namespace

void SseCutter::append(std::string_view bytes) {
    compact(buf_, head_);
    buf_.append(bytes);
}

std::optional<std::string> SseCutter::next() {
    for (;;) {
        std::string_view view = std::string_view(buf_).substr(head_);
        if (view.size() < 2) return std::nullopt;
        // Steps back one byte, since the separator's first half may have ended the last chunk.
        // With "data: a\n" searched, the mark is 8; when another "\n" arrives, the search starts
        // at 7 and finds the pair there.
        size_t from = nn_checked_ > 0 ? nn_checked_ - 1 : 0;
        size_t at = view.find(kNN, from);
        size_t sep = kNN.size();
        if (at == std::string_view::npos) {
            nn_checked_ = view.size();
            if (view.size() < 4) return std::nullopt;
            // The same idea for a separator of four bytes, of which up to three may have been
            // there already.
            size_t cfrom = crlf_checked_ > 3 ? crlf_checked_ - 3 : 0;
            at = view.find(kCRLF2, cfrom);
            sep = kCRLF2.size();
            if (at == std::string_view::npos) {
                crlf_checked_ = view.size();
                return std::nullopt;
            }
        }
        std::string_view event = view.substr(0, at);
        head_ += at + sep;
        // The marks count from head_, which has just moved, so both start again.
        nn_checked_ = crlf_checked_ = 0;
        // An event without data lines is consumed and the search goes on, so keep-alive comments
        // never surface.
        if (auto data = sse_event_data(event)) return data;
    }
}

// Also empties the cutter, so a second call gives nothing.
std::optional<std::string> SseCutter::finish() {
    std::string_view rest = std::string_view(buf_).substr(head_);
    std::optional<std::string> out;
    if (!rest.empty()) out = sse_event_data(rest);
    buf_.clear();
    head_ = nn_checked_ = crlf_checked_ = 0;
    return out;
}

void LineCutter::append(std::string_view bytes) {
    compact(buf_, head_);
    buf_.append(bytes);
}

std::optional<std::string> LineCutter::next() {
    for (;;) {
        std::string_view view = std::string_view(buf_).substr(head_);
        // Needs no step back, as a line break is a single byte.
        size_t nl = view.find('\n', checked_);
        if (nl == std::string_view::npos) {
            checked_ = view.size();
            return std::nullopt;
        }
        std::string line = utf8_lossy(view.substr(0, nl + 1));
        head_ += nl + 1;
        checked_ = 0;
        std::string_view trimmed = trim_whitespace(line);
        if (!trimmed.empty()) return std::string(trimmed);
    }
}

std::optional<std::string> LineCutter::finish() {
    std::string line = utf8_lossy(std::string_view(buf_).substr(head_));
    buf_.clear();
    head_ = checked_ = 0;
    std::string_view trimmed = trim_whitespace(line);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

// Gives out all complete items before it reads more. After the body ends, the cutter's remainder
// may make one last item, then the stream gives nothing. `ended_` means that no more bytes will be
// read, `finished_` that the remainder has been dealt with.
template <typename Cutter>
class CutStream final : public FramedStream {
public:
    explicit CutStream(std::unique_ptr<ByteStream> body) : body_(std::move(body)) {}

    asio::awaitable<std::optional<FramedItem>> next() override {
        for (;;) {
            if (auto item = cutter_.next()) co_return FramedItem{std::move(*item)};
            // Checked only when no complete item is buffered, so the bytes counted belong to one
            // unfinished item.
            if (cutter_.buffered() > kMaxFramedItemBytes) {
                // Both flags are set and the cutter is emptied, so the oversized remainder is not
                // handed out and the next call gives the end.
                ended_ = finished_ = true;
                body_.reset();
                cutter_ = Cutter();
                co_return FramedItem{"stream error: one item of the stream is over 64 MiB", true};
            }
            if (ended_) {
                if (finished_) co_return std::nullopt;
                finished_ = true;
                if (auto item = cutter_.finish()) co_return FramedItem{std::move(*item)};
                co_return std::nullopt;
            }
            std::optional<FramedItem> failure;
            try {
                auto chunk = co_await body_->next_chunk();
                if (chunk)
                    cutter_.append(*chunk);
                else
                    ended_ = true;
            } catch (const SilentService& e) {
                // SilentService derives from Error, so this handler has to stand first; the other
                // would put "stream error: " before the sentence.
                failure = FramedItem{e.what(), true};  // already the person's sentence
            } catch (const Error& e) {
                failure = stream_error(e);
            }
            if (failure) {
                // The body counts as ended; what was received may still make one more item.
                ended_ = true;
                // Not read again: with `ended_` set, later calls return before they reach the
                // body.
                body_.reset();
                co_return failure;
            }
        }
    }

private:
    std::unique_ptr<ByteStream> body_;
    Cutter cutter_;
    bool ended_ = false;
    bool finished_ = false;
};

// Asks for the next item only when all events of the last one are handed out. A reader may return
// no events for an item, and the loop then moves on.
class EventStream final : public ChatStream {
public:
    EventStream(std::unique_ptr<FramedStream> items, ItemReader reader)
        : items_(std::move(items)), reader_(std::move(reader)) {}

    asio::awaitable<std::optional<ChatEvent>> next() override {
        for (;;) {
            if (pos_ < pending_.size()) co_return std::move(pending_[pos_++]);
            auto item = co_await items_->next();
            if (!item) co_return std::nullopt;
            pending_ = reader_(*item);
            pos_ = 0;
        }
    }

private:
    std::unique_ptr<FramedStream> items_;
    ItemReader reader_;
    std::vector<ChatEvent> pending_;
    size_t pos_ = 0;
};

class MemoryByteStream final : public ByteStream {
public:
    MemoryByteStream(std::vector<std::string> chunks, std::optional<std::string> error)
        : chunks_(std::move(chunks)), error_(std::move(error)) {}

    asio::awaitable<std::optional<std::string>> next_chunk() override {
        while (pos_ < chunks_.size()) {
            std::string& c = chunks_[pos_++];
            // Empty chunks are passed over and never reach the consumer.
            if (!c.empty()) co_return std::move(c);
        }
        if (error_) {
            std::string e = std::move(*error_);
            // Cleared before the throw, so the failure comes once and later reads report a normal
            // end.
            error_.reset();
            throw Error(e);
        }
        co_return std::nullopt;
    }

private:
    std::vector<std::string> chunks_;
    std::optional<std::string> error_;
    size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<FramedStream> sse_events(std::unique_ptr<ByteStream> body) {
    return std::make_unique<CutStream<SseCutter>>(std::move(body));
}

std::unique_ptr<FramedStream> json_lines(std::unique_ptr<ByteStream> body) {
    return std::make_unique<CutStream<LineCutter>>(std::move(body));
}

ChatStreamPtr event_stream(std::unique_ptr<FramedStream> items, ItemReader reader) {
    return std::make_unique<EventStream>(std::move(items), std::move(reader));
}

std::unique_ptr<ByteStream> memory_byte_stream(std::vector<std::string> chunks, std::optional<std::string> error) {
    return std::make_unique<MemoryByteStream>(std::move(chunks), std::move(error));
}

}  // namespace corvane
