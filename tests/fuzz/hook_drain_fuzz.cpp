// The items a hook-box drain takes in from a hostile service: the relay's answer to
// hook.php?op=drain (a JSON array of items), the account service's hook_drain answer (an object
// whose "events" is one), and each item read as a carrier event with the signature headers the box
// kept. The first byte picks which (modulo 3): the relay's answer, the account service's, or one
// posted body that this target puts into an item as each service writes one, with the carrier's
// headers as the next bits say (none, signed by the carrier now, signed by another key, signed by
// the carrier too long ago).
//
// Properties: reading an answer and each of its items as an event never throws, so that one item
// cannot cost the ones drained after it; an answer gives one item per element of its array, each
// with its "body" text and the signature headers it kept (names in any letter case); an item whose
// body is no JSON gives no event, one without the carrier's headers an unverified event, and one
// the carrier did not sign is never verified. An item the carrier signed now is verified once and
// refused as a replay after, one signed by another key is refused, one signed too long ago is
// unverified; a refused item leaves the event alone. An item as a service writes it reads back with
// the body posted.
#include <nlohmann/json.hpp>

#include "account_service/service_records.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/phone/hook_box.hpp"
#include "core/phone/phone_event.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/carrier_keys.hpp"

namespace corvane::fuzz {
namespace {

constexpr int64_t kNow = 1'800'000'000;

const test::CarrierKeys& carrier() {
    static const test::CarrierKeys keys;
    return keys;
}

const test::CarrierKeys& someone_else() {
    static const test::CarrierKeys keys;
    return keys;
}

template <class F>
auto never_throws(F&& read, std::string_view what, std::string_view input) {
    try {
        return read();
    } catch (const std::exception& e) {
        broken(what, std::string(e.what()) + "\n" + std::string(input));
    }
}

// The item as the phone line reads it; gives its verdict, and checks what holds for any item.
std::optional<DrainedEventVerdict> as_event(const DrainedItem& item, ReplayCache& seen, std::string_view input) {
    PhoneEvent event;
    event.event_type = "untouched";
    const std::optional<DrainedEventVerdict> verdict = never_throws(
        [&] { return drained_phone_event(item, carrier().public_b64(), kNow, seen, event); }, "reading an item as an event threw",
        input);
    const nlohmann::json body = try_parse_json_strict(item.body);
    if (body.is_discarded() != !verdict) broken("an event from no JSON, or none from JSON", item.body);
    if (!verdict || *verdict == DrainedEventVerdict::refused) {
        if (event.event_type != "untouched") broken("an item without an event changed the event", item.body);
        return verdict;
    }
    if (!item.signature && !item.timestamp && *verdict != DrainedEventVerdict::unverified)
        broken("an item without the carrier's headers is not unverified", item.body);
    if (event.verified != (*verdict == DrainedEventVerdict::verified)) broken("an event verified other than its verdict", item.body);
    const PhoneEvent read = read_phone_event(body);
    if (event.event_type != read.event_type || event.payload != read.payload || event.call_control_id != read.call_control_id)
        broken("an item's event is not its body's", item.body);
    return verdict;
}

// An answer's items against its array, each read as an event.
void items_of(const nlohmann::json* list, const std::vector<DrainedItem>& items, std::string_view input) {
    const size_t expected = list && list->is_array() ? list->size() : 0;
    if (items.size() != expected) broken("an answer gave another number of items", input);
    ReplayCache seen(std::nullopt);
    for (size_t i = 0; i < items.size(); ++i) {
        const nlohmann::json& element = (*list)[i];
        const nlohmann::json* body = element.is_object() && element.contains("body") ? &element["body"] : nullptr;
        if (items[i].body != (body && body->is_string() ? body->get<std::string>() : std::string()))
            broken("an item's body is not its \"body\" text", input);
        for (const auto& [header, value] : {std::pair{"telnyx-signature-ed25519", &items[i].signature},
                                            std::pair{"telnyx-timestamp", &items[i].timestamp}}) {
            if (!*value) continue;
            bool kept = false;
            if (element.is_object() && element.contains("headers") && element["headers"].is_object())
                for (const auto& [name, text] : element["headers"].items())
                    kept = kept || (ascii_iequals(name, header) && text.is_string() && text.get<std::string>() == **value);
            if (!kept) broken("an item's header is not one it kept", input);
        }
        if (as_event(items[i], seen, input) == DrainedEventVerdict::verified)
            broken("an item the carrier did not sign is verified", input);
    }
}

void relay_answer(std::string_view text) {
    const std::vector<DrainedItem> items =
        never_throws([&] { return relay_drained_items(text); }, "reading the relay's drain threw", text);
    const nlohmann::json list = try_parse_json_strict(text);
    items_of(&list, items, text);
}

void account_answer(std::string_view text) {
    const nlohmann::json answer = try_parse_json_strict(text);
    const std::vector<DrainedItem> items =
        never_throws([&] { return account_drained_items(answer); }, "reading the account service's drain threw", text);
    const nlohmann::json* list = answer.is_object() && answer.contains("events") ? &answer["events"] : nullptr;
    items_of(list, items, text);
}

void posted(uint8_t choice, std::string_view body) {
    if (!utf8_valid(body)) return;  // neither service keeps a post that is not text
    const std::string text(body);
    // As the two services write their drains.
    const std::vector<DrainedItem> from_account = account_drained_items(
        try_parse_json_strict(account_service::answer_text(account_service::HookDrain{{account_service::HookItem{text}}})));
    const std::vector<DrainedItem> from_relay = relay_drained_items(nlohmann::json::array({{{"body", text}}}).dump());
    for (const std::vector<DrainedItem>* items : {&from_account, &from_relay})
        if (items->size() != 1 || items->front().body != text || items->front().signature || items->front().timestamp)
            broken("an item as a service writes it reads back changed", text);

    // With the carrier's headers as a box keeps them.
    const int headers = (choice >> 2) % 4;
    nlohmann::json item{{"body", text}};
    if (headers != 0) {
        const int64_t ts = headers == 3 ? kNow - 1000 : kNow;
        const test::CarrierKeys& signer = headers == 2 ? someone_else() : carrier();
        const std::string stamp = std::to_string(ts);
        item["headers"] = {{"Telnyx-Timestamp", stamp}, {"telnyx-signature-ed25519", signer.sign(stamp + "|" + text)}};
    }
    const std::vector<DrainedItem> items = relay_drained_items(nlohmann::json::array({item}).dump());
    if (items.size() != 1) broken("one item read as another number", text);
    ReplayCache seen(std::nullopt);
    const std::optional<DrainedEventVerdict> first = as_event(items.front(), seen, text);
    if (!first) return;
    const DrainedEventVerdict expected = headers == 1   ? DrainedEventVerdict::verified
                                         : headers == 2 ? DrainedEventVerdict::refused
                                                        : DrainedEventVerdict::unverified;
    if (*first != expected) broken("a signed item stands otherwise than its signature", item.dump());
    const std::optional<DrainedEventVerdict> again = as_event(items.front(), seen, text);
    if (headers == 1 && again != DrainedEventVerdict::refused) broken("a signed item taken twice", item.dump());
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 3) {
        case 0: relay_answer(rest); break;
        case 1: account_answer(rest); break;
        default: posted(choice, rest); break;
    }
}
