#include "core/sync/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include "core/common/url.hpp"
#include "core/config/records.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

std::vector<std::string> own_addresses(uint16_t port) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    const std::string suffix = ":" + std::to_string(port);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const std::optional<IpAddress> ip = ip_address_of(*a->ifa_addr);
        if (!ip) continue;
        const AddressScope scope = address_scope(*ip);
        if (!ip->v6) {
            if (scope == AddressScope::private_net && ::inet_ntop(AF_INET, ip->bytes.data(), text, sizeof text))
                out.push_back(text + suffix);
        } else if (scope == AddressScope::global && ::inet_ntop(AF_INET6, ip->bytes.data(), text, sizeof text)) {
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
