// Cutting a streamed reply body into items: server-sent events (OpenAI-compatible and Anthropic
// services) or JSON lines (Ollama), and turning the items into the reply stream a chat returns.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http_client.hpp"
#include "core/providers/provider.hpp"

namespace corvane {

// One framed item: the data of one event (or one line), or a read error of the body, whose text is
// "stream error: <cause>", or the sentence of a service that fell silent (SilentService,
// service_failure.hpp) as it is.
struct FramedItem {
    std::string text;
    bool read_error = false;

    bool operator==(const FramedItem&) const = default;
};

// Cuts server-sent events out of received bytes; the body is never held whole.
class SseCutter {
public:
    void append(std::string_view bytes);
    // The data of the next complete event that has data lines (its values joined with "\n"), or
    // nothing when no complete event is buffered.
    std::optional<std::string> next();
    // At the end of the body: what remains, read as one last event.
    std::optional<std::string> finish();
    // The bytes received and not yet handed out as an event.
    size_t buffered() const { return buf_.size() - head_; }

private:
    std::string buf_;
    size_t head_ = 0;        // start of the unread bytes in buf_
    size_t nn_checked_ = 0;  // bytes from head_ known to hold no "\n\n"
    size_t crlf_checked_ = 0;
};

// Cuts non-blank lines (trimmed) out of received bytes.
class LineCutter {
public:
    void append(std::string_view bytes);
    std::optional<std::string> next();
    std::optional<std::string> finish();
    size_t buffered() const { return buf_.size() - head_; }

private:
    std::string buf_;
    size_t head_ = 0;
    size_t checked_ = 0;
};

// A stream of framed items; nothing at the end.
class FramedStream {
public:
    virtual ~FramedStream() = default;
    virtual boost::asio::awaitable<std::optional<FramedItem>> next() = 0;
};

// The most one item may hold. A stream whose item grows past it ends with the read error "stream
// error: one item of the stream is over 64 MiB" (a service that never ends an event is not read into
// memory without end).
inline constexpr size_t kMaxFramedItemBytes = size_t{64} << 20;

std::unique_ptr<FramedStream> sse_events(std::unique_ptr<ByteStream> body);
std::unique_ptr<FramedStream> json_lines(std::unique_ptr<ByteStream> body);

// Turns one framed item into the reply events it makes (a client's reader with its per-reply state).
using ItemReader = std::function<std::vector<ChatEvent>(const FramedItem&)>;

// The reply stream: each framed item goes to the reader, whose events are handed out in order.
ChatStreamPtr event_stream(std::unique_ptr<FramedStream> items, ItemReader reader);

// A body held in memory, given out chunk by chunk; with `error`, reading fails with that text after
// the last chunk. For replaying recorded bodies and for tests.
std::unique_ptr<ByteStream> memory_byte_stream(std::vector<std::string> chunks,
                                               std::optional<std::string> error = std::nullopt);

}  // namespace corvane
