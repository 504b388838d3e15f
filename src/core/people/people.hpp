// The people of other accounts: their list with this computer's safety-code marks, and the checking
// of a person's safety code. Invitations, their states and usernames live on the account service;
// the only thing kept here is the mark "people_verified.<account>" (people_keys.hpp), written when a
// code checks and never removed: a new key of the person makes it stale.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;
class ChatStore;

// Sets `verified` on every person of a `people_list` answer, in place (an answer that is not an
// object with a list, and elements that are not objects, are left as they are). Blocking (reads the
// marks).
void mark_verified_people(const ChatStore& store, nlohmann::json& answer);

// The people list with `verified` set. Makes sure first that this account has its people key pair
// (a failure of that is ignored: the list is answered all the same). Throws the service's error, a
// refusal with its 4xx status but a 401 (account_call_passed_on).
boost::asio::awaitable<nlohmann::json> list_people(std::shared_ptr<EngineState> engine,
                                                   std::shared_ptr<BlockingPool> blocking);

// The safety code to read out to an accepted person, whether they are verified here and their name:
// {"code", "verified", "name"}. Throws person_state's, the key reading's and the store's errors.
boost::asio::awaitable<nlohmann::json> people_code_for(std::shared_ptr<EngineState> engine,
                                                       std::shared_ptr<BlockingPool> blocking, std::string account);

// Whether two codes have the same digits (every character but 0-9 dropped on both sides).
bool same_code_digits(std::string_view typed, std::string_view expected);

// Checks the code the person read out (their computer's code for this account) and marks them
// verified with their current key. Throws "That is not {}'s code. ..." when it differs. Gives
// {"ok": true}.
boost::asio::awaitable<nlohmann::json> verify_person(std::shared_ptr<EngineState> engine,
                                                     std::shared_ptr<BlockingPool> blocking, std::string account,
                                                     std::string code);

}  // namespace corvane
