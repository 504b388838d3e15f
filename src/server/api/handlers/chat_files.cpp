/*
 * Takes uploads for a chat and serves the files back. An upload is checked for size, then offered
 * to the computer that serves the chat, and is saved here only when that is this one. Listing and
 * downloading are not forwarded: they read this computer's own folder, so a file sent on to
 * another computer need not show up in them. Disk work runs on blocking workers.
 */
#include "server/api/handlers/chat_files.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/account/reach/account_nodes.hpp"
#include "core/chat/chat_forward.hpp"
#include "core/store/missing_chat.hpp"
#include "core/common/blocking.hpp"
#include "core/common/file_kinds.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/chat_files/chat_files.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/chat_forward.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFileTooLarge = "The file is larger than 50 MB, the most a chat takes.";

// {"name","size","mime"}, in that order.
nlohmann::ordered_json attachment_json(const AttachmentInfo& file) { return record_to_json(file); }

}  // namespace

http::Answer upload_chat_file(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    // The name as sent (still percent-encoded) goes on unchanged to the chat's computer.
    std::string sent_name = "file";
    if (auto header = request.headers.get("x-filename"); header) {
        // Only tabs and the characters 32 to 126 pass; one other byte makes the whole name fall
        // back to "file". "caf%C3%A9.txt" passes as it is, while a raw byte 195 does not. This
        // keeps line breaks out of the forwarded header.
        bool visible = true;
        for (unsigned char c : *header) visible = visible && (c == '\t' || (c >= 32 && c <= 126));
        if (visible) sent_name = std::string(*header);
    }
    // Checked before forwarding, so an oversized file is not sent on. Exactly 52'428'800 bytes
    // still pass.
    if (request.body.size() > kChatFileLimit) throw Error(std::string(kFileTooLarge), 400);
    const std::string chat_id(request.param("id"));
    // The bytes move into the call to spare a copy of up to 50 MiB. From here request.body must
    // not be used; the local save takes them back from call.body.
    ChatHomeCall call{.chat_id = chat_id,
                      .method = "POST",
                      .path = "/api/sessions/" + chat_id + "/files",
                      .headers = {{"content-type", "application/octet-stream"}, {"x-filename", sent_name}},
                      .body = std::move(request.body)};
    ChatHomeOutcome there = co_await forward_to_chat_home(engine, node->blocking, call);
    if (!there.served_here()) co_return forwarded_answer(std::move(there), co_await asio::this_coro::executor);
    // This computer is to serve the chat but has no row for it, so the upload ends before anything
    // is written.
    if (!there.row) throw Error(kNoSuchSession, 400);
    // The name is decoded only here, for the local save; the forwarded header carries it still
    // encoded.
    auto save = [engine, chat_id, name = percent_decode_lossy(sent_name), bytes = std::move(call.body)] {
        return save_chat_file(engine->app_paths, chat_id, name, bytes);
    };
    AttachmentInfo stored = co_await run_blocking(*node->blocking, std::move(save));
    co_return http::json_response(attachment_json(stored));
}

http::Answer list_chat_files_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                   http::Request& request) {
    auto list = [engine, chat_id = std::string(request.param("id"))] {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // An id that is not a UUID gives an empty list, not an error, and does not reach the
        // folder lookup.
        if (!is_uuid_form(chat_id)) return out;
        for (const AttachmentInfo& file : list_chat_files(engine->app_paths, chat_id)) out.push_back(attachment_json(file));
        return out;
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(list)));
}

http::Answer download_chat_file(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request) {
    const std::string name(request.param("name"));
    auto read = [engine, chat_id = std::string(request.param("id")), name]() -> std::optional<std::string> {
        if (!is_uuid_form(chat_id)) return std::nullopt;
        try {
            return read_chat_file(engine->app_paths, chat_id, name);
        } catch (const std::exception&) {
            return std::nullopt;  // a file that cannot be read is answered as one that is not there
        }
    };
    std::optional<std::string> bytes = co_await run_blocking(*node->blocking, std::move(read));
    if (!bytes) co_return http::empty_response(404);
    // The type is judged by the name asked for, not by the bytes.
    co_return http::file_response(std::move(*bytes), mime_for_name(name), true);
}

// The routes of this area.
void add_chat_files_routes(NodeRoutes& routes) {
    // The spare byte keeps a file of exactly the limit within the route's bound; the handler's own
    // check refuses anything larger with the same text.
    routes.post("/api/sessions/:id/files", upload_chat_file,
                fails_400.body_up_to(kChatFileLimit + 1, std::string(kFileTooLarge)));
    routes.get("/api/sessions/:id/files", list_chat_files_route);
    routes.get("/api/sessions/:id/files/:name", download_chat_file);
}

}  // namespace corvane
