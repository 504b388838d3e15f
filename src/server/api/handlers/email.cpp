#include "server/api/handlers/email.hpp"

#include <nlohmann/json.hpp>

#include "core/config/settings_secrets.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/answer_records.hpp"
#include "server/api/records/connector_records.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

std::string password_name(const std::string& id) { return email_password_secret_name(id); }

std::string typed_password(const std::optional<std::string>& password) {
    return password ? std::string(trim_whitespace(*password)) : std::string();
}

// The password typed with an account: the request's own member, else one given inside the account
// record itself (a reference there is none); trimmed, empty for none.
std::string typed_password(const std::optional<std::string>& password, const EmailAccount& account) {
    std::string typed = typed_password(password);
    if (typed.empty() && !is_secret_ref(account.password)) typed = typed_password(account.password);
    return typed;
}

asio::awaitable<std::optional<EmailAccount>> copy_account(EngineState& state, const std::string& id) {
    auto config = co_await state.config.read();
    auto it = config->email.find(id);
    if (it == config->email.end()) co_return std::nullopt;
    co_return it->second;
}

// A listing of INBOX with the secrets of secrets.toml (and, when a password was typed, that password
// in place of the stored one); on a blocking worker.
asio::awaitable<std::vector<MailHeader>> list_inbox(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                                    EmailAccount account, size_t limit,
                                                    std::optional<std::pair<std::string, std::string>> typed = {}) {
    auto job = [state, account = std::move(account), limit, typed = std::move(typed)]() mutable {
        Secrets secrets = load_secrets_kept(state->app_paths, state->secrets);
        if (typed) {
            // Held as an entry of this copy alone, so that the typed text is used as it stands.
            secrets[typed->first] = typed->second;
            account.password = secret_ref(typed->first);
            account.auth = "password";
        }
        return list_mail(secrets, account, "INBOX", limit, false, *state->google_sign_ins);
    };
    co_return co_await run_blocking(*node->blocking, std::move(job));
}

}  // namespace

http::Answer list_email_accounts(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    nlohmann::json list = nlohmann::json::array();
    {
        auto config = co_await state->config.read();
        for (const auto& [id, account] : config->email) list.push_back(mail_account_item(id, account));
    }
    co_return http::json_response(list);
}

http::Answer save_email_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, UpsertEmail body,
                                http::Request&) {
    const std::string id = slugify(body.id);
    if (id.empty()) throw Error("account id is empty", 400);
    const std::string name = password_name(id);
    EmailAccount account = std::move(body.account);
    const std::string typed = typed_password(body.password, account);
    const bool new_password = !typed.empty();
    SecretPlan plan;
    if (new_password) plan.entries.emplace_back(name, typed);  // filed as typed, even when it reads like a reference
    account.password = secret_ref(name);
    auto change = [id, account = std::move(account), new_password](AppConfig& config) mutable {
        if (auto old = config.email.find(id); old != config.email.end() && old->second.auth == "google" && !new_password) {
            // A Google sign-in outlives an edit of the other settings.
            account.auth = "google";
            account.password = old->second.password;
        }
        config.email[id] = std::move(account);
        return true;
    };
    auto saving = change_engine_config(state, *node->blocking, std::move(plan), std::move(change), true);
    co_await std::move(saving);
    co_return http::json_response(record_to_json(SavedAnswer{id}));
}

http::Answer delete_email_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                  http::Request& request) {
    auto change = [id = std::string(request.param("id"))](AppConfig& config) {
        config.email.erase(id);
        return true;
    };
    auto saving = change_engine_config(state, *node->blocking, std::move(change), true);
    co_await std::move(saving);
    co_return http::ok_response();
}

http::Answer test_email_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                http::Request& request) {
    const std::string id(request.param("id"));
    std::optional<EmailAccount> account = co_await copy_account(*state, id);
    if (!account) throw Error("no such account", 400);
    auto listing = list_inbox(node, state, std::move(*account), 5);
    std::vector<MailHeader> recent = co_await std::move(listing);
    EmailTested answer{true, std::move(recent)};
    co_return http::json_response(record_to_json(answer));
}

http::Answer test_email_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                 UpsertEmail body, http::Request&) {
    const std::string id = slugify(body.id);
    const std::string typed = typed_password(body.password, body.account);
    EmailAccount account = std::move(body.account);
    std::optional<std::pair<std::string, std::string>> typed_entry;
    if (!typed.empty()) {
        typed_entry.emplace(password_name(id.empty() ? "draft" : id), typed);
    } else {
        std::optional<EmailAccount> saved = co_await copy_account(*state, id);
        // The saved credential goes only to the server and login it was saved for.
        if (!saved || saved->imap_host != account.imap_host || saved->imap_port != account.imap_port ||
            saved->user != account.user)
            throw Error("Type the password first.", 400);
        account.password = saved->password;
        account.auth = saved->auth;
    }
    auto listing = list_inbox(node, state, std::move(account), 1, std::move(typed_entry));
    co_await std::move(listing);
    co_return http::ok_response();
}

// The routes of this area.
void add_email_routes(NodeRoutes& routes) {
    routes.get("/api/email", list_email_accounts, fails_400);
    routes.post<UpsertEmail>("/api/email", save_email_account, fails_400);
    routes.post<UpsertEmail>("/api/email/test-settings", test_email_settings, fails_400);
    routes.del("/api/email/:id", delete_email_account, fails_400);
    routes.post("/api/email/:id/test", test_email_account, fails_400);
}

}  // namespace corvane
