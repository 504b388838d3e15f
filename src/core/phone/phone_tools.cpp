/*
 * Builds the tool definitions the model is shown and carries out the calls it makes with them. A
 * call is dispatched by name in run_phone_tool, which reads the phone settings, checks the line
 * for outbound use, takes the members it needs out of the model's JSON and hands over to the
 * carrier or line code. Input is checked before anything is sent or dialled, and a bad one ends in
 * an Error whose text goes back to the model.
 */
#include "core/phone/phone_tools.hpp"

#include <algorithm>

#include "core/common/error.hpp"
#include "core/record/members.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/phone/carrier.hpp"
#include "core/phone/phone_line.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

json object_schema(json properties, json required) {
    return json{{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

// A required text member: a string with something left after trimming, trimmed.
std::optional<std::string> required_text(const json& input, std::string_view key) {
    // A missing member, one that is not text and one of blanks alone all give nullopt, so callers
    // have one case to refuse: "  hi " gives "hi", "   " gives nothing.
    const std::string* text = json_text(input, key);
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The optional "from" member, as written; an empty one counts as absent.
std::optional<std::string> sender(const json& input) {
    auto from = json_str_field(input, "from");
    if (from && from->empty()) return std::nullopt;
    return from;
}

}  // namespace

namespace {

// The names here must stay equal to those run_phone_tool compares against, and the required lists
// in step with its own checks, since it tests the input again whatever the schema says.
std::vector<ToolDef> make_phone_tool_definitions() {
    const json text{{"type", "string"}};
    return {
        ToolDef{"builtin__phone__call",
                "Place a phone call from one of the team's numbers. You will be put on the line in a new chat and "
                "speak through text; give a clear purpose.",
                object_schema(json{{"from", {{"description", "optional: which of our numbers to show"}, {"type", "string"}}},
                                   {"purpose", text},
                                   {"to", {{"description", "E.164 number, e.g. +19075551234"}, {"type", "string"}}}},
                              json::array({"to", "purpose"}))},
        ToolDef{"builtin__phone__sms", "Send a text message from one of the team's numbers.",
                object_schema(json{{"from", text}, {"text", text}, {"to", text}}, json::array({"to", "text"}))},
        ToolDef{"builtin__phone__hangup",
                "End the current call. Say your goodbye first; include [hang up] in your spoken reply instead if you "
                "are on the line.",
                object_schema(json{{"call_id", text}}, json::array({"call_id"}))},
    };
}

}  // namespace

// Made once: every turn lists them.
std::vector<ToolDef> phone_tool_definitions() {
    // The static is built on the first call, safely even when threads race for it; callers get a
    // copy they may change.
    static const std::vector<ToolDef> kDefs = make_phone_tool_definitions();
    return kDefs;
}

bool phone_line_ready(const PhoneConfig& phone) {
    // A default agent is needed even when the rules name agents of their own.
    return phone.enabled && phone.api_secret && !phone.numbers.empty() && phone.agent;
}

// As a coroutine it keeps its by-value parameters across each co_await, but `blocking` is a
// reference, so the pool must outlive the whole run.
asio::awaitable<std::string> run_phone_tool(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                            std::string agent_slug, std::string name, json input) {
    // Read before any branch moves `engine` away.
    const PhoneConfig phone = co_await phone_settings(*engine);
    // A call or a text passes the same checks as the routes' (the line on, the agent allowed, the
    // number one of the line's); ending a call never needs them.
    if (name != "builtin__phone__hangup") check_outbound_line(phone, agent_slug, sender(input));

    if (name == "builtin__phone__sms") {
        auto to = required_text(input, "to");
        auto text = required_text(input, "text");
        if (!to || !text) throw Error("to and text are required");
        std::string id = co_await send_sms(std::move(engine), blocking, *to, *text, sender(input));
        co_return "Sent (" + id + ").";
    }
    if (name == "builtin__phone__call") {
        auto to = required_text(input, "to");
        auto purpose = required_text(input, "purpose");
        if (!to || !purpose) throw Error("to and purpose are required");
        std::string call_id = co_await place_call(std::move(engine), blocking, *to, *purpose, agent_slug, sender(input));
        co_return "Dialing " + *to + ". Call id " + call_id +
            ". A chat named [call to] will open when they answer; you are not on this line in this chat.";
    }
    if (name == "builtin__phone__hangup") {
        auto call_id = required_text(input, "call_id");
        if (!call_id) throw Error("call_id is required");
        std::string action = "hangup";
        // An explicit empty object, because a default-made json would be null.
        json body = json::object();
        co_await telnyx_call_action(std::move(engine), blocking, *call_id, std::move(action), std::move(body));
        co_return "Hung up.";
    }
    // An unknown name gets here only after passing the outbound check above, so that check's error
    // comes first.
    throw Error("unknown phone tool");
}

}  // namespace corvane
