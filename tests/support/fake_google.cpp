/*
 * Answers token, introspection and calendar calls from in-memory tables that the test fills. A
 * code handed out by the test becomes an access token and a refresh token, a refresh token becomes
 * further access tokens, and an access token opens introspection and the calendars. One mutex
 * guards the tables, because the handlers run on the server's connection threads while the test
 * reads and changes the same data.
 */
#include "support/fake_google.hpp"

#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"

namespace corvane::test {

using nlohmann::json;

namespace {

// emplace keeps the first value of a repeated field, so a=1&a=2 gives 1. Callers look fields up
// with [], which turns a missing field into an empty string.
std::map<std::string, std::string> form_of(const std::string& body) {
    std::map<std::string, std::string> out;
    for (auto& [name, value] : form_pairs(body)) out.emplace(std::move(name), std::move(value));
    return out;
}

FakeReply token_error(const std::string& error, const std::string& description) {
    return FakeReply::json(400, json{{"error", error}, {"error_description", description}}.dump());
}

}  // namespace

FakeGoogle::FakeGoogle(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
    server.on("POST", "/token", [this](const RecordedRequest& r) { return token(r); });
    server.on("POST", "/introspect", [this](const RecordedRequest& r) { return introspect(r); });
}

void FakeGoogle::expect_code(const std::string& code, const std::string& code_challenge, const std::string& refresh_token,
                             const std::string& email) {
    std::lock_guard lock(mutex_);
    codes_[code] = Expected{code_challenge, refresh_token, email};
}

void FakeGoogle::add_refresh_token(const std::string& refresh_token, const std::string& email) {
    std::lock_guard lock(mutex_);
    refresh_[refresh_token] = email;
}

void FakeGoogle::issue_next(const std::string& access_token) {
    std::lock_guard lock(mutex_);
    next_token_ = access_token;
}

void FakeGoogle::accept_introspection(bool accept) {
    std::lock_guard lock(mutex_);
    introspection_ = accept;
}

void FakeGoogle::set_expires_in(std::optional<uint64_t> seconds) {
    std::lock_guard lock(mutex_);
    expires_in_ = seconds;
}

void FakeGoogle::add_calendar(const std::string& id, json items) {
    {
        std::lock_guard lock(mutex_);
        calendars_[id] = std::move(items);
    }
    // The server matches routes on the undecoded path, so the id is encoded here as a client sends
    // it: "a b" is served under "a%20b".
    const std::string path = "/calendar/v3/calendars/" + percent_encode(id) + "/events";
    server.on("GET", path, [this, id](const RecordedRequest& r) { return events(id, r); });
    server.on("POST", path, [this, id](const RecordedRequest& r) { return events(id, r); });
}

std::vector<json> FakeGoogle::inserted(const std::string& calendar_id) const {
    std::lock_guard lock(mutex_);
    auto it = inserted_.find(calendar_id);
    return it == inserted_.end() ? std::vector<json>{} : it->second;
}

std::vector<std::string> FakeGoogle::access_tokens() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

size_t FakeGoogle::refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
}

FakeReply FakeGoogle::token(const RecordedRequest& request) {
    auto form = form_of(request.body);
    std::lock_guard lock(mutex_);
    // Checked before the grant, so a wrong client always gets invalid_client and uses up no code.
    if (form["client_id"] != client_id_ || form["client_secret"] != client_secret_)
        return token_error("invalid_client", "The OAuth client was not found.");
    std::string email;
    json answer = json::object();
    if (form["grant_type"] == "authorization_code") {
        auto it = codes_.find(form["code"]);
        if (it == codes_.end()) return token_error("invalid_grant", "Malformed auth code.");
        // The S256 challenge is the base64url form of the raw 32-byte digest. sha256_hex gives 64
        // hex characters, which have to be decoded first or no challenge would match.
        const std::string challenge = base64_encode(hex_decode(sha256_hex(form["code_verifier"])), Base64::url);
        if (challenge != it->second.challenge) return token_error("invalid_grant", "Missing code verifier.");
        email = it->second.email;
        answer["refresh_token"] = it->second.refresh_token;
        refresh_[it->second.refresh_token] = email;
        // A code works once. It goes only after a successful exchange, so a wrong verifier leaves
        // it usable, and everything needed from the entry has been copied before the iterator
        // becomes invalid.
        codes_.erase(it);
    } else if (form["grant_type"] == "refresh_token") {
        auto it = refresh_.find(form["refresh_token"]);
        if (it == refresh_.end()) return token_error("invalid_grant", "Token has been expired or revoked.");
        email = it->second;
        ++refreshes_;
    } else {
        return token_error("unsupported_grant_type", "");
    }
    // A token set by issue_next is used once and still counts: if it was the first one issued, the
    // next generated token is "ya29.test-2".
    const std::string access = next_token_ ? *std::exchange(next_token_, std::nullopt)
                                           : "ya29.test-" + std::to_string(issued_.size() + 1);
    issued_.push_back(access);
    access_[access] = email;
    answer["access_token"] = access;
    answer["scope"] = "https://mail.google.com/";
    answer["token_type"] = "Bearer";
    // Without a lifetime the field is left out altogether, rather than sent as null.
    if (expires_in_) answer["expires_in"] = *expires_in_;
    return FakeReply::json(200, answer.dump());
}

FakeReply FakeGoogle::introspect(const RecordedRequest& request) {
    auto form = form_of(request.body);
    std::lock_guard lock(mutex_);
    auto it = access_.find(form["token"]);
    // "active" is a string in both answers, not a JSON boolean.
    if (it == access_.end() || !introspection_) return FakeReply::json(200, R"({"active":"false"})");
    return FakeReply::json(200, json{{"active", "true"}, {"email", it->second}}.dump());
}

FakeReply FakeGoogle::events(const std::string& id, const RecordedRequest& request) {
    const std::string auth = request.header("authorization").value_or("");
    std::lock_guard lock(mutex_);
    // The prefix test comes first because substr(7) throws on a header shorter than seven
    // characters.
    if (!auth.starts_with("Bearer ") || !access_.count(auth.substr(7)))
        return FakeReply::json(401, R"({"error":{"code":401,"message":"Request had invalid authentication credentials."}})");
    if (request.method == "POST") {
        json event = json::parse(request.body, nullptr, false);
        // The event is kept twice: as sent for inserted(), and with an id in the calendar, so a
        // later GET lists it. Ids count the POSTs of this calendar only: the first is "evt1" even
        // when the test gave the calendar items of its own.
        inserted_[id].push_back(event);
        json stored = event;
        stored["id"] = "evt" + std::to_string(inserted_[id].size());
        calendars_[id].push_back(stored);
        return FakeReply::json(200, stored.dump());
    }
    return FakeReply::json(200, json{{"kind", "calendar#events"}, {"items", calendars_[id]}}.dump());
}

}  // namespace corvane::test
