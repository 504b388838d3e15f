// Which addresses the desktop window shows itself and which go to the desktop's own handlers, and
// the scripts the window runs in its page. No GTK here: the shell calls these with address texts.
//
// An address is internal when it is the node's own origin: ws, wss, http or https on the host
// exactly "127.0.0.1" or "localhost" at the node's port (another program on this computer, at another
// port, is an outside address like any other); an object (blob) address of that origin; or a data or
// about address. One policy holds for every window, main and extra. Everything else is external; of
// those, only http, https, mailto and tel are handed to the desktop, the rest are dropped. An
// address is read as the browser reads it (a user name before "@" is skipped); one that does not
// read at all is external and dropped.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop {

bool is_internal_url(std::string_view url, uint16_t port);

// Whether an external address may be handed to the desktop's handler (http, https, mailto, tel).
bool may_open_externally(std::string_view url);

// Whether the address is the node's own page ("http://127.0.0.1:<port>/..."): the window's bridges
// and its microphone and camera belong to that origin alone.
bool is_own_origin(std::string_view url, uint16_t port);

// The address as the log shows it: "scheme://host[:port]" and nothing more, for the path, query
// and fragment may carry a key (another computer's address is opened with its access key after
// "#key="), a user name or a search. An address without a host shows its scheme alone ("mailto:"),
// an object address the origin that made it ("blob:http://127.0.0.1:7788"), and one that does not
// read kAddressNotShown.
std::string address_for_log(std::string_view url);
extern const std::string_view kAddressNotShown;

// The address the window opens: "http://127.0.0.1:<port>/".
std::string own_address(uint16_t port);

// The script that hands a drag-and-drop event to the page: kind "enter", "drop" or "leave", and the
// paths (bytes that are not UTF-8 become U+FFFD) as a JSON array.
std::string drag_script(std::string_view kind, const std::vector<std::string>& paths);

// The microphone self-test, evaluated in the page 8 seconds after start.
extern const std::string_view kMicSelfTestScript;

}  // namespace corvane::desktop
