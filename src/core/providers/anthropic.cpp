/*
 * Turns chat requests into Messages API calls and the streamed replies back into chat events. A
 * chat call builds its body with request_body, which converts the history, then posts it with the
 * common headers and reads the reply item by item through anthropic_stream_event. One
 * AnthropicStreamState per reply carries the input token count and the half-received tool calls
 * from item to item, so the items must be read in order. Listing models goes through test; models
 * remembers a good answer in the shared caches and falls back on it when a later request fails.
 */
#include "core/record/members.hpp"
#include "core/providers/anthropic.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/providers/detail.hpp"
#include "core/providers/sse.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;
using namespace providers_detail;

namespace {

std::string trim_blanks(std::string_view s) {
    return std::string(trim_whitespace(s));
}

// Whether the model takes a temperature: models from generation 4.7 on do not.
bool takes_temperature(const std::string& model) {
    auto n = model_version_numbers(model);
    // Only the first two numbers count. A name giving 4 and 5 takes a temperature; 4 and 7, or 5
    // and 0, do not.
    if (n.size() >= 2) return n[0] < 4 || (n[0] == 4 && n[1] < 7);
    if (n.size() == 1) return n[0] < 4;
    // A name without any short number is treated like a newer model, so the temperature is left
    // out.
    return false;
}

// Gives nothing for parts that an assistant turn does not carry here, such as pictures and tool
// results. Text made only of blanks is dropped too, which is stricter than user_block, where only
// an empty text is.
std::optional<json> assistant_block(const MessagePart& part) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
        if (trim_whitespace(t->text).empty()) return std::nullopt;
        return json{{"text", t->text}, {"type", "text"}};
    }
    // The id goes out unchanged, because the matching tool_result refers to it by tool_use_id.
    if (const auto* u = std::get_if<ToolUsePart>(&part))
        return json{{"id", u->id}, {"input", u->input}, {"name", u->name}, {"type", "tool_use"}};
    return std::nullopt;
}

// The service refuses empty text blocks: an empty text, and a tool call (which has no place in a
// user turn), give none.
std::optional<json> user_block(const MessagePart& part) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
        if (t->text.empty()) return std::nullopt;
        return json{{"text", t->text}, {"type", "text"}};
    }
    if (const auto* i = std::get_if<ImagePart>(&part))
        return json{{"source", {{"data", i->data}, {"media_type", i->media_type}, {"type", "base64"}}}, {"type", "image"}};
    if (const auto* d = std::get_if<DocumentPart>(&part))
        return json{{"source", {{"data", d->data}, {"media_type", d->media_type}, {"type", "base64"}}},
                    {"title", d->title},
                    {"type", "document"}};
    if (const auto* r = std::get_if<ToolResultPart>(&part))
        return json{{"content", r->content}, {"is_error", r->is_error}, {"tool_use_id", r->tool_use_id}, {"type", "tool_result"}};
    return std::nullopt;
}

// Neighbouring messages that end up with the same role become one entry: a user text followed by
// two tool results in user turns gives one user entry with three blocks. Every role other than
// system and assistant is written as "user".
json convert_messages(const std::vector<ModelMessage>& messages) {
    json out = json::array();
    for (const auto& m : messages) {
        // System messages in the history are skipped, not moved. The system text goes out
        // separately, from request.system in request_body.
        if (m.role == Role::system) continue;
        const char* role = m.role == Role::assistant ? "assistant" : "user";
        json blocks = json::array();
        for (const auto& part : m.parts) {
            if (m.role == Role::assistant) {
                if (auto b = assistant_block(part)) blocks.push_back(std::move(*b));
            } else if (auto b = user_block(part)) {
                blocks.push_back(std::move(*b));
            }
        }
        // A message whose parts all gave nothing disappears, so its neighbours meet: user, blank
        // assistant, user becomes a single user entry.
        if (blocks.empty()) continue;
        if (!out.empty()) {
            json& last = out.back();
            // The role is compared with the last entry written, not with the last message read, so
            // skipped messages do not prevent a merge.
            const std::string* last_role = json_text(last, "role");
            const json* content = json_member(last, "content");
            if (last_role && *last_role == role && content && content->is_array()) {
                for (auto& b : blocks) last["content"].push_back(std::move(b));
                continue;
            }
        }
        out.push_back(json{{"content", std::move(blocks)}, {"role", role}});
    }
    return out;
}

}  // namespace

// Collects runs of digits from left to right. A longer run is skipped whole rather than cut, so
// "claude-3-5-sonnet-20241022" gives 3 and 5 and the date adds nothing.
std::vector<unsigned> model_version_numbers(std::string_view model) {
    std::vector<unsigned> out;
    size_t i = 0;
    while (i < model.size()) {
        if (model[i] < '0' || model[i] > '9') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < model.size() && model[i] >= '0' && model[i] <= '9') ++i;
        std::string_view piece = model.substr(start, i - start);
        // With one or two digits stoul can neither fail nor overflow.
        if (piece.size() <= 2) out.push_back(static_cast<unsigned>(std::stoul(std::string(piece))));
    }
    return out;
}

