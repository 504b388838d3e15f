// POST /api/open-url: the page in this computer's own window hands an outside link to the desktop's
// opener (xdg-open). Only a caller on this computer may use it (is_local_caller: its address, Host and
// Origin), so a page elsewhere, even one holding an access key, never opens anything on this screen.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct OpenUrl;

// The link trimmed of white space when it is one this route opens: "https://", "http://", "mailto:"
// or "tel:" at its start (ASCII case ignored), at most 2,000 bytes, no control character (below
// U+0020, or U+007F to U+009F); nothing otherwise.
std::optional<std::string> openable_link(std::string_view url);

// {"ok": true} once xdg-open runs with the link as its one argument (its outcome is not awaited); 403
// for a caller elsewhere, 400 "not a link this app opens", 500 "could not open the browser: <why>".
http::Answer open_url(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, OpenUrl body,
                      http::Request& request);

}  // namespace corvane
