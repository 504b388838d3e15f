// The OpenAI-style endpoint's chat request: the caller's bytes read as one object, then rewritten
// for the model runner with one of a few variant settings (the first byte picks them).
//
// Properties: the reader gives an object or refuses with a 400 Error, nothing else; the rewrite never
// throws, keeps every member it does not name, sets `model` to the file, adds at most one message
// (a system message in front) and never removes one, and what it gives is written and read back
// unchanged.
#include <limits>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/providers/local.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/records/serve_records.hpp"

namespace corvane::fuzz {
namespace {

ResolvedLocalModel model_for(uint8_t choice) {
    ResolvedLocalModel m;
    m.file = "m.gguf";
    if (choice & 1) m.system = "Be brief.";
    if (choice & 2) m.drop_builtin_prompt = true;
    if (choice & 4) m.temperature = 0.7f;
    if (choice & 8) m.temperature = std::numeric_limits<float>::quiet_NaN();
    return m;
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view body) {
    nlohmann::json request;
    try {
        request = read_served_request(body);
    } catch (const Error& refusal) {
        if (refusal.status() != 400 || std::string_view(refusal.what()).empty())
            broken("a refusal that is not a 400 with a text", refusal.what());
        return;
    }
    if (!request.is_object()) broken("the reader gave no object");
    const nlohmann::json before = request;
    try {
        adapt_served_request(request, model_for(choice));
    } catch (const std::exception& e) {
        broken("the rewrite threw", e.what());
    }
    if (request.at("model") != "m.gguf") broken("the model is not the file", request.dump());
    for (const auto& [name, value] : before.items())
        if (name != "model" && name != "messages" && name != "temperature" && request.at(name) != value)
            broken("a member the rewrite does not name changed", name);
    const auto old_messages = before.find("messages");
    if (old_messages != before.end() && old_messages->is_array()) {
        const auto& now = request.at("messages");
        if (now.size() < old_messages->size() || now.size() > old_messages->size() + 1)
            broken("messages were removed or more than one added", request.dump());
    }
    std::string text;
    try {
        text = request.dump();
    } catch (const nlohmann::json::type_error&) {
        return;  // invalid UTF-8: the forwarding replaces it
    }
    if (read_served_request(text) != request) broken("the forwarded body does not read back", text);
}
