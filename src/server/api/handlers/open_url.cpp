/*
 * Checks a posted link and starts xdg-open with it. openable_link trims and tests the text and
 * returns a copy, and open_url passes on that copy and not the body's text, so the opener gets
 * exactly what was tested. The handler does not look at the caller; the option given with the
 * route in add_open_url_routes does that.
 */
#include "server/api/handlers/open_url.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_records.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxLinkBytes = 2000;

bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> openable_link(std::string_view url) {
    const std::string_view link = trim_whitespace(url);
    const std::string head = ascii_lower(link.substr(0, 8));
    const bool scheme = head.starts_with("https://") || head.starts_with("http://") || head.starts_with("mailto:") ||
                        head.starts_with("tel:");
    if (!scheme || link.size() > kMaxLinkBytes || has_control_character(link)) return std::nullopt;
    return std::string(link);
}

http::Answer open_url(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState>, OpenUrl body, http::Request&) {
    std::optional<std::string> link = openable_link(body.url);
    if (!link) throw Error("not a link this app opens", 400);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    try {
        start_opener(executor, {"xdg-open", *link});
    } catch (const std::exception& e) {
        throw Error(std::string("could not open the browser: ") + e.what(), 500);
    }
    co_return http::ok_response();
}

// The routes of this area.
void add_open_url_routes(NodeRoutes& routes) {
    routes.post<OpenUrl>("/api/open-url", open_url,
                http::RouteOptions().this_computer_only("only this computer's own window can open links here"));
}

}  // namespace corvane
