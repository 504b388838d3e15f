// A person of their own account on the fake account service, with one computer of theirs on
// loopback signed in to it: the people and shared-chat tests' stand-in for a person.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/common/uuid.hpp"
#include "server/two_computers.hpp"
#include "support/fake_account_service.hpp"

namespace corvane::test {

struct Answer {
    int status = 0;
    nlohmann::json body;
};

// One computer signed in to its own account of the fake; `setup` runs before the node starts.
struct PersonComputer {
    std::string account;
    ComputerNode computer;

    PersonComputer(FakeAccountService& service, const std::string& id, const std::string& name,
                   const std::function<void(ComputerNode&)>& setup = {})
        : account(id) {
        const std::string token = "token-" + id;
        service.add_person_account(token, id, name, name.substr(0, 3));
        computer.set_secret("account_token", token);
        computer.set_secret(kWrapKeySecret, new_uuid_v4_hex() + new_uuid_v4_hex());
        computer.edit_config([&](AppConfig& config) {
            config.account.service_url = service.service_url();
            config.account.name = name;
        });
        if (setup) setup(computer);
        computer.start();
    }

    using json = nlohmann::json;

    Answer call(std::string_view method, std::string_view target, const json& body = nullptr) {
        HttpReply reply = computer.call(method, target, body.is_null() ? std::string() : body.dump());
        json parsed = json::parse(reply.body, nullptr, false);
        return {reply.status, parsed.is_discarded() ? json(reply.body) : parsed};
    }
    json ok(std::string_view method, std::string_view target, const json& body = nullptr) {
        Answer a = call(method, target, body);
        EXPECT_EQ(a.status, 200) << method << " " << target << ": " << a.body.dump();
        return a.body;
    }
    std::string refusal(std::string_view method, std::string_view target, const json& body = nullptr) {
        Answer a = call(method, target, body);
        EXPECT_EQ(a.status, 400) << method << " " << target << ": " << a.body.dump();
        return a.body.is_object() ? a.body.value("error", std::string("(no error member)")) : a.body.dump();
    }
    // A local chat with the given (role, text) messages.
    std::string local_chat(const std::string& title, const std::vector<std::pair<Role, std::string>>& messages) {
        Session s = computer.store().create_session("nobody", std::nullopt, title, ModelRef{});
        for (const auto& [role, text] : messages)
            computer.store().add_message(s.id, role, text, std::nullopt, "text", std::nullopt);
        return s.id;
    }

    // The account service client's cached answers (people lists among them) forgotten, as they are
    // 20 s later.
    void forget_answers() { computer.engine->account_memory->answers.clear(); }
    void verify(PersonComputer& other) {
        const json shown = other.ok("GET", "/api/people/verify?account=" + account);
        ok("POST", "/api/people/verify", json{{"account", other.account}, {"code", shown["code"]}});
    }
};

}  // namespace corvane::test