// Needs the same state for all items of one reply. A tool call is opened by content_block_start,
// grows with content_block_delta and is given out whole at content_block_stop. An item that is not
// JSON, has no type or has a type not handled below gives no events and leaves the state as it
// was.
std::vector<ChatEvent> anthropic_stream_event(AnthropicStreamState& state, const FramedItem& item) {
    std::vector<ChatEvent> out;
    if (item.read_error) {
        out.emplace_back(ErrorEvent{item.text});
        return out;
    }
    json event = try_parse_json_strict(item.text);
    if (event.is_discarded()) return out;
    const std::string* type = json_text(event, "type");
    if (!type) return out;
    // A missing index counts as block 0, so a start, its deltas and its stop still meet in the
    // same entry when none of them carries one.
    auto index = [&] { return member_count(event, "index").value_or(0); };

    if (*type == "message_start") {
        const json* message = json_member(event, "message");
        const json* usage = message ? json_member(*message, "usage") : nullptr;
        // Kept until message_delta, because the input and output counts arrive in different events
        // and DoneEvent reports both.
        state.input_tokens = usage ? member_count(*usage, "input_tokens") : std::nullopt;
    } else if (*type == "content_block_start") {
        const json* block = json_member(event, "content_block");
        const std::string* block_type = block ? json_text(*block, "type") : nullptr;
        if (block_type && *block_type == "tool_use") {
            const std::string* id = json_text(*block, "id");
            const std::string* name = json_text(*block, "name");
            // Only tool blocks get an entry, which is why the delta and stop branches look the
            // index up instead of creating it. A second start with the same index replaces a call
            // still open there.
            state.pending_tools[index()] = PartialToolCall{id ? *id : "", name ? *name : "", ""};
        }
    } else if (*type == "content_block_delta") {
        const json* delta = json_member(event, "delta");
        if (!delta) return out;
        // Text is passed on at once, but tool arguments come as fragments of JSON that need not
        // parse alone: {"a": and 1} make sense only when joined, so they are gathered until the
        // block stops.
        if (const std::string* text = json_text(*delta, "text")) {
            out.emplace_back(TextEvent{*text});
        } else if (const std::string* piece = json_text(*delta, "partial_json")) {
            auto it = state.pending_tools.find(index());
            if (it != state.pending_tools.end()) it->second.arguments += *piece;
        }
    } else if (*type == "content_block_stop") {
        auto it = state.pending_tools.find(index());
        // The stop of a text block finds no entry here and gives no event.
        if (it == state.pending_tools.end()) return out;
        PartialToolCall call = std::move(it->second);
        state.pending_tools.erase(it);
        json input;
        // A tool called without arguments may send no fragments; its input is then an empty object
        // instead of a parse failure.
        if (trim_whitespace(call.arguments).empty()) {
            input = json::object();
        } else {
            input = try_parse_json_strict(call.arguments);
            // Arguments that do not parse still reach the caller, as raw text under "_raw", so the
            // call itself is not lost.
            if (input.is_discarded()) input = json{{"_raw", call.arguments}};
        }
        out.emplace_back(ToolCallEvent{std::move(call.id), std::move(call.name), std::move(input)});
    } else if (*type == "message_delta") {
        const json* usage = json_member(event, "usage");
        // A missing usage leaves the output count empty instead of reporting zero.
        out.emplace_back(DoneEvent{state.input_tokens, usage ? member_count(*usage, "output_tokens") : std::nullopt});
    } else if (*type == "error") {
        const json* error = json_member(event, "error");
        const std::string* message = error ? json_text(*error, "message") : nullptr;
        out.emplace_back(ErrorEvent{message ? *message : std::string("provider error")});
    }
    return out;
}

// failures_ is built from the member id_, since the parameter id has already been moved from. This
// relies on id_ being declared before failures_ in the class.
AnthropicProvider::AnthropicProvider(std::string id, const ProviderConfig& config, std::optional<std::string> key,
                                     std::shared_ptr<HttpClient> client, std::shared_ptr<ProviderCaches> caches)
    : id_(std::move(id)),
      base_url_(trim_trailing_slashes(config.base_url)),
      models_(config.models),
      key_(std::move(key)),
      client_(std::move(client)),
      caches_(std::move(caches)),
      locality_(config.locality),
      failures_(service_failures(id_, config)) {
    // A workspace id of blanks only counts as none, so add_headers leaves that header out.
    if (config.workspace_id) {
        std::string ws = trim_blanks(*config.workspace_id);
        if (!ws.empty()) workspace_id_ = std::move(ws);
    }
}

