/*
 * Starts an account service on a loopback port and talks to it over HTTP as a client would.
 * sign_up and log_in go through call, which adds the JSON and bearer headers, and call goes
 * through request, which adds the service's path prefix. Codes take another way: code_for reads
 * them from the running service object in this process, which is how sign_up finishes without
 * mail.
 */
#include "support/real_account_service.hpp"

#include <stdexcept>

#include "server/account_service_host.hpp"

namespace corvane::test {

RealAccountService::RealAccountService() : RealAccountService(Options{}) {}

RealAccountService::RealAccountService(Options options) {
    if (options.folder) {
        folder_ = *options.folder;
    } else {
        // dir_ is declared before server_, so it is destroyed after it and the folder outlives the
        // server that uses it. A folder given in the options leaves dir_ null, and nothing is
        // removed here.
        dir_ = std::make_unique<TempDir>();
        folder_ = dir_->path() / "account-service";
    }
    account_service::ServiceOptions service;
    service.hold = options.hold;
    service.pwhash_ops = 1;
    service.pwhash_mem = 8192;
    service.clock = options.clock;
    service.settings = options.settings ? *options.settings : account_service::ServiceSettings{};
    service.checking_password = options.checking_password;
    // Port 0 lets the system pick a free port; port() and service_url() ask the server for the one
    // it got.
    server_ = std::make_unique<AccountServiceServer>(folder_, "127.0.0.1", 0, std::move(service));
}

RealAccountService::~RealAccountService() {
    if (server_) server_->stop();
}

std::string RealAccountService::service_url() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/account/";
}

uint16_t RealAccountService::port() const { return server_->port(); }

const std::filesystem::path& RealAccountService::folder() const { return folder_; }

account_service::AccountService& RealAccountService::service() { return server_->service(); }

HttpReply RealAccountService::request(const std::string& method, const std::string& target, const std::string& body,
                                      const HeaderList& headers, const std::string& from) {
    HttpTestClient client(server_->port(), "127.0.0.1", from);
    // A target of "api.php?op=nodes" goes out as "/account/api.php?op=nodes".
    return client.request(method, "/account/" + target, headers, body);
}

RealAccountService::Answer RealAccountService::call(const std::string& op, const nlohmann::json& body,
                                                    const std::string& token, const std::string& from) {
    HeaderList headers{{"content-type", "application/json"}};
    if (!token.empty()) headers.push_back({"authorization", "Bearer " + token});
    HttpReply reply = request("POST", "api.php?op=" + op, body.dump(), headers, from);
    Answer answer;
    answer.status = reply.status;
    answer.raw = reply.body;
    // With exceptions turned off, text that is not JSON parses to a discarded value, which is then
    // turned into null; raw still holds the text for error messages.
    answer.body = nlohmann::json::parse(reply.body, nullptr, false);
    if (answer.body.is_discarded()) answer.body = nullptr;
    return answer;
}

std::string RealAccountService::code_for(const std::string& email) const {
    // The first match wins, so with several codes for one address the order of codes_for_host
    // decides.
    for (const account_service::HostCode& c : server_->service().codes_for_host())
        if (c.email == email) return c.code;
    throw std::runtime_error("the account service shows no code for " + email);
}

RealAccountService::SignedIn RealAccountService::sign_up(const std::string& email, const std::string& password,
                                                         const std::string& name, const std::string& node_id) {
    // The code must be asked for first, since code_for runs while the signup body is built and
    // throws when the service shows none.
    Answer sent = call("signup_code", {{"email", email}, {"invite", ""}});
    if (sent.status != 200) throw std::runtime_error("signup_code: " + sent.raw);
    Answer made = call("signup", {{"name", name},
                                  {"email", email},
                                  {"password", password},
                                  {"share_chats", true},
                                  {"device", name + "'s computer"},
                                  {"terms", "2026-11-15-2"},
                                  {"invite", ""},
                                  {"email_code", code_for(email)},
                                  {"node_id", node_id},
                                  {"platform", "linux"},
                                  {"device_key", key_of(node_id)}});
    if (made.status != 200) throw std::runtime_error("signup: " + made.raw);
    // Unlike log_in, this needs both fields: a missing one reads as null, and converting null to a
    // string throws.
    return SignedIn{made.body["token"].get<std::string>(), made.body["account"]["id"].get<std::string>(), made.body};
}

RealAccountService::SignedIn RealAccountService::log_in(const std::string& email, const std::string& password,
                                                        const std::string& node_id) {
    // Device "node-a" gives "key-of-node-a", the same key sign_up sends for it.
    return log_in(email, password, node_id, key_of(node_id));
}

RealAccountService::SignedIn RealAccountService::log_in(const std::string& email, const std::string& password,
                                                        const std::string& node_id, const std::string& device_key) {
    Answer answer = call("login", {{"email", email},
                                   {"password", password},
                                   {"device", "Computer " + node_id},
                                   {"node_id", node_id},
                                   {"platform", "linux"},
                                   {"device_key", device_key}});
    if (answer.status != 200) throw std::runtime_error("login: " + answer.raw);
    SignedIn out;
    out.answer = answer.body;
    // A 200 answer may come without a token or account; those fields then stay empty and the
    // caller looks in answer for the rest.
    if (answer.body.contains("token")) out.token = answer.body["token"].get<std::string>();
    if (answer.body.contains("account")) out.account = answer.body["account"]["id"].get<std::string>();
    return out;
}

}  // namespace corvane::test
