// The real account service (src/account_service/) for tests: alone on 127.0.0.1 with a port of the
// system's choosing, in a folder of its own, with held calls ending after `hold`, passwords hashed
// with little work, a fixed clock when given, and no mail server, so that its codes show to the
// host and a test reads them there.
//
//   RealAccountService service;
//   auto a = service.sign_up("ann@example.test", "a long password", "Ann", "node-a");
//   auto answer = service.call("nodes", {}, a.token);   // {status, body}
//   ... point AccountConfig service_url (or MG_ACCOUNT_URL) at service.service_url() ...
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account_service/account_service.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
class AccountServiceServer;
}

namespace corvane::test {

class RealAccountService {
public:
    struct Options {
        std::chrono::milliseconds hold{300};
        std::optional<account_service::ServiceSettings> settings;
        std::function<int64_t()> clock;
        std::optional<std::filesystem::path> folder;  // a folder of the test's own (kept after the service)
        // Called while a password is checked (ServiceOptions::checking_password).
        std::function<void()> checking_password;
    };

    RealAccountService();
    explicit RealAccountService(Options options);
    ~RealAccountService();

    // "http://127.0.0.1:<port>/account/"
    std::string service_url() const;
    uint16_t port() const;
    const std::filesystem::path& folder() const;
    account_service::AccountService& service();

    struct Answer {
        int status = 0;
        nlohmann::json body;  // the answer as JSON (null when it is not)
        std::string raw;
    };
    // One operation (POST api.php?op=<op>), with the token as bearer when given, from the caller
    // address `from` when given (a 127.x.x.x address; else 127.0.0.1).
    Answer call(const std::string& op, const nlohmann::json& body, const std::string& token = "",
                const std::string& from = "");
    // Any request below the service's address ("backup.php?op=get", ...).
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                      const HeaderList& headers = {}, const std::string& from = "");

    // The newest code the service shows to the host for that address (fails the test when none).
    std::string code_for(const std::string& email) const;

    struct SignedIn {
        std::string token;
        std::string account;
        nlohmann::json answer;
    };
    // A new account through signup_code and signup, on the device `node_id` (with its key_of).
    SignedIn sign_up(const std::string& email, const std::string& password, const std::string& name,
                     const std::string& node_id);
    // A sign-in of the device `node_id` (the answer may carry `pending` or `second_step`), with the
    // device's own secret: `device_key`, or by default the one sign_up and log_in give that device.
    SignedIn log_in(const std::string& email, const std::string& password, const std::string& node_id);
    SignedIn log_in(const std::string& email, const std::string& password, const std::string& node_id,
                    const std::string& device_key);
    static std::string key_of(const std::string& node_id) { return "key-of-" + node_id; }

private:
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path folder_;
    std::unique_ptr<AccountServiceServer> server_;
};

}  // namespace corvane::test
