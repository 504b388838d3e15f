/*
 * Registers this computer with the account service and keeps its name in step with the account's.
 * register_node takes id, name and wrapped key from the configuration, adds the port and the
 * addresses that use it, posts them, and adopts the display name the service answers with.
 * rename_device goes the other way: the service first, then the local configuration if the device
 * is this one. The outcome of a registration call is left in the shared SignInState as a link
 * error or its absence.
 */
#include "core/account/register.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "core/account/account_client.hpp"
#include "core/account/account_memory.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/engine/engine.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

uint16_t node_api_port(const EngineState& engine) {
    // The port the listener took (a busy configured port falls back to a free one) is the one others
    // can reach; before the node listens, the configured one.
    if (engine.sync_state)
        if (uint16_t listening = engine.sync_state->port.load(); listening != 0) return listening;
    return engine.server_settings().port;
}

namespace {

bool private_v4(const in_addr& a) {
    const uint32_t h = ntohl(a.s_addr);
    // Host order makes the shifts leave the leading bits. h >> 20 keeps twelve of them, and (172
    // << 4) | 1 is 2753, so second bytes 16 to 31 match: 172.20 gives 2753, 172.32 gives 2754.
    return (h >> 24) == 10 || (h >> 20) == ((172u << 4) | 1u) || (h >> 16) == ((192u << 8) | 168u);
}

bool global_v6(const in6_addr& a) {
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_V4MAPPED(&a)) return false;
    // The mask drops the lowest bit, so a first byte of 0xfd is caught along with 0xfc.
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
        // An interface can be listed without an address, and then there is no family to read.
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

json node_register_body(const std::string& node_id, const std::string& name, uint16_t port,
                        const std::vector<std::string>& addresses, const std::string& wrapped_key) {
    return json{{"addresses", addresses}, {"name", name},       {"node_id", node_id},   {"platform", "linux"},
                {"port", port},           {"version", kRegisteredVersion}, {"wrapped_key", wrapped_key}};
}

asio::awaitable<void> register_node(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    // Without a token nothing is sent, and the link error stays as it was.
    std::optional<std::string> token = co_await read_account_token(engine, *blocking);
    if (!token) co_return;
    std::string node_id, name, wrapped_key;
    {
        // The block ends the life of `config` before the network wait and before the configuration
        // is changed further down.
        auto config = co_await engine->config.read();
        node_id = config->node.id;
        name = config->node.name;
        wrapped_key = config->account.wrapped_key.value_or("");
    }
    const uint16_t port = node_api_port(*engine);
    json body = node_register_body(node_id, name, port, own_addresses(port), wrapped_key);

    SignInState& state = engine->account_memory->sign_in;
    json answer;
    try {
        auto call = account_call(engine, blocking, "node_register", std::move(body), true);
        answer = co_await std::move(call);
    } catch (const std::exception& e) {
        // Recorded and thrown on, so the caller still sees the failure; the next registration that
        // succeeds clears the text.
        state.set_link_error(std::string(e.what()));
        throw;
    }
    state.set_link_error(std::nullopt);

    std::string adopted;
    if (answer.is_object())
        if (auto it = answer.find("display_name"); it != answer.end() && it->is_string())
            adopted = std::string(trim_whitespace(it->get_ref<const std::string&>()));
    if (adopted.empty() || adopted == name) co_return;
    auto change = [adopted](AppConfig& config) {
        // Tested again at the moment of the change, since the name may have been altered while the
        // service was answering.
        if (config.node.name == adopted) return false;
        config.node.name = adopted;
        return true;
    };
    auto saving = change_engine_config(engine, *blocking, std::move(change));
    co_await std::move(saving);
}

asio::awaitable<json> rename_device(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                    std::string node_id, std::string name) {
    auto call = account_call(engine, blocking, "device_rename", json{{"name", name}, {"node_id", node_id}}, true);
    // If the call throws, the local name stays unchanged, because the configuration is touched
    // only after this.
    json answer = co_await std::move(call);
    const std::string trimmed(trim_whitespace(name));
    if (!trimmed.empty()) {
        auto change = [node_id, trimmed](AppConfig& config) {
            // Renaming another device leaves this computer's configuration alone.
            if (config.node.id != node_id || config.node.name == trimmed) return false;
            config.node.name = trimmed;
            return true;
        };
        auto saving = change_engine_config(engine, *blocking, std::move(change));
        co_await std::move(saving);
    }
    co_return answer;
}

}  // namespace corvane
