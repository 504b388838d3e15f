// The browser group of the built-in tools: builtin__browser__read_page (a page rendered by a headless
// Chromium-family browser, as text), builtin__browser__fetch (one HTTP GET, its answer as text) and
// builtin__browser__screenshot (a page rendered into a picture among the chat's files).
//
// What holds for every call:
//  - Only absolute http:// and https:// addresses are taken, refused before anything starts; the
//    browser is handed the address as the HTTP client's parser normalised it, so that a text can
//    never become a browser switch or reach a file.
//  - Every connection is judged by web_address_refusal after its name is resolved, and made to the
//    address that was judged: fetch checks each connection libcurl opens (redirects included, http
//    and https only, never through a proxy of the environment); the browser runs through a WebProxy
//    of its own for the run, loopback included, so that redirects, frames and every other request
//    of the page are judged too. A page whose own address is refused fails with the refusal text.
//    The page's first address is also judged before the browser starts.
//  - The browser is a child process with no shell, ended (its whole group) when the page has not
//    loaded within the context's page time-out; its sandbox is switched off only when the node runs
//    as root, or when it reports that it found no usable sandbox (then once more without it, with a
//    warning in the log). What it writes to its error output goes to the log, never into a result;
//    a page that fails gives a plain text.
//  - Each run keeps the browser's profile, cache and temporary files (its TMPDIR) in a private
//    "cvn-browser-<random>" folder of the temporary folder, removed once the browser has ended, also
//    after a failure or the time-out; nothing is left in the home folder.
//  - A page picture never replaces a file of the chat: a second picture in the same second is stored
//    under a numbered name.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/tools/web_address.hpp"

namespace corvane {

struct BuiltinContext;
class BlockingPool;

// The browser program: MG_CHROME when set (unchecked, also when empty), else the first of chromium,
// chromium-browser, google-chrome, google-chrome-stable, brave-browser and microsoft-edge that is a
// regular file in a folder of PATH (every folder for one name before the next name; an empty entry
// is the working folder), else the Flatpak Chromium when it exists. Throws Error otherwise. Looked up
// afresh on every call.
std::string find_chrome();

// The address as the tools use it (normalised), when it is an absolute http:// or https:// address
// with a host; throws "only http and https addresses can be read" otherwise.
std::string page_address(std::string_view url);

// The browser's arguments before the address, for a process whose effective user is or is not root.
std::vector<std::string> read_page_arguments(bool as_root);
std::vector<std::string> screenshot_arguments(bool as_root, uint64_t width, uint64_t height, const std::string& picture);
// The arguments that send every request of the browser, loopback included, through the proxy, and
// keep WebRTC from sending UDP that the proxy does not carry.
std::vector<std::string> proxy_arguments(uint16_t proxy_port);

class HttpClient;

// The client the fetch tool sends through: its own User-Agent and time limit, never through a proxy
// (every connection goes to the address the check saw), each connection, redirects included, checked
// against what the web tools may reach with `web_local` and this node's port (read at each
// connection).
std::shared_ptr<HttpClient> web_fetch_client(bool web_local, std::shared_ptr<const std::atomic<uint16_t>> node_port);

// The three tools. The result text, or an Error whose text becomes the failed tool result.
boost::asio::awaitable<std::string> read_page_tool(const nlohmann::json& args, const BuiltinContext& context,
                                                   BlockingPool& blocking);
boost::asio::awaitable<std::string> fetch_tool(const nlohmann::json& args, const BuiltinContext& context);
// Renders the page into a private "cvn-shot-<uuid>" folder of the temporary folder and stores the
// picture among the files of the chat named by "session_id" as "shot-<local HHMMSS>.png" ("-2", "-3"…
// when a picture of that name is there already), answering the chat-file address to show.
boost::asio::awaitable<std::string> screenshot_tool(const nlohmann::json& args, const BuiltinContext& context,
                                                    BlockingPool& blocking);

}  // namespace corvane
