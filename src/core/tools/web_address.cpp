#include "core/tools/web_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace corvane {

namespace {

// The address bytes of an IPv4 or IPv6 address (an IPv4-mapped IPv6 address as its IPv4 bytes).
std::string address_bytes(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
        return std::string(reinterpret_cast<const char*>(&in), 4);
    }
    if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) return std::string(reinterpret_cast<const char*>(in6.s6_addr) + 12, 4);
        return std::string(reinterpret_cast<const char*>(in6.s6_addr), 16);
    }
    return {};
}

uint16_t port_of(const sockaddr& address) {
    if (address.sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

bool own_node_address(const sockaddr& address, uint16_t port, const std::vector<std::string>& own) {
    if (port == 0 || port_of(address) != port) return false;
    const AddressScope scope = address_scope(address);
    if (scope == AddressScope::loopback || scope == AddressScope::unspecified) return true;
    const std::string bytes = address_bytes(address);
    return !bytes.empty() && std::find(own.begin(), own.end(), bytes) != own.end();
}

}  // namespace

AddressScope address_scope(const sockaddr& address) {
    const std::optional<IpAddress> ip = ip_address_of(address);
    return ip ? address_scope(*ip) : AddressScope::unknown;
}

std::vector<std::string> own_interface_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr)
            if (std::string bytes = address_bytes(*a->ifa_addr); !bytes.empty()) out.push_back(std::move(bytes));
    ::freeifaddrs(list);
    return out;
}

std::optional<std::string> web_address_refusal(const sockaddr& address, const WebReach& reach,
                                               const std::vector<std::string>& own) {
    if (own_node_address(address, reach.node_port, own)) return std::string(kOwnAddressRefusal);
    const std::string bytes = address_bytes(address);
    const bool own_interface = !bytes.empty() && std::find(own.begin(), own.end(), bytes) != own.end();
    switch (address_scope(address)) {
        case AddressScope::global:
            if (!own_interface) return std::nullopt;
            break;
        case AddressScope::loopback:
        case AddressScope::private_net:
            break;
        case AddressScope::unspecified:
        case AddressScope::link_local:
        case AddressScope::shared:
        case AddressScope::multicast:
        case AddressScope::unknown:
            return std::string(kLocalAddressRefusal);
    }
    if (reach.local) return std::nullopt;
    return std::string(kLocalAddressRefusal);
}

bool is_own_node_address(const sockaddr& address, uint16_t node_port) {
    if (node_port == 0 || port_of(address) != node_port) return false;
    return own_node_address(address, node_port, own_interface_addresses());
}

}  // namespace corvane
