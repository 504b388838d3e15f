// The readers of what the account's other computers and the account service answer about models:
// a computer's answer to GET /api/models?own=1 (status and body) with the models kept from it, and
// the account's computer list turned into the entries of computers without their key copy. The
// first byte picks the reader (its low bit) and, for an answer, its status.
//
// Properties: no reader throws; a kept model is an object whose `key` begins with "@N1/" and whose
// `node` and `node_name` are the computer's; no starter or "pc-" model is kept; every entry has
// the three members `name`, `node` and `reason`, the reason a text; everything made can be written
// out.
#include <nlohmann/json.hpp>

#include "core/account/reach/remote_models.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

constexpr int kStatuses[] = {200, 204, 401, 404, 500, 299, 302, 0, 423};

void written_out(const nlohmann::json& value, std::string_view input) {
    try {
        (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        broken("a value that cannot be written out", input);
    }
}

void answer(uint8_t choice, std::string_view body) {
    const int status = kStatuses[(choice >> 1) % 9];
    RemoteModels read;
    std::vector<nlohmann::json> kept;
    try {
        read = read_remote_models("Desk", status, std::string(body));
        if (auto* values = std::get_if<std::vector<nlohmann::json>>(&read))
            kept = take_remote_models(*values, "N1", "Desk", {"gpt-4o", ""});
    } catch (const std::exception& e) {
        broken("the answer reader threw", e.what());
    }
    if (std::holds_alternative<std::vector<nlohmann::json>>(read) && (status < 200 || status > 299))
        broken("a model list from a failed answer", body);
    for (const auto& m : kept) {
        if (!m.is_object()) broken("a kept model that is not an object", body);
        const auto& key = m.at("key");
        if (!key.is_string() || !key.get<std::string>().starts_with("@N1/") || key.get<std::string>() == "@N1/")
            broken("a kept model without its computer's key", body);
        if (m.at("node") != "N1" || m.at("node_name") != "Desk") broken("a kept model without its computer", body);
        if (auto p = m.find("provider"); p != m.end() && p->is_string()) {
            const auto provider = p->get<std::string>();
            if (provider == "starter" || provider.starts_with("pc-")) broken("a starter or computer model kept", body);
        }
        written_out(m, body);
    }
}

void computers(std::string_view body) {
    nlohmann::json listed;
    try {
        listed = nlohmann::json::parse(body);
    } catch (const std::exception&) {
        return;  // the account client refuses an unreadable answer before this
    }
    std::vector<nlohmann::json> entries;
    try {
        entries = keyless_computer_entries(listed, "me");
    } catch (const std::exception& e) {
        broken("the computer list reader threw", e.what());
    }
    for (const auto& e : entries) {
        if (e.size() != 3 || !e.contains("name") || !e.contains("node") || !e.at("reason").is_string())
            broken("an entry without its three members", body);
        if (e.at("node") == "me") broken("this computer named as missing", body);
        written_out(e, body);
    }
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    if (choice & 1) computers(rest);
    else answer(choice, rest);
}

}  // namespace corvane::fuzz
