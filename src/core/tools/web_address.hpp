// Which addresses the web tools (fetch, read_page, screenshot) may connect to.
//
// The judgement is made on a resolved socket address, never on a host name: whoever connects asks
// here with the address it is about to connect to, and then connects to exactly that address.
//
// What holds:
//  - This node's own API is never a target: its listening port on a loopback, unspecified or
//    own-interface address is refused with kOwnAddressRefusal, whatever the settings say.
//  - Without `[tools] web_local`, every address on this computer or its local network is refused with
//    kLocalAddressRefusal: loopback, unspecified, link-local, private (RFC 1918 and IPv6 unique-local),
//    shared (100.64.0.0/10), multicast, and this computer's own interface addresses.
//  - With `web_local`, loopback, private and own-interface addresses pass (the node's own port still
//    never does); unspecified, link-local, shared and multicast addresses stay refused.
//  - An IPv6 address that carries an IPv4 address (mapped, compatible, NAT64, 6to4) is judged as
//    the IPv4 address it carries.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/url.hpp"

namespace corvane {

inline constexpr std::string_view kOwnAddressRefusal = "that is this Corvane node's own address";
inline constexpr std::string_view kLocalAddressRefusal =
    "that address is on this computer or its local network, which the web tools do not reach";

// Where a socket address leads (core/common/url's judgement of its IP address); unknown for one that
// is not IPv4 or IPv6.
AddressScope address_scope(const sockaddr& address);

// The raw bytes of each address this computer's interfaces carry (IPv4-mapped ones as IPv4). Asks
// the kernel; cheap, but best read once per use rather than per connection.
std::vector<std::string> own_interface_addresses();

// What the web tools may reach: the `[tools] web_local` setting and this node's port (0 when it is
// not listening yet).
struct WebReach {
    bool local = false;
    uint16_t node_port = 0;
};

// Nothing when the web tools may connect to `address`; else the refusal text. `own` is the list of
// this computer's interface addresses (own_interface_addresses()).
std::optional<std::string> web_address_refusal(const sockaddr& address, const WebReach& reach,
                                               const std::vector<std::string>& own);

// Whether a socket address is this node's own listening address: `node_port` is not 0, the address's
// port is that port, and the address is a loopback or unspecified one or one of this computer's own
// interface addresses.
bool is_own_node_address(const sockaddr& address, uint16_t node_port);

}  // namespace corvane
