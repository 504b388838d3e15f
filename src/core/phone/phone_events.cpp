#include "core/phone/phone_events.hpp"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include "core/common/signed_request.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace {

constexpr int64_t kEventWindowSeconds = 300;
constexpr size_t kEventsKeyBytes = 20;

bool same_key(std::string_view given, std::string_view stored) {
    return !stored.empty() && given.size() == stored.size() &&
           sodium_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

}  // namespace

std::string new_phone_events_key() {
    sodium_ready();
    std::string bytes(kEventsKeyBytes, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return hex_encode(bytes);
}

std::optional<std::string> phone_events_key(const Secrets& secrets) {
    std::optional<std::string> key = get_secret(secrets, std::string(kPhoneEventsKeySecret));
    if (key && key->empty()) return std::nullopt;
    return key;
}

bool is_carrier_public_key(std::string_view text) {
    std::optional<std::string> key = base64_decode(text);
    return key && key->size() == crypto_sign_PUBLICKEYBYTES;
}

CarrierEventVerdict check_carrier_event(const CarrierEventPost& post, const std::optional<std::string>& events_key,
                                        const std::optional<std::string>& public_key, int64_t now, ReplayCache& seen) {
    if (!post.key || !events_key || !same_key(*post.key, *events_key)) return CarrierEventVerdict::wrong_key;
    std::optional<std::string> key = public_key ? base64_decode(*public_key) : std::nullopt;
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return CarrierEventVerdict::no_public_key;
    std::optional<std::string> signature = post.signature ? base64_decode(*post.signature) : std::nullopt;
    if (!signature || signature->size() != crypto_sign_BYTES) return CarrierEventVerdict::bad_signature;
    std::optional<int64_t> ts = post.timestamp ? parse_unix_seconds(*post.timestamp) : std::nullopt;
    if (!ts || *ts < now - kEventWindowSeconds || *ts > now + kEventWindowSeconds) return CarrierEventVerdict::stale;
    std::string signed_text(*post.timestamp);
    signed_text += '|';
    signed_text += post.body;
    sodium_ready();
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0)
        return CarrierEventVerdict::bad_signature;
    if (!seen.take(*post.signature, *ts, now)) return CarrierEventVerdict::replayed;
    return CarrierEventVerdict::good;
}

PhoneEvent read_phone_event(const nlohmann::json& body) {
    PhoneEvent event;
    const nlohmann::json* data = json_member(body, "data");
    if (!data) return event;
    event.event_type = member_text(*data, "event_type");
    if (const nlohmann::json* payload = json_member(*data, "payload")) event.payload = *payload;
    event.call_control_id = member_text(event.payload, "call_control_id");
    return event;
}

boost::asio::awaitable<void> handle_phone_event(std::shared_ptr<EngineState>, std::shared_ptr<BlockingPool>,
                                                std::string event_type, nlohmann::json, std::string) {
    // Until the phone line's answering side takes over here, an event is only noted in the log; the
    // answering side replaces this body.
    spdlog::info("phone event: {}", event_type.empty() ? "(no type)" : event_type);
    co_return;
}

std::string phone_events_signature(std::string_view base, std::string_view key, std::string_view box) {
    return std::string(without_trailing_slashes(base)) + "/hook.php?box=" + std::string(box) + "&key=" + hmac_sha256_hex(key, box);
}

std::string phone_box_name(std::string_view node_id) { return "phone-" + std::string(node_id.substr(0, 8)); }

}  // namespace corvane
