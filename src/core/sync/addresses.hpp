// Where this computer and its peers can be reached.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct PeerConfig;
struct SyncShared;

// This computer's node API addresses from its network interfaces (getifaddrs): each private IPv4
// address (10/8, 172.16/12, 192.168/16) as "a.b.c.d:<port>", each IPv6 address that is not loopback,
// unspecified, unique-local (fc00::/7) or link-local (fe80::/10) as "[addr]:<port>". Loopback and
// public IPv4 addresses are left out. Never throws (no interfaces, no addresses).
std::vector<std::string> own_addresses(uint16_t port);

// One address to try for a peer, with how it was found: "lan", "ipv6" or "manual".
struct PeerAddress {
    std::string address;
    std::string kind;
    bool operator==(const PeerAddress&) const = default;
};

// The peer's candidate addresses in order, each once (the first kind wins): discovered on the local
// network ("lan"), learned ("ipv6" for "[...", else "lan"), configured ("manual").
std::vector<PeerAddress> peer_address_kinds(SyncShared& shared, const PeerConfig& peer);

}  // namespace corvane
