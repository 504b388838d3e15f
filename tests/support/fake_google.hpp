// Google's sign-in and calendar services as the connectors speak to them, on FakeHttpServer:
//
//   POST /token              the code exchange (the code must be one the test handed out, its
//                            code_verifier must match the consent address's code_challenge) and
//                            refreshes (of refresh tokens this fake issued); answers TokenResp JSON.
//   POST /introspect         Dovecot's check of an XOAUTH2 token: {"active": "true", "email": ...}
//                            for access tokens this fake issued.
//   GET, POST /calendar/v3/calendars/<id>/events
//                            the events of a calendar the test made, and adding one (recorded).
//
// Point MG_GOOGLE_ACCOUNTS_URL, MG_GOOGLE_TOKEN_URL and MG_GOOGLE_API_URL at url().
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace corvane::test {

class FakeGoogle {
public:
    FakeGoogle(std::string client_id = "client-1", std::string client_secret = "secret-1");

    std::string url() const { return server.url(); }

    // The code Google gives the browser back after consent, for the challenge of that consent
    // address; its exchange issues `refresh_token` for the mailbox user `email`.
    void expect_code(const std::string& code, const std::string& code_challenge, const std::string& refresh_token,
                     const std::string& email);
    // A refresh token the fake knows without a sign-in.
    void add_refresh_token(const std::string& refresh_token, const std::string& email);
    // The access token the next exchange or refresh issues (afterwards "ya29.test-<n>" again).
    void issue_next(const std::string& access_token);
    // Whether the introspection takes the tokens this fake issued (a mail server that refuses them).
    void accept_introspection(bool accept);
    // How long issued access tokens live (expires_in).
    void set_expires_in(std::optional<uint64_t> seconds);

    // A calendar with its events (Google's JSON form of "items").
    void add_calendar(const std::string& id, nlohmann::json items = nlohmann::json::array());
    // The events added by POST so far, as sent.
    std::vector<nlohmann::json> inserted(const std::string& calendar_id) const;

    // Access tokens issued so far.
    std::vector<std::string> access_tokens() const;
    size_t refreshes() const;

    FakeHttpServer server;

private:
    struct Expected {
        std::string challenge;
        std::string refresh_token;
        std::string email;
    };
    FakeReply token(const RecordedRequest& request);
    FakeReply introspect(const RecordedRequest& request);
    FakeReply events(const std::string& id, const RecordedRequest& request);

    std::string client_id_;
    std::string client_secret_;
    mutable std::mutex mutex_;
    std::map<std::string, Expected> codes_;
    std::map<std::string, std::string> refresh_;  // refresh token -> email
    std::map<std::string, std::string> access_;   // access token -> email
    std::vector<std::string> issued_;
    std::optional<uint64_t> expires_in_ = 3599;
    std::optional<std::string> next_token_;
    bool introspection_ = true;
    size_t refreshes_ = 0;
    std::map<std::string, nlohmann::json> calendars_;
    std::map<std::string, std::vector<nlohmann::json>> inserted_;
};

}  // namespace corvane::test
