/*
 * Builds the JSON text of streamed answers, errors and model lists in three wire formats. The
 * OpenAI and Anthropic stream builders return bare JSON for FakeReply::sse to frame, while the
 * Ollama ones return whole lines for FakeReply::pieces. No state is kept, so the caller decides
 * the order of pieces, except in openai_answer, which puts together a complete stream.
 */
#include "support/fake_model_services.hpp"

#include <nlohmann/json.hpp>

namespace corvane::test {

using nlohmann::json;

std::string openai_text(const std::string& text) {
    // The extra braces make "choices" an array of one object: "Hi" gives
    // {"choices":[{"delta":{"content":"Hi"},"index":0}]}.
    return json{{"choices", {{{"delta", {{"content", text}}}, {"index", 0}}}}}.dump();
}

// The index argument says which call a fragment belongs to; the outer "index" is the choice, fixed
// at 0. To split a call, send id and name once, then further argument text under the same index.
std::string openai_tool_fragment(int index, const std::string& id, const std::string& name, const std::string& arguments) {
    json function{{"arguments", arguments}};
    if (!name.empty()) function["name"] = name;
    json fragment{{"index", index}, {"function", function}};
    // The comma keeps both assignments under the if, so "type" is sent only together with an id.
    if (!id.empty()) fragment["id"] = id, fragment["type"] = "function";
    return json{{"choices", {{{"delta", {{"tool_calls", {fragment}}}}, {"index", 0}}}}}.dump();
}

std::string openai_finish(const std::string& reason) {
    // json::object() writes the delta as {}; a default json value would be written as null.
    return json{{"choices", {{{"delta", json::object()}, {"finish_reason", reason}, {"index", 0}}}}}.dump();
}

std::string openai_usage(uint64_t prompt_tokens, uint64_t completion_tokens) {
    return json{{"choices", json::array()},
                {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}}
        .dump();
}

std::string openai_error(const std::string& message) {
    return json{{"error", {{"message", message}}}}.dump();
}

// One text and one call give four events: the text, the fragment with index 0, the finish
// "tool_calls" and "[DONE]". No usage chunk is included.
FakeReply openai_answer(const std::vector<std::string>& texts, const std::vector<FakeCall>& calls) {
    std::vector<std::string> events;
    for (const auto& text : texts) events.push_back(openai_text(text));
    for (size_t i = 0; i < calls.size(); ++i)
        events.push_back(openai_tool_fragment(static_cast<int>(i), calls[i].id, calls[i].name, calls[i].arguments));
    events.push_back(openai_finish(calls.empty() ? "stop" : "tool_calls"));
    events.push_back("[DONE]");
    return FakeReply::sse(events);
}

std::string openai_model_list(const std::vector<std::string>& ids) {
    // Starting from an array makes an empty list come out as [] and not null.
    json data = json::array();
    for (const auto& id : ids) data.push_back(json{{"id", id}, {"object", "model"}});
    return json{{"data", data}, {"object", "list"}}.dump();
}

// Without a count "usage" is still sent, as {}; anthropic_message_delta leaves it out altogether.
std::string anthropic_message_start(std::optional<uint64_t> input_tokens) {
    json usage = json::object();
    if (input_tokens) usage["input_tokens"] = *input_tokens;
    return json{{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"usage", usage}}}}.dump();
}

std::string anthropic_text(int index, const std::string& text) {
    return json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}}.dump();
}

// The input starts empty; its text follows through anthropic_tool_json under the same index.
std::string anthropic_tool_start(int index, const std::string& id, const std::string& name) {
    return json{{"type", "content_block_start"},
                {"index", index},
                {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}
        .dump();
}

// The fragment travels as an escaped string, so it need not be valid JSON alone: {"a": and then 1}
// join to {"a":1}.
std::string anthropic_tool_json(int index, const std::string& partial_json) {
    return json{{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", partial_json}}}}
        .dump();
}

std::string anthropic_block_stop(int index) {
    return json{{"type", "content_block_stop"}, {"index", index}}.dump();
}

std::string anthropic_message_delta(std::optional<uint64_t> output_tokens) {
    json event{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}};
    if (output_tokens) event["usage"] = json{{"output_tokens", *output_tokens}};
    return event.dump();
}

std::string anthropic_error(const std::string& message) {
    return json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", message}}}}.dump();
}

std::string anthropic_model_list(const std::vector<std::pair<std::string, std::string>>& id_and_display_name) {
    json data = json::array();
    for (const auto& [id, name] : id_and_display_name) data.push_back(json{{"id", id}, {"display_name", name}, {"type", "model"}});
    return json{{"data", data}, {"has_more", false}}.dump();
}

std::string ollama_text(const std::string& content) {
    return json{{"message", {{"role", "assistant"}, {"content", content}}}, {"done", false}}.dump() + "\n";
}

std::string ollama_done(std::optional<uint64_t> prompt_eval_count, std::optional<uint64_t> eval_count) {
    json line{{"done", true}, {"message", {{"role", "assistant"}, {"content", ""}}}};
    // Tests whether a count was given, not its value, so a count of 0 is still sent.
    if (prompt_eval_count) line["prompt_eval_count"] = *prompt_eval_count;
    if (eval_count) line["eval_count"] = *eval_count;
    return line.dump() + "\n";
}

std::string ollama_error_line(const std::string& error) {
    return json{{"error", error}}.dump() + "\n";
}

}  // namespace corvane::test
