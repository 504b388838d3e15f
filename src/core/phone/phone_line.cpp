#include "core/phone/phone_line.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"

namespace corvane {

std::string phone_api_key(const PhoneConfig& phone, const Secrets& secrets) {
    if (!phone.api_secret) throw Error("phone: no carrier API key stored");
    const std::string& value = *phone.api_secret;
    constexpr std::string_view prefix = "secret:";
    if (value.size() >= prefix.size() && value.starts_with(prefix)) {
        const std::string name = value.substr(prefix.size());
        if (auto secret = get_secret(secrets, name)) return *secret;
        throw Error("phone: secret " + name + " is missing");
    }
    return value;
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

}  // namespace corvane
