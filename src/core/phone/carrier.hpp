// The phone line's client of the carrier's v2 API: every request the node makes to the carrier
// (answering, speaking on, transcribing and hanging up calls, placing calls, sending texts) is a POST
// with a JSON body and a bearer key, answered with JSON. Nothing is kept between requests: each
// operation copies the phone settings under the configuration's lock (never held across a request)
// and reads the key from secrets.toml at that moment. The forms that take a client and a key read
// nothing: one phone event reads the settings and the key once and makes all its requests with them,
// so that a spoken reply waits for no settings read.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EngineState;
struct PhoneConfig;
class BlockingPool;
class HttpClient;

// The error a person sees for an answer of the carrier outside 200-299, from its status and body:
// "carrier answered <status and reason>: <the body's /errors/0/detail>", nothing after the colon
// when the body is not JSON or its detail is not a text.
std::string carrier_error_text(int status, std::string_view body);

// The carrier key of the phone settings given (phone_api_key), secrets.toml read now on `blocking`.
// Throws Error when the settings name no key or secrets.toml cannot be read.
boost::asio::awaitable<std::string> carrier_key(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                PhoneConfig phone);

// POST /calls/<call id>/actions/<action> with the body; the answer is dropped. Both segments are
// percent-encoded (":" kept); an empty one, "." or "..", or one holding "/" (a path of its own on
// the carrier's API) throws Error before anything is read or sent.
boost::asio::awaitable<void> telnyx_call_action(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                std::string call_id,
                                                std::string action, nlohmann::json body);
// The same with the key read before: nothing is read on the way.
boost::asio::awaitable<void> telnyx_call_action(const HttpClient& client, std::string key, std::string call_id,
                                                std::string action, nlohmann::json body);

// Has the carrier say the text on the call in the voice given, with the key read before (nothing is
// read on the way): "**" and backticks removed, at most 3000 characters.
boost::asio::awaitable<void> phone_speak(const HttpClient& client, std::string key, std::string voice,
                                         std::string call_id, std::string text);

// Sends one text from `from`, else the first configured number; gives the carrier's message id, or
// "sent" when the answer names none. Logs "sms to <to>: <first 60 characters>" on success.
boost::asio::awaitable<std::string> send_sms(std::shared_ptr<EngineState> engine, BlockingPool& blocking, std::string to,
                                             std::string text,
                                             std::optional<std::string> from);

// Places one call for an agent, from `from` or else the first configured number, with the client
// state {"agent", "purpose"}; stores the pending-call record "phone.pending.<call id>" and logs
// "dialing <to> from <caller ID> for <agent>". Gives the call id. A record that cannot be stored is
// logged at WARN: the carrier is dialling by then, and the client state names agent and purpose.
boost::asio::awaitable<std::string> place_call(std::shared_ptr<EngineState> engine, BlockingPool& blocking, std::string to,
                                               std::string purpose, std::string agent,
                                               std::optional<std::string> from);

}  // namespace corvane
