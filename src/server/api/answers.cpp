/*
 * Builds the responses that handlers return, either with the whole body in place or with a stream
 * that is filled while the answer is being sent. Streamed answers share a pattern: a StreamBody is
 * created, a detached task on the given executor writes into it, and the same stream is handed to
 * the caller. Event text passes through the frame builders, which end each event with a blank
 * line. Content that comes from elsewhere goes through the header guard before it is returned.
 */
#include "server/api/answers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/text.hpp"
#include "server/api/stream_body.hpp"

namespace corvane::http {

namespace {

// The replace handler puts U+FFFD where a text has invalid UTF-8; the default handler would throw,
// and a failure answer quoting odd bytes could not be written.
template <class J>
std::string dump_compact(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
Response json_answer(int status, const J& value) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = dump_compact(value);
    return r;
}

// An empty line counts as blank. "\n" is not in the list because sse_line_frames has already split
// on it.
bool blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

// Takes both ends by value, so they live as long as the task does. A false result from send ends
// the copying early, which also destroys the source.
asio::awaitable<void> pump(std::unique_ptr<ByteStream> from, StreamWriter to) {
    try {
        while (auto chunk = co_await from->next_chunk())
            if (!co_await to.send(std::move(*chunk))) co_return;
    } catch (const std::exception&) {
        // Nothing more comes: the answer is cut short, as the caller is shown.
        to.fail();
    }
}

}  // namespace

std::shared_ptr<StreamBody> stream_from(std::unique_ptr<ByteStream> body, const asio::any_io_executor& executor) {
    auto stream = StreamBody::create();
    asio::co_spawn(executor, pump(std::move(body), StreamWriter(stream)), asio::detached);
    return stream;
}

Response json_response(int status, const nlohmann::json& value) { return json_answer(status, value); }
Response json_response(const nlohmann::json& value) { return json_answer(200, value); }
Response json_response(int status, const nlohmann::ordered_json& value) { return json_answer(status, value); }
Response json_response(const nlohmann::ordered_json& value) { return json_answer(200, value); }

// The text is sent unchecked, so the caller must pass complete, valid JSON.
Response json_text_response(std::string text) {
    Response r;
    r.status = 200;
    r.headers.set("content-type", "application/json");
    r.body = std::move(text);
    return r;
}

Response ok_response() { return json_response(nlohmann::json{{"ok", true}}); }

// For example, (409, "Busy", "retry") gives {"error":"Busy","retry":true}. A flag called "error"
// would overwrite the text.
Response error_response(int status, std::string_view text, std::string_view flag) {
    nlohmann::json body{{"error", std::string(text)}};
    if (!flag.empty()) body[std::string(flag)] = true;
    return json_response(status, body);
}

Response bad_request(std::string_view text) { return error_response(400, text); }

Response empty_response(int status) {
    Response r;
    r.status = status;
    return r;
}

namespace {

// Parameters and letter case are ignored: "Text/HTML; charset=utf-8" compares as "text/html".
// Without a ";" the whole value is used. The "+xml" ending covers types such as image/svg+xml.
bool markup_type(std::string_view content_type) {
    const std::string type = ascii_lower(trim_ascii(content_type.substr(0, content_type.find(';'))));
    return type == "text/html" || type == "application/xhtml+xml" || type == "text/xml" ||
           type == "application/xml" || type.ends_with("+xml");
}

}  // namespace

bool guard_content_headers(Response& r) {
    r.headers.set("x-content-type-options", "nosniff");
    // A browser may read any of several content-type fields, and guesses when there is none.
    bool markup = !r.headers.has("content-type");
    for (const auto& [name, value] : r.headers)
        if (ascii_iequals(name, "content-type") && markup_type(value)) markup = true;
    if (markup) r.headers.set("content-security-policy", "sandbox");
    return markup;
}

Response file_response(std::string bytes, std::string_view content_type, bool download) {
    Response r;
    r.headers.set("content-type", content_type);
    // The guard stands first in the condition because it also sets headers; behind `download` it
    // would be skipped for files shown in place.
    if (guard_content_headers(r) && download) r.headers.set("content-disposition", "attachment");
    r.body = std::move(bytes);
    return r;
}

Response sse_response(std::shared_ptr<StreamBody> stream) {
    Response r;
    r.status = 200;
    r.headers.set("content-type", "text/event-stream");
    r.headers.set("cache-control", "no-cache");
    r.stream = std::move(stream);
    return r;
}

namespace {

// The loop ends when the channel has no more events or when a send reports that the reader left;
// either way the receiver is then closed.
asio::awaitable<void> pump_progress(std::shared_ptr<ProgressReceiver> receiver, std::shared_ptr<StreamBody> stream) {
    StreamWriter writer(std::move(stream));
    while (auto event = co_await receiver->next()) {
        std::string frame = sse_json_frame(*event);
        if (!co_await writer.send(std::move(frame))) break;
    }
    receiver->close();
}

}  // namespace

Response progress_response(ProgressReceiver receiver, const asio::any_io_executor& executor) {
    auto stream = StreamBody::create();
    auto held = std::make_shared<ProgressReceiver>(std::move(receiver));
    asio::co_spawn(executor, pump_progress(std::move(held), stream), asio::detached);
    return sse_response(std::move(stream));
}

std::string sse_frame(std::string_view payload) {
    std::string out;
    // The 8 extra bytes are "data: " (6) and the two newlines (2).
    out.reserve(payload.size() + 8);
    out += "data: ";
    out += payload;
    out += "\n\n";
    return out;
}

std::string sse_json_frame(const nlohmann::json& value) {
    std::string payload;
    try {
        payload = value.dump();
    } catch (const std::exception&) {
        // Unlike dump_compact, this dump throws on invalid UTF-8. The event then becomes an empty
        // frame and the progress stream carries on.
        payload.clear();
    }
    return sse_frame(payload);
}

// JSON escaping turns a newline in the text into a backslash and "n", which keeps the frame on one
// line.
std::string sse_error_frame(std::string_view text) {
    return "data: {\"error\": " + dump_compact(nlohmann::json(std::string(text))) + " }\n\n";
}

// "a\n\nb\r\n" gives two frames, "a" and "b\r": the empty line and the empty rest after the last
// newline are dropped. Nothing is remembered between calls, so a line split across two chunks
// becomes two frames.
std::string sse_line_frames(std::string_view chunk) {
    std::string text = utf8_lossy(chunk);
    std::string out;
    std::string_view rest = text;
    while (true) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (!blank(line)) out += sse_frame(line);
        if (nl == std::string_view::npos) break;
        rest = rest.substr(nl + 1);
    }
    return out;
}

Response forward_reply(RelayedReply reply) {
    Response r;
    r.status = (reply.status >= 100 && reply.status <= 999) ? reply.status : 200;
    for (const auto& [name, value] : reply.headers) {
        // One unsendable header rejects the whole reply. The 502 is a fresh response, so headers
        // copied so far are not sent with it, and the body, which it does not carry, is abandoned
        // first.
        if (!valid_header_name(name) || !valid_header_value(value)) {
            if (reply.body) reply.body->abandon();
            Response bad;
            bad.status = 502;
            return bad;
        }
        r.headers.add(name, value);
    }
    // Must follow the copying loop, because the guard decides from the content types that were
    // just added.
    guard_content_headers(r);
    r.stream = std::move(reply.body);
    return r;
}

}  // namespace corvane::http
