#include "core/sync/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "core/config/records.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

namespace {

bool private_v4(const in_addr& a) {
    const uint32_t h = ntohl(a.s_addr);
    return (h >> 24) == 10 || (h >> 20) == ((172u << 4) | 1u) || (h >> 16) == ((192u << 8) | 168u);
}

bool global_v6(const in6_addr& a) {
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_V4MAPPED(&a)) return false;
    if ((a.s6_addr[0] & 0xfe) == 0xfc) return false;                             // fc00::/7
    if (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) return false;     // fe80::/10
    if (a.s6_addr[0] == 0xff) return false;                                      // multicast
    return true;
}

}  // namespace

std::vector<std::string> own_addresses(uint16_t port) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    const std::string suffix = ":" + std::to_string(port);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
            if (private_v4(v4) && ::inet_ntop(AF_INET, &v4, text, sizeof text)) out.push_back(text + suffix);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (global_v6(v6) && ::inet_ntop(AF_INET6, &v6, text, sizeof text))
                out.push_back("[" + std::string(text) + "]" + suffix);
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<PeerAddress> peer_address_kinds(SyncShared& shared, const PeerConfig& peer) {
    std::vector<PeerAddress> out;
    auto add = [&out](const std::string& address, const char* kind) {
        for (const PeerAddress& known : out)
            if (known.address == address) return;
        out.push_back(PeerAddress{address, kind});
    };
    for (const std::string& a : shared.discovered_for(peer.id)) add(a, "lan");
    for (const std::string& a : shared.learned_for(peer.id)) add(a, a.starts_with("[") ? "ipv6" : "lan");
    for (const std::string& a : peer.addresses) add(a, "manual");
    return out;
}

}  // namespace corvane
