// The readers of a model service's streamed reply, one item (an event's data or a JSON line) at a
// time: OpenAI-compatible chunks, Anthropic events and Ollama's native lines. The first byte picks
// the service and whether the reply ends in a read error; the rest holds the items, each ended by a
// 0x1E byte. The whole rest is also read as the body of a refused request.
//
// Properties: reading never throws; every text, error message, tool call id and name is UTF-8, and
// every tool call's input is a JSON object that can be written out; what a refusal says of the
// service's body is UTF-8 on one line.
#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/providers/anthropic.hpp"
#include "core/providers/ollama.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/service_failure.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void check_text(std::string_view text, std::string_view what, std::string_view input) {
    if (!utf8_valid(text)) broken(what, input);
}

void check(const ChatEvent& event, std::string_view input) {
    if (auto* t = std::get_if<TextEvent>(&event)) check_text(t->text, "a text that is not UTF-8", input);
    if (auto* e = std::get_if<ErrorEvent>(&event)) check_text(e->message, "an error that is not UTF-8", input);
    if (auto* c = std::get_if<ToolCallEvent>(&event)) {
        check_text(c->id, "a tool call id that is not UTF-8", input);
        check_text(c->name, "a tool call name that is not UTF-8", input);
        if (!c->input.is_object()) broken("a tool call input that is no object", input);
        (void)c->input.dump();  // throws on text that cannot be written out
    }
}

std::vector<FramedItem> items(std::string_view rest, bool fails) {
    std::vector<FramedItem> out;
    while (!rest.empty()) {
        const size_t end = rest.find('\x1e');
        out.push_back(FramedItem{std::string(rest.substr(0, end))});
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (fails) out.push_back(FramedItem{"stream error: connection reset", true});
    return out;
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    OpenAiStreamState openai;
    AnthropicStreamState anthropic;
    for (const FramedItem& item : items(rest, choice & 0x80)) {
        std::vector<ChatEvent> events;
        switch (choice % 3) {
            case 0: events = openai_stream_chunk(openai, item); break;
            case 1: events = anthropic_stream_event(anthropic, item); break;
            default:
                if (auto event = ollama_reply_line(item)) events.push_back(std::move(*event));
                break;
        }
        for (const auto& event : events) check(event, rest);
    }
    const std::string said = service_said(rest);
    check_text(said, "what a refusal says that is not UTF-8", rest);
    if (said.find('\n') != std::string::npos) broken("what a refusal says on more than one line", rest);
    ServiceFailures failures;
    failures.label = "svc";
    check_text(failures.refusal(400 + choice, rest), "a refusal that is not UTF-8", rest);
}
