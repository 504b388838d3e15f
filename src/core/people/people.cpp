/*
 * Answers three requests about people of other accounts: the list, the safety code to read out,
 * and the check of a code read back. Each one fetches from the account service or through
 * person_state first, then reads or writes the local marks in the chat store on the blocking pool.
 * The mark is the link between them: verify_person stores the person's public key text, and the
 * other two compare that text with the person's current key.
 */
#include "core/people/people.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/account/service/account_client.hpp"
#include "core/state/state.hpp"
#include "core/people/people_keys.hpp"
#include "core/people/shared_chats.hpp"
#include "core/record/members.hpp"
#include "core/store/store.hpp"

namespace corvane {

namespace {

// Keeps ASCII 0-9 only, so "0123-4567 8901" becomes "012345678901" and leading zeros stay, as they
// would not in a number.
std::string digits_of(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// The key pair is made or copied here on the way; whatever goes wrong is for the routes that need it.
boost::asio::awaitable<bool> try_people_keys(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    try {
        // Called for its effect on the stores; the returned key is dropped at once and its
        // destructor wipes it.
        co_await load_people_keys(engine, blocking);
        co_return true;
    } catch (const std::exception& e) {
        // The list is answered all the same; chats stay closed on this computer until the key opens.
        spdlog::warn("people keys not ready on this computer: {}", e.what());
        co_return false;
    }
}

}  // namespace

void mark_verified_people(const ChatStore& store, nlohmann::json& answer) {
    if (!answer.is_object()) return;
    auto people = answer.find("people");
    if (people == answer.end() || !people->is_array()) return;
    for (nlohmann::json& person : *people) {
        if (!person.is_object()) continue;
        // Assigning replaces any `verified` already in the answer, so the value always comes from
        // this computer's marks.
        person["verified"] = person_is_verified(store, member_text(person, "account"), member_text(person, "public"));
    }
}

boost::asio::awaitable<nlohmann::json> list_people(std::shared_ptr<EngineState> engine,
                                                   std::shared_ptr<BlockingPool> blocking) {
    // A computer that never had the password still lists its people: the key is not needed for that.
    const bool have_keys = co_await try_people_keys(engine, blocking);
    (void)have_keys;
    nlohmann::json empty = nlohmann::json::object();
    nlohmann::json answer = co_await account_call_passed_on(engine, blocking, "people_list", std::move(empty));
    // Marking costs up to one store read per person, hence the blocking pool. The lambda is
    // mutable because it edits its own copy of the answer and then moves it out.
    auto job = [engine, answer = std::move(answer)]() mutable {
        mark_verified_people(engine->chat_store, answer);
        return std::move(answer);
    };
    co_return co_await run_blocking(*blocking, std::move(job));
}

boost::asio::awaitable<nlohmann::json> people_code_for(std::shared_ptr<EngineState> engine,
                                                       std::shared_ptr<BlockingPool> blocking, std::string account) {
    PersonState state = co_await person_state(engine, blocking, account);
    auto read_mark = [engine, key = people_verified_key(account)] { return engine->chat_store.kv_get(key); };
    std::optional<std::string> mark = co_await run_blocking(*blocking, std::move(read_mark));
    // No mark and a mark holding an older key both give false.
    const bool verified = mark && *mark == state.their_public;
    // Own key first; verify_person hashes the two keys the other way round, so each side reads out
    // a different code.
    std::string code = people_safety_code(state.own_public, state.their_public);
    auto name = state.person.find("name");
    co_return nlohmann::json{{"code", std::move(code)},
                             {"verified", verified},
                             {"name", name != state.person.end() ? *name : nlohmann::json(nullptr)}};
}

bool same_code_digits(std::string_view typed, std::string_view expected) {
    // An empty or partial entry cannot match a real code, which has twelve digits.
    return digits_of(typed) == digits_of(expected);
}

boost::asio::awaitable<nlohmann::json> verify_person(std::shared_ptr<EngineState> engine,
                                                     std::shared_ptr<BlockingPool> blocking, std::string account,
                                                     std::string code) {
    PersonState state = co_await person_state(engine, blocking, account);
    // What the person's own computer shows them for this account: the reverse order of the code shown here.
    const std::string expected = people_safety_code(state.their_public, state.own_public);
    // Throws before anything is written, so a wrong code leaves an earlier mark as it was.
    if (!same_code_digits(code, expected)) {
        auto name = state.person.find("name");
        const std::string who = name != state.person.end() && name->is_string() ? name->get<std::string>() : "their";
        throw Error("That is not " + who +
                    "'s code. Ask them to read the code shown on their screen for you, or scan it.");
    }
    // Stores the very key text the code was computed from, without fetching it again: a key that
    // changed meanwhile does not become verified.
    auto write_mark = [engine, key = people_verified_key(account), pub = state.their_public] {
        engine->chat_store.kv_set(key, pub);
    };
    co_await run_blocking(*blocking, std::move(write_mark));
    co_return nlohmann::json{{"ok", true}};
}

}  // namespace corvane
