// The items another computer left in a mailbox, as the take-in reads them from a hostile service:
// the relay's list (relay.php?op=list) and the account service's mail_list answer, the item-name
// check each name passes before it is fetched, the account service's mail_get answer, and an item's
// sealed bytes opened under the team key and read as a bundle. Also the service's side of the
// account mailbox: the mail_list, mail_get/mail_del and mail_put bodies a computer sends it. The
// first byte picks which (modulo 7); the rest is the text read.
//
// Properties: a reader either refuses with an Error or reads, and nothing else escapes; a list
// gives exactly the texts of its array in order (the relay's refuses an array holding anything
// else, the account service's skips it); a name that passes the check goes into an item's query
// unchanged, and one the service writes in its own mail_list answer reads back as written; the
// sealed bytes of a mail_get answer are its "data" decoded, and bytes sealed under the team key
// travel through a mail_get answer and open to themselves; a bundle read from an opened body writes
// a text that reads back as the same bundle. A mailbox request body reads into its record or is
// refused with 400.
#include <nlohmann/json.hpp>

#include "account_service/service_records.hpp"
#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/sync/account_mailbox.hpp"
#include "core/sync/relay.hpp"
#include "core/sync/sync_records.hpp"
#include "core/sync/team_key.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

namespace as = account_service;

const TeamKey kKey = [] {
    TeamKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    return key;
}();

// Runs a reader; gives false when it refused with an Error, and stops on anything else thrown.
template <class F>
bool reads(F&& read, std::string_view input) {
    try {
        read();
        return true;
    } catch (const Error&) {
        return false;
    } catch (const std::exception& e) {
        broken("a reader failed with something other than Error", std::string(e.what()) + "\n" + std::string(input));
    }
}

void check_names(const std::vector<std::string>& names, std::string_view input) {
    for (const std::string& name : names) {
        if (!is_mailbox_item_name(name)) continue;
        if (percent_encode(name) != name) broken("a name that passes the check changes in the item's query", name);
    }
    // What the service answers of those it keeps reads back as it wrote them.
    std::vector<std::string> kept;
    for (const std::string& name : names)
        if (is_mailbox_item_name(name) && !name.empty()) kept.push_back(name);
    const std::string written = as::answer_text(as::MailList{kept});
    if (mail_list_names(try_parse_json_strict(written)) != kept) broken("a mail_list answer reads back changed", input);
}

void relay_list(std::string_view text) {
    std::vector<std::string> names;
    if (!reads([&] { names = relay_item_names(text); }, text)) return;
    const nlohmann::json value = try_parse_json_strict(text);
    if (!value.is_array() || value.size() != names.size()) broken("a relay list read another number of names", text);
    for (size_t i = 0; i < names.size(); ++i)
        if (!value[i].is_string() || value[i].get<std::string>() != names[i]) broken("a relay list read another name", text);
    check_names(names, text);
}

void mail_list(std::string_view text) {
    const nlohmann::json answer = try_parse_json_strict(text);
    std::vector<std::string> names;
    if (!reads([&] { names = mail_list_names(answer); }, text)) broken("a mail_list answer was refused", text);
    std::vector<std::string> texts;
    if (const auto items = answer.is_object() ? answer.find("items") : answer.end(); items != answer.end() && items->is_array())
        for (const nlohmann::json& item : *items)
            if (item.is_string()) texts.push_back(item.get<std::string>());
    if (names != texts) broken("a mail_list answer read other names", text);
    check_names(names, text);
}

// An item's sealed bytes as the take-in opens and reads them.
void opened_bundle(std::string_view sealed, std::string_view input) {
    std::string plain;
    if (!reads([&] { plain = open_sealed_body(kKey, sealed); }, input)) return;
    Bundle bundle;
    if (!reads([&] { bundle = bundle_from_json(plain); }, input)) return;
    const std::string again = bundle_to_json(bundle);
    Bundle second;
    if (!reads([&] { second = bundle_from_json(again); }, input)) broken("a bundle does not read back from its text", again);
    if (!(second == bundle)) broken("a bundle reads back changed", again);
}

void mail_get(std::string_view text) {
    const nlohmann::json answer = try_parse_json_strict(text);
    std::string sealed;
    if (!reads([&] { sealed = mail_item_sealed(answer); }, text)) return;
    const std::string* data = answer.is_object() && answer.contains("data") ? answer["data"].get_ptr<const std::string*>() : nullptr;
    if (base64_decode(data ? *data : "") != sealed) broken("the sealed bytes are not the answer's data decoded", text);
    opened_bundle(sealed, text);
}

// The plain text sealed here, as a computer of the team left it: through a mail_get answer and as
// the relay gives it (the sealed bytes themselves).
void sealed_item(std::string_view plain) {
    const std::string sealed = seal_body(kKey, plain);
    const std::string answer = as::answer_text(as::MailData{base64_encode(sealed)});
    std::string through;
    if (!reads([&] { through = mail_item_sealed(try_parse_json_strict(answer)); }, plain) || through != sealed)
        broken("sealed bytes do not come through a mail_get answer", plain);
    std::string opened;
    if (!reads([&] { opened = open_sealed_body(kKey, through); }, plain) || opened != plain)
        broken("sealed bytes do not open to themselves", plain);
    opened_bundle(sealed, plain);
}

template <class R>
void request_body(std::string_view body) {
    try {
        (void)as::read_body<R>(body);
    } catch (const Error& e) {
        if (e.status() != 400) broken("a mailbox request refused with another status", e.what());
    } catch (const std::exception& e) {
        broken("a mailbox request failed with something other than Error", e.what());
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 7) {
        case 0: relay_list(rest); break;
        case 1: mail_list(rest); break;
        case 2: mail_get(rest); break;
        case 3: sealed_item(rest); break;
        case 4: request_body<as::MailListReq>(rest); break;
        case 5: request_body<as::MailItemReq>(rest); break;
        default: request_body<as::MailPutReq>(rest); break;
    }
}
