#include "core/phone/phone_line.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/record/members.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"

namespace corvane {

std::string phone_api_key(const PhoneConfig& phone, const Secrets& secrets) {
    if (!phone.api_secret) throw Error("phone: no carrier API key stored");
    const std::string& value = *phone.api_secret;
    constexpr std::string_view prefix = "secret:";
    if (is_secret_ref(value)) {
        const std::string name = value.substr(prefix.size());
        if (auto secret = get_secret(secrets, name)) return *secret;
        throw Error("phone: secret " + name + " is missing");
    }
    return value;
}

void check_outbound_line(const PhoneConfig& phone, const std::optional<std::string>& agent,
                         const std::optional<std::string>& from) {
    if (!phone.enabled) throw Error("The phone line is switched off (Settings › Phone).");
    const auto& allowed = phone.outbound_agents;
    if (agent && !allowed.empty() && std::find(allowed.begin(), allowed.end(), *agent) == allowed.end())
        throw Error(*agent + " is not on the list of agents allowed to place calls or send texts (Settings › Phone).");
    if (from && std::find(phone.numbers.begin(), phone.numbers.end(), *from) == phone.numbers.end())
        throw Error(*from + " is not one of the line's numbers (Settings › Phone).");
}

void phone_log_line(PhoneState& phone, const std::string& text) {
    spdlog::info("phone: {}", text);
    std::string line = local_time_text(now(), "%H:%M:%S") + " " + text;
    std::lock_guard lock(phone.log_mutex);
    phone.log.push_back(std::move(line));
    while (phone.log.size() > kPhoneLogLines) phone.log.pop_front();
}

std::vector<std::string> phone_log(PhoneState& phone) {
    std::lock_guard lock(phone.log_mutex);
    return {phone.log.begin(), phone.log.end()};
}

std::shared_ptr<AsyncRwLock> call_lock(PhoneState& phone, const std::string& key) {
    std::lock_guard lock(phone.call_locks_mutex);
    auto& slot = phone.call_locks[key];
    if (!slot) slot = std::make_shared<AsyncRwLock>();
    return slot;
}

std::string encode_client_state(const nlohmann::json& value) {
    return base64_encode(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<nlohmann::json> decode_client_state(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::optional<std::string> bytes = base64_decode(*text);
    if (!bytes) return std::nullopt;
    nlohmann::json value = try_parse_json_strict(*bytes);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> phone_client_state(const std::optional<std::string>& state_text,
                                                 const nlohmann::json& payload) {
    if (state_text) {
        nlohmann::json value = try_parse_json_strict(*state_text);
        if (!value.is_discarded()) return value;
    }
    return decode_client_state(json_str_field(payload, "client_state"));
}

std::optional<nlohmann::json> event_client_state(const std::optional<nlohmann::json>& known, const nlohmann::json& event) {
    if (known) return known;
    return decode_client_state(json_str_field(event, "client_state"));
}

}  // namespace corvane
