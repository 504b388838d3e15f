// The answers every area of the node API shares: JSON answers, failure answers and streamed answers
// of "data: ..." frames. (Exceptions become answers in the router, answer_for_exception.)
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/any_io_executor.hpp>

#include "core/runtime/progress.hpp"
#include "server/api/http.hpp"

namespace corvane {
class ByteStream;
}

namespace corvane::http {

// A JSON answer, written compactly ("application/json"). Invalid UTF-8 in texts is replaced. A
// `json` writes its members sorted by name; an `ordered_json` (a record's record_to_json, a record
// answer) keeps its members in the order they were put in.
Response json_response(int status, const nlohmann::json& value);
Response json_response(const nlohmann::json& value);  // status 200
Response json_response(int status, const nlohmann::ordered_json& value);
Response json_response(const nlohmann::ordered_json& value);  // status 200

// A JSON answer whose text is already written (status 200, "application/json").
Response json_text_response(std::string text);

// {"ok": true}
Response ok_response();

// The failure answer: `status` with {"error": <text>}, and <flag>: true when a flag is named.
Response error_response(int status, std::string_view text, std::string_view flag = {});

// The shared failure answer of handlers: 400 with {"error": <text>}.
Response bad_request(std::string_view text);

// A status with an empty body (the picture and file routes' 404).
Response empty_response(int status);

// Makes an answer whose bytes come from elsewhere (a file, another computer) unable to act in the
// node's own origin: always "x-content-type-options: nosniff"; when one of its content types is a
// markup type (HTML, XHTML, XML, SVG), or it names none, also "content-security-policy: sandbox".
// Returns whether it was markup (or untyped).
bool guard_content_headers(Response& r);

// A file's bytes with its content type, guarded as above, and "content-disposition: attachment"
// when it is markup and `download`.
Response file_response(std::string bytes, std::string_view content_type, bool download);

// A streamed answer: 200, "content-type" "text/event-stream", "cache-control" "no-cache", the
// stream's chunks sent as they come. The stream must consist of whole frames.
Response sse_response(std::shared_ptr<StreamBody> stream);

// The streamed answer of a background job: every event of its progress channel as one frame, in
// order, written by a task on `executor`; the body ends once the job's senders are all gone. When the
// caller leaves, the channel is closed and the job runs on without its events.
Response progress_response(ProgressReceiver receiver, const asio::any_io_executor& executor);

// "data: " + payload + "\n\n". The payload must be a single line.
std::string sse_frame(std::string_view payload);

// One frame holding a JSON value written compactly; an empty payload when it cannot be written.
std::string sse_json_frame(const nlohmann::json& value);

// The error frame: `data: {"error": "<text as a JSON string>" }` and a blank line.
std::string sse_error_frame(std::string_view text);

// Frames for one chunk of newline-separated text: one frame per line that is not blank (lines kept
// as they are), all joined; empty when no line is left. Invalid UTF-8 is replaced first.
std::string sse_line_frames(std::string_view chunk);

// A stream fed from an outside body as it arrives: a task on `executor` copies each piece into it
// and finishes it at the end; a transport failure midway ends it there (the reader sees the body cut
// short). When the caller leaves, the outside body is dropped, which ends its transfer.
std::shared_ptr<StreamBody> stream_from(std::unique_ptr<ByteStream> body, const asio::any_io_executor& executor);

// What another computer of the account answered to a relayed call.
struct RelayedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::shared_ptr<StreamBody> body;                          // nothing for an empty body
};

// The answer to send in place of a relayed reply: its status (200 when outside 100-999), its
// headers, guarded as a file's are (guard_content_headers), and its body streamed through. Headers
// that cannot be sent give 502 with an empty body.
Response forward_reply(RelayedReply reply);

}  // namespace corvane::http