void AnthropicProvider::add_headers(HttpRequest& req) const {
    // The empty fallback is not reached from test or chat, as both throw before this call when
    // there is no key.
    req.headers.push_back({"x-api-key", key_.value_or(""), true});
    req.headers.push_back({"anthropic-version", "2023-06-01"});
    if (workspace_id_) req.headers.push_back({"anthropic-workspace-id", *workspace_id_});
}

std::vector<ProviderModel> AnthropicProvider::configured_models() const {
    std::vector<ProviderModel> out;
    for (const auto& name : models_) out.push_back(make_provider_model(id_, name, locality_));
    return out;
}

asio::awaitable<std::vector<ProviderModel>> AnthropicProvider::test() const {
    if (!key_) throw Error("no key");
    HttpRequest req;
    req.url = base_url_ + "/v1/models?limit=100";
    add_headers(req);
    HttpResponse resp = co_await client_->send(std::move(req));
    if (resp.status < 200 || resp.status > 299) {
        std::string text = utf8_lossy(co_await read_all_or_empty(*resp.body));
        throw Error(fmt::format("{} {}", resp.status, utf8_prefix(text, 400)), resp.status);
    }
    std::string body = co_await read_all(*resp.body);
    // The pointers taken below point into answer, so it has to live until the loop is done.
    const json answer = parse_answer(body);
    std::vector<ProviderModel> out;
    const json* data = json_member(answer, "data");
    // An answer without a "data" array gives an empty list, not an error; models then treats it
    // like a failed request.
    if (data && data->is_array()) {
        for (const auto& el : *data) {
            const std::string* name = json_text(el, "id");
            if (!name) continue;
            ProviderModel m = make_provider_model(id_, *name, locality_);
            if (const std::string* label = json_text(el, "display_name")) m.label = *label;
            out.push_back(std::move(m));
        }
    }
    co_return out;
}

asio::awaitable<std::vector<ProviderModel>> AnthropicProvider::models() const {
    // Without a key the configured names are the answer, even if a list was remembered earlier.
    if (!key_) co_return configured_models();
    std::vector<ProviderModel> fetched;
    try {
        fetched = co_await test();
    } catch (const Error&) {
        fetched.clear();  // fall back below
    }
    // An empty answer is not remembered, so it cannot replace the last good list.
    if (!fetched.empty()) {
        caches_->model_lists.remember(id_, fetched);
        co_return fetched;
    }
    if (auto last = caches_->model_lists.last(id_)) co_return std::move(*last);
    co_return configured_models();
}

json AnthropicProvider::request_body(const ChatRequest& request) const {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    body["messages"] = convert_messages(request.messages);
    // Fixed to true because chat reads a successful reply only as an event stream.
    body["stream"] = true;
    if (request.system) body["system"] = *request.system;
    // A temperature meant for a model that does not take one is dropped without an error, so the
    // same request can be used with any model.
    if (request.temperature && takes_temperature(request.model)) body["temperature"] = temperature_value(*request.temperature);
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& t : request.tools)
            tools.push_back(json{{"description", t.description}, {"input_schema", t.parameters.json()}, {"name", t.name}});
        body["tools"] = std::move(tools);
    }
    return body;
}

asio::awaitable<ChatStreamPtr> AnthropicProvider::chat(ChatRequest request) const {
    if (!key_) throw Error(fmt::format("no API key for provider '{}' in secrets.toml", id_));
    HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + "/v1/messages";
    add_headers(req);
    req.headers.push_back({"content-type", "application/json"});
    req.body = dump_compact(request_body(request));
    HttpResponse resp = co_await send_chat_request(*client_, std::move(req), failures_);
    // A refusal throws here, before the caller has a stream. Trouble after this point arrives as
    // an ErrorEvent inside the stream.
    if (resp.status < 200 || resp.status > 299) {
        std::string text = utf8_lossy(co_await read_all_or_empty(*resp.body));
        log_service_failure(id_, resp.status, text, key_);
        throw Error(failures_.refusal(resp.status, text));
    }
    // The callback owns the state, so it lasts as long as the stream does and two replies never
    // mix their pending tool calls.
    co_return event_stream(sse_events(std::move(resp.body)),
                           [state = AnthropicStreamState{}](const FramedItem& item) mutable {
                               return anthropic_stream_event(state, item);
                           });
}

std::shared_ptr<AnthropicProvider> new_anthropic_provider(const std::string& id, const ProviderConfig& config,
                                                          std::optional<std::string> key,
                                                          std::shared_ptr<HttpClient> client,
                                                          std::shared_ptr<ProviderCaches> caches) {
    return std::make_shared<AnthropicProvider>(id, config, std::move(key), std::move(client), std::move(caches));
}

}  // namespace corvane
