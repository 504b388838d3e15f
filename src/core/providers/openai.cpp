/*
 * Sends chats to a server that speaks the OpenAI chat protocol and turns the streamed answer into
 * chat events. A body is made whole as a JSON value when the request has pictures or documents,
 * else as text joined from pieces kept from earlier requests; both ways must write a request
 * alike. The answer's chunks pass through one state per stream, which gathers tool calls from
 * fragments and holds the token counts until the end. A recognised picture refusal leads to one
 * more send without pictures and is remembered for the model, which changes later answers on image
 * support.
 */
#include "core/record/members.hpp"
#include "core/providers/openai.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/providers/detail.hpp"
#include "core/providers/model_ref.hpp"
#include "core/documents/pdf.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;
using namespace providers_detail;

namespace {

// Parts of model names, searched before kPictures, so an entry here wins: "o3-mini" also contains
// "o3" from the other list. Entries must be in lower case, as the name is lowered before the
// search. The array size must equal the number of entries in both lists: a larger size leaves an
// empty entry, which is found in every name.
constexpr std::array<std::string_view, 18> kNoPictures = {
    "gpt-oss", "gpt-3.5", "o1-mini", "o3-mini", "deepseek", "mixtral", "kimi",      "qwq",       "whisper",
    "compound", "allam", "embed",   "tts",     "moderation", "sonar", "llama-3.1", "llama-3.3", "llama3",
};

constexpr std::array<std::string_view, 25> kPictures = {
    "gpt-4o", "gpt-4.1",       "gpt-4-turbo", "gpt-5",   "chatgpt-4o", "o3",         "o4",
    "claude", "gemini",        "gemma-3",     "gemma-4", "grok-4",     "grok-2-vision", "vision",
    "-vl",    "vl-",           "pixtral",     "llava",   "llama-4",    "maverick",   "scout",
    "mistral-medium", "mistral-small-3", "qwen3.5", "qwen3.6",
};

// ---- the streamed answer --------------------------------------------------------------------------

ToolCallEvent make_tool_call(PartialToolCall&& call, std::string id) {
    // The arguments arrive as JSON text. Text that does not parse, such as the empty text of a
    // call without arguments, becomes an empty object, so the event never carries a discarded
    // value.
    json input = try_parse_json_strict(call.arguments);
    if (input.is_discarded()) input = json::object();
    return ToolCallEvent{std::move(id), std::move(call.name), std::move(input)};
}

// Empties the state as it emits, so calls handed out at a finish reason do not come out again at
// "[DONE]".
void take_pending(OpenAiStreamState& state, std::vector<ChatEvent>& out, bool name_missing_ids) {
    auto pending = std::move(state.pending_calls);
    state.pending_calls.clear();
    for (auto& [index, call] : pending) {
        std::string id = call.id;
        // A tool result names its call by id when it is sent back, so a call that came without one
        // gets a fresh id here.
        if (name_missing_ids && id.empty()) id = "call_" + new_uuid_v4_hex();
        out.emplace_back(make_tool_call(std::move(call), std::move(id)));
    }
}

// ---- the request body ------------------------------------------------------------------------------

json image_element(const ImagePart& image) {
    // image.data goes into the URL unchanged, so it must already be base64 text: type "image/png"
    // and data "AAAA" give "data:image/png;base64,AAAA".
    return json{{"image_url", {{"url", fmt::format("data:{};base64,{}", image.media_type, image.data)}}},
                {"type", "image_url"}};
}

json text_element(std::string text) {
    return json{{"text", std::move(text)}, {"type", "text"}};
}

// One counter runs through the whole conversation and pairs texts with document parts by position
// alone, so the texts must be in the order in which the parts occur. Past the end it returns a
// static empty string, since the result is a reference and needs something that outlives the call.
const std::string& next_document(const std::vector<std::string>& documents, size_t& next) {
    static const std::string none;
    return next < documents.size() ? documents[next++] : none;
}

// `documents` gives the texts of the attached PDFs in order; `next` is the first not yet used.
void add_message(json& messages, const ModelMessage& m, const std::vector<std::string>& documents, size_t& next) {
    switch (m.role) {
        case Role::system:
            messages.push_back(json{{"content", join_text_parts(m)}, {"role", "system"}});
            return;
        case Role::user: {
            bool has_image = std::any_of(m.parts.begin(), m.parts.end(),
                                         [](const MessagePart& p) { return std::holds_alternative<ImagePart>(p); });
            // With a picture the content must be an array of elements, which keeps texts, pictures
            // and documents in their original order. Without one it is a single string: the joined
            // text first, then each document after a blank line, so "Sum up" with documents "A"
            // and "B" gives "Sum up\n\nA\n\nB".
            if (has_image) {
                json content = json::array();
                for (const auto& part : m.parts) {
                    if (const auto* t = std::get_if<TextPart>(&part)) content.push_back(text_element(t->text));
                    else if (const auto* i = std::get_if<ImagePart>(&part)) content.push_back(image_element(*i));
                    else if (std::holds_alternative<DocumentPart>(part))
                        content.push_back(text_element(next_document(documents, next)));
                }
                messages.push_back(json{{"content", std::move(content)}, {"role", "user"}});
                return;
            }
            std::string text = join_text_parts(m);
            std::vector<std::string> docs;
            for (const auto& part : m.parts)
                if (std::holds_alternative<DocumentPart>(part)) docs.push_back(next_document(documents, next));
            if (!docs.empty()) text += "\n\n" + fmt::format("{}", fmt::join(docs, "\n\n"));
            messages.push_back(json{{"content", std::move(text)}, {"role", "user"}});
            return;
        }
        case Role::assistant: {
            std::string text = join_text_parts(m);
            json msg{{"role", "assistant"}};
            // A message that only calls tools has no text, and its content is then written as null
            // instead of an empty string.
            msg["content"] = text.empty() ? json(nullptr) : json(std::move(text));
            json calls = json::array();
            for (const auto& part : m.parts) {
                if (const auto* u = std::get_if<ToolUsePart>(&part)) {
                    // The protocol wants the arguments as a string that holds JSON, not as a
                    // nested object: an input {"a":1} is sent as "{\"a\":1}". make_tool_call
                    // undoes the same step for answers.
                    calls.push_back(json{{"function", {{"arguments", dump_compact(u->input)}, {"name", u->name}}},
                                         {"id", u->id},
                                         {"type", "function"}});
                }
            }
            if (!calls.empty()) msg["tool_calls"] = std::move(calls);
            messages.push_back(std::move(msg));
            return;
        }
        case Role::tool: {
            // Pictures are held back until all results of this message are written, because the
            // protocol expects the tool messages to follow the call together. Two results and one
            // picture thus add three elements: two tool messages, then a user message that holds
            // the picture.
            json pictures = json::array();
            for (const auto& part : m.parts) {
                if (const auto* r = std::get_if<ToolResultPart>(&part))
                    messages.push_back(json{{"content", r->content}, {"role", "tool"}, {"tool_call_id", r->tool_use_id}});
                else if (const auto* i = std::get_if<ImagePart>(&part))
                    pictures.push_back(image_element(*i));
            }
            if (!pictures.empty()) {
                json content = json::array({text_element("The picture from the tool call above.")});
                for (auto& p : pictures) content.push_back(std::move(p));
                messages.push_back(json{{"content", std::move(content)}, {"role", "user"}});
            }
            return;
        }
    }
}

// Looks at the finished body rather than the request, so it tells whether there is anything for
// strip_pictures to take out before a second send.
bool body_has_picture(const json& body) {
    const json* messages = json_member(body, "messages");
    if (!messages || !messages->is_array()) return false;
    for (const auto& m : *messages) {
        const json* content = json_member(m, "content");
        if (!content || !content->is_array()) continue;
        for (const auto& el : *content) {
            const std::string* type = json_text(el, "type");
            if (type && *type == "image_url") return true;
        }
    }
    return false;
}

void strip_pictures(json& body) {
    // The member is looked up with contains first, because operator[] on a value that is not const
    // would add a null "messages" to the body.
    json* messages = body.contains("messages") ? &body["messages"] : nullptr;
    if (!messages || !messages->is_array()) return;
    for (auto& m : *messages) {
        if (!m.is_object()) continue;
        auto it = m.find("content");
        if (it == m.end() || !it->is_array()) continue;
        std::string text;
        // A flag rather than a test for empty text, so that an empty first element still gets its
        // line break before the next one. Each array ends up as one string, which also suits
        // servers that accept nothing but string content.
        bool first = true;
        for (const auto& el : *it) {
            if (!first) text += '\n';
            first = false;
            text += picture_placeholder_text(el);
        }
        *it = std::move(text);
    }
}

// The text must already be in lower case. "must be a string" is there for servers that reject
// array content without mentioning pictures at all.
bool mentions_picture_refusal(const std::string& lower) {
    for (std::string_view word : {"must be a string", "image", "vision", "multimodal"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

json tools_value(const std::vector<ToolDef>& tools) {
    json out = json::array();
    for (const auto& t : tools)
        out.push_back(json{{"function", {{"description", t.description}, {"name", t.name}, {"parameters", t.parameters.json()}}},
                           {"type", "function"}});
    return out;
}

// System and assistant messages are passed over because add_message writes no pictures from them.
bool has_picture(const ChatRequest& request) {
    for (const auto& m : request.messages) {
        if (m.role != Role::user && m.role != Role::tool) continue;
        for (const auto& part : m.parts)
            if (std::holds_alternative<ImagePart>(part)) return true;
    }
    return false;
}

// ---- the kept pieces of request bodies ----------------------------------------------------------

constexpr size_t kKeptBodies = 8;
// 4 << 20 is 4,194,304 bytes. The limit holds for the message texts of one body, not for all kept
// bodies together: eight of them may reach 32 MiB, and the messages they were made from are kept
// besides.
constexpr size_t kKeptBodyBytes = size_t{4} << 20;

// Equal and written alike: of the same types throughout (JSON's == takes 1 and 1.0 as equal, which
// are written differently), numbers with the same bits.
bool same_json(const json& a, const json& b) {
    // Integers stored as signed and unsigned count as different here even when they would be
    // written alike. Such a false "no" costs only a rewrite, while a false "yes" would send the
    // text of another value.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            // The library keeps object members sorted by key, so two objects of equal size can be
            // walked side by side; the first pair of keys that differs settles it.
            auto i = a.begin();
            auto j = b.begin();
            for (; i != a.end(); ++i, ++j)
                if (i.key() != j.key() || !same_json(i.value(), j.value())) return false;
            return true;
        }
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (size_t k = 0; k < a.size(); ++k)
                if (!same_json(a[k], b[k])) return false;
            return true;
        }
        case json::value_t::number_float: {
            // Comparing bits tells 0.0 from -0.0, which == takes as equal though they are written
            // differently, and lets a NaN match itself.
            const double x = a.get<double>();
            const double y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            return a == b;
    }
}

// The index check comes first, as std::get would throw if b held another kind of part. Tool uses
// are compared member by member so that their input goes through same_json; the plain == of the
// part would accept 1 for 1.0.
bool same_part(const MessagePart& a, const MessagePart& b) {
    if (a.index() != b.index()) return false;
    if (const auto* u = std::get_if<ToolUsePart>(&a)) {
        const auto& v = std::get<ToolUsePart>(b);
        return u->id == v.id && u->name == v.name && same_json(u->input, v.input);
    }
    return a == b;
}

bool same_message(const ModelMessage& a, const ModelMessage& b) {
    if (a.role != b.role || a.parts.size() != b.parts.size()) return false;
    for (size_t k = 0; k < a.parts.size(); ++k)
        if (!same_part(a.parts[k], b.parts[k])) return false;
    return true;
}

// Order counts: the same tools in another order are written differently and so do not match. The
// shares test comes first and spares the walk through the whole parameter schema when it holds.
bool same_tools(const std::vector<ToolDef>& a, const std::vector<ToolDef>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].name != b[k].name || a[k].description != b[k].description ||
            !(a[k].parameters.shares(b[k].parameters) || same_json(a[k].parameters, b[k].parameters)))
            return false;
    return true;
}

// How many first messages of `a` and `b` are the same.
size_t same_start(const std::vector<ModelMessage>& a, const std::vector<ModelMessage>& b) {
    // Stops at the first difference, since a later message that happens to match again is of no
    // use to a caller that reuses a start. [a, b, c] and [a, x, c] give 1.
    const size_t most = std::min(a.size(), b.size());
    size_t n = 0;
    while (n < most && same_message(a[n], b[n])) ++n;
    return n;
}

// The state lives inside the lambda, so each answer has its own; this is why the lambda is
// mutable. The body is moved out of resp, which the callers must not read afterwards.
ChatStreamPtr answer_stream(HttpResponse& resp) {
    return event_stream(sse_events(std::move(resp.body)),
                        [state = OpenAiStreamState{}](const FramedItem& item) mutable {
                            return openai_stream_chunk(state, item);
                        });
}

}  // namespace

std::vector<ChatEvent> openai_stream_chunk(OpenAiStreamState& state, const FramedItem& item) {
    std::vector<ChatEvent> out;
    if (item.read_error) {
        out.emplace_back(ErrorEvent{item.text});
        return out;
    }
    // The done event waits for this mark instead of the finish reason, because the usage chunk
    // asked for in the body comes between the two. The finished flag keeps a repeated mark from
    // giving a second done event.
    if (trim_whitespace(item.text) == "[DONE]") {
        if (state.finished) return out;
        state.finished = true;
        // Hands out calls that no finish reason has released, with their ids left as they came.
        take_pending(state, out, false);
        out.emplace_back(DoneEvent{state.input_tokens, state.output_tokens});
        return out;
    }
    json chunk = try_parse_json_strict(item.text);
    if (chunk.is_discarded() || !chunk.is_object()) return out;

    if (const json* error = json_member(chunk, "error")) {
        const std::string* message = json_text(*error, "message");
        out.emplace_back(ErrorEvent{message ? *message : std::string("provider error")});
    }
    // Servers may send a null usage with the chunks before the last; it leaves the counts as they
    // are. A later usage that is not null replaces both counts.
    if (const json* usage = json_member(chunk, "usage"); usage && !usage->is_null()) {
        state.input_tokens = member_count(*usage, "prompt_tokens");
        state.output_tokens = member_count(*usage, "completion_tokens");
    }
    const json* choices = json_member(chunk, "choices");
    // The usage chunk comes with an empty choices array, so the size must be checked before the
    // first element is read. Only the first choice is used, and the body never asks for more than
    // one.
    if (choices && choices->is_array() && !choices->empty()) {
        const json& choice = (*choices)[0];
        const json* delta = json_member(choice, "delta");
        if (delta) {
            if (const std::string* content = json_text(*delta, "content"); content && !content->empty())
                out.emplace_back(TextEvent{*content});
            const json* calls = json_member(*delta, "tool_calls");
            if (calls && calls->is_array()) {
                for (const auto& fragment : *calls) {
                    // Fragments with the same index belong to one call, and the first of them
                    // creates its entry. The id is replaced while the name and the arguments are
                    // appended: {"a" followed by :1} under index 0 gives {"a":1}.
                    uint64_t index = member_count(fragment, "index").value_or(0);
                    PartialToolCall& call = state.pending_calls[index];
                    if (const std::string* id = json_text(fragment, "id")) call.id = *id;
                    if (const json* function = json_member(fragment, "function")) {
                        if (const std::string* name = json_text(*function, "name")) call.name += *name;
                        if (const std::string* args = json_text(*function, "arguments")) call.arguments += *args;
                    }
                }
            }
        }
        // Read after the delta, so that a chunk carrying both the last fragment and the finish
        // reason adds the fragment before the calls are handed out. Under other reasons the calls
        // stay pending until "[DONE]".
        if (const std::string* reason = json_text(choice, "finish_reason")) {
            if (*reason == "stop" || *reason == "length" || *reason == "tool_calls") take_pending(state, out, true);
        }
    }
    return out;
}

// "Llama-3.2-11B-Vision" matches nothing in the first list and "vision" in the second, so the
// answer is yes. A name found in neither list gives unknown, which sees_images treats as yes.
Ability sees_images_by_name(const std::string& model) {
    std::string lower = utf8_lower(model);
    for (auto word : kNoPictures)
        if (lower.find(word) != std::string::npos) return Ability::no;
    for (auto word : kPictures)
        if (lower.find(word) != std::string::npos) return Ability::yes;
    return Ability::unknown;
}

// OpenAiBodyPieces::body_text writes the same members by hand, so a member added, renamed or
// dropped here must be changed there too, at its place in byte order.
json openai_chat_body(const ChatRequest& request, const std::vector<std::string>& documents) {
    json messages = json::array();
    // One place more than there are messages, for the system text. Tool messages may add several
    // elements each, in which case the array simply grows.
    messages.get_ref<json::array_t&>().reserve(request.messages.size() + 1);
    if (request.system) messages.push_back(json{{"content", *request.system}, {"role", "system"}});
    // Shared by all messages, so that each document part takes the next text; starting anew for
    // each message would repeat the first document.
    size_t next = 0;
    for (const auto& m : request.messages) add_message(messages, m, documents, next);

    json body = json::object();
    body["max_tokens"] = request.max_tokens;
    body["messages"] = std::move(messages);
    body["model"] = request.model;
    body["stream"] = true;
    // Asks the server for the token counts in the stream, which openai_stream_chunk passes on in
    // the done event.
    body["stream_options"] = json{{"include_usage", true}};
    if (request.temperature) body["temperature"] = temperature_value(*request.temperature);
    if (!request.tools.empty()) body["tools"] = tools_value(request.tools);
    return body;
}

namespace {

// The elements that `m` adds to a body's "messages" (none, one or more), written and joined by ",".
std::string message_text(const ModelMessage& m) {
    // An empty list is enough, as chat takes this way only for requests without documents.
    static const std::vector<std::string> kNoDocuments;
    json elements = json::array();
    size_t next = 0;
    add_message(elements, m, kNoDocuments, next);
    std::string out;
    for (const auto& element : elements) {
        if (!out.empty()) out += ',';
        out += dump_compact(element);
    }
    return out;
}

}  // namespace

// Takes the messages out of the request, which is left with none, so whatever the caller needs
// from them must be read before. The lock is held for the search and for putting the result back,
// not while texts are written; a request running at the same time does not see the entry in use
// and writes more of its own text instead.
std::string OpenAiBodyPieces::body_text(ChatRequest& request) {
    // The kept request that shares the longest start with this one is taken out while the rest is
    // written, and comes back as this request's.
    Kept kept;
    size_t same = 0;
    std::optional<std::string> tools_text;
    {
        std::lock_guard lock(mutex_);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            const size_t n = same_start(it->messages, request.messages);
            // A strict comparison from 0 means that an entry with no common start is never taken,
            // and that the more recent of two equal ones wins, as new entries go to the front.
            // With 5 kept messages that all open a request of 6, same becomes 5 and just the sixth
            // is written.
            if (n > same) {
                same = n;
                best = it;
            }
            // A recent request that this one goes on from (the chat's last send, most often) is taken
            // without comparing the older ones: what it leaves is written anew, byte for byte alike.
            if (n > 0 && n == it->messages.size()) break;
        }
        if (best != kept_.end()) {
            kept = std::move(*best);
            kept_.erase(best);
        }
        if (!request.tools.empty() && same_tools(request.tools, tools_)) tools_text = tools_text_;
    }
    // texts[i] belongs to messages[i], so cutting to the common start drops the texts that no
    // longer apply. If the third of 6 messages was edited, same is 2 and four texts are written
    // anew. With no entry taken, same is 0 and the list is already empty.
    kept.texts.resize(same);
    kept.texts.reserve(request.messages.size());
    for (size_t i = same; i < request.messages.size(); ++i) kept.texts.push_back(message_text(request.messages[i]));
    const bool new_tools = !request.tools.empty() && !tools_text;
    if (new_tools) tools_text = dump_compact(tools_value(request.tools));

    // The members in byte order, as openai_chat_body's value is written.
    kept.bytes = 0;
    // One byte more for each text pays for its comma. The sum serves both for the reservation and
    // for the size limit below.
    for (const auto& text : kept.texts) kept.bytes += text.size() + 1;
    std::string system;
    if (request.system) system = dump_compact(json{{"content", *request.system}, {"role", "system"}});
    std::string out;
    out.reserve(kept.bytes + system.size() + (tools_text ? tools_text->size() : 0) + request.model.size() + 160);
    out += "{\"max_tokens\":";
    out += std::to_string(request.max_tokens);
    out += ",\"messages\":[";
    bool first = true;
    auto element = [&](const std::string& text) {
        // There may be no system text, and a tool message without results or pictures adds no
        // element; an extra comma for either would make the JSON invalid.
        if (text.empty()) return;
        if (!first) out += ',';
        first = false;
        out += text;
    };
    element(system);
    for (const auto& text : kept.texts) element(text);
    out += "],\"model\":";
    // Written through the JSON library so that quotes and backslashes in the name are escaped.
    out += dump_compact(json(request.model));
    out += ",\"stream\":true,\"stream_options\":{\"include_usage\":true}";
    if (request.temperature) {
        out += ",\"temperature\":";
        out += dump_compact(temperature_value(*request.temperature));
    }
    if (tools_text) {
        out += ",\"tools\":";
        out += *tools_text;
    }
    out += '}';

    // The messages the old texts were made from are let go after the lock (with the dropped ones).
    std::vector<ModelMessage> old = std::move(kept.messages);
    // Keeps messages and texts in step for the next search, which compares the messages and reuses
    // the texts.
    kept.messages = std::move(request.messages);
    request.messages.clear();
    std::optional<Kept> dropped;
    {
        std::lock_guard lock(mutex_);
        if (new_tools) {
            tools_ = request.tools;
            tools_text_ = *tools_text;
        }
        // A larger body is not kept, and the entry taken out for it is gone as well, so the next
        // request of that chat may have to write all its messages again.
        if (kept.bytes <= kKeptBodyBytes) {
            kept_.push_front(std::move(kept));
            if (kept_.size() > kKeptBodies) {
                dropped = std::move(kept_.back());
                kept_.pop_back();
            }
        }
    }
    return out;
}

OpenAiProvider::OpenAiProvider(std::string id, const ProviderConfig& config, std::optional<std::string> key,
                               std::shared_ptr<HttpClient> client, std::shared_ptr<ProviderCaches> caches)
    : id_(std::move(id)),
      base_url_(trim_trailing_slashes(config.base_url)),
      models_(config.models),
      key_(std::move(key)),
      client_(std::move(client)),
      caches_(std::move(caches)),
      locality_(config.locality),
      failures_(service_failures(id_, config)) {}

// Unknown counts as yes: the picture is sent, and chat deals with a refusal if one comes.
bool OpenAiProvider::sees_images(const std::string& model) const {
    return sees_images_known(model) != Ability::no;
}

Ability OpenAiProvider::sees_images_known(const std::string& model) const {
    // A remembered refusal goes before the name, so a model whose name suggests pictures is still
    // answered with no once a server has turned one down.
    if (caches_->picture_refusals.refused(model)) return Ability::no;
    return sees_images_by_name(model);
}

// Leaves the status to its callers, which report failures differently: models gives the status
// text, test gives the start of the server's own answer.
asio::awaitable<HttpResponse> OpenAiProvider::fetch_models() const {
    HttpRequest req;
    req.method = "GET";
    req.url = base_url_ + "/models";
    if (key_) req.headers.push_back({"authorization", "Bearer " + *key_, true});
    co_return co_await client_->send(std::move(req));
}

std::vector<ProviderModel> OpenAiProvider::read_model_list(const std::string& body) const {
    const json answer = parse_answer(body);
    std::vector<ProviderModel> out;
    const json* data = json_member(answer, "data");
    if (data && data->is_array()) {
        for (const auto& el : *data)
            if (const std::string* name = json_text(el, "id")) out.push_back(make_provider_model(id_, *name, locality_));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ProviderModel& a, const ProviderModel& b) { return a.model < b.model; });
    return out;
}

asio::awaitable<std::vector<ProviderModel>> OpenAiProvider::models() const {
    // A list in the config replaces the server's: no request is made, and the names keep their
    // configured order. test skips this shortcut, so it does reach the server.
    if (!models_.empty()) {
        std::vector<ProviderModel> out;
        for (const auto& name : models_) out.push_back(make_provider_model(id_, name, locality_));
        co_return out;
    }
    HttpResponse resp = co_await fetch_models();
    if (resp.status < 200 || resp.status > 299) throw Error(fmt::format("{} /models: {}", id_, http_status_text(resp.status)));
    std::string body = co_await read_all(*resp.body);
    co_return read_model_list(body);
}

asio::awaitable<std::vector<ProviderModel>> OpenAiProvider::test() const {
    HttpResponse resp = co_await fetch_models();
    if (resp.status < 200 || resp.status > 299) {
        std::string text = utf8_lossy(co_await read_all_or_empty(*resp.body));
        throw Error(fmt::format("{} {}", resp.status, utf8_prefix(text, 400)), resp.status);
    }
    std::string body = co_await read_all(*resp.body);
    co_return read_model_list(body);
}

asio::awaitable<HttpResponse> OpenAiProvider::post_chat(std::string body) const {
    HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + "/chat/completions";
    if (key_) req.headers.push_back({"authorization", "Bearer " + *key_, true});
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    co_return co_await send_chat_request(*client_, std::move(req), failures_);
}

asio::awaitable<ChatStreamPtr> OpenAiProvider::chat(ChatRequest request) const {
    // An attached PDF's text is read by a child process, awaited before the body is made.
    std::vector<std::string> documents;
    for (const auto& m : request.messages)
        for (const auto& part : m.parts)
            if (const auto* d = std::get_if<DocumentPart>(&part)) {
                std::string text = co_await pdf_attachment_text(d->title, d->data);
                documents.push_back(std::move(text));
            }
    // A body with documents or pictures is made whole (the pictures may have to be taken out and the
    // body sent again); any other is written from the kept pieces of earlier requests.
    json body;
    std::string text;
    // Must be worked out before body_text runs, because that call empties request.messages.
    const bool pictures = has_picture(request);
    if (documents.empty() && !pictures) {
        text = pieces_->body_text(request);
    } else {
        body = openai_chat_body(request, documents);
        text = dump_compact(body);
    }
    // (Arguments of awaited calls are kept in named variables: GCC 12 mishandles temporaries there.)
    HttpResponse resp = co_await post_chat(std::move(text));
    if (resp.status >= 200 && resp.status <= 299) co_return answer_stream(resp);

    // The second send happens at most once and only for a body made whole above; a request written
    // from kept pieces has no pictures and goes straight to the failure below.
    if (resp.status == 400 && pictures && body_has_picture(body)) {
        std::string answer = utf8_lossy(co_await read_all_or_empty(*resp.body));
        // The answer has already been read from the response at this point, so another kind of 400
        // is logged and thrown here instead of falling through to the code below, which reads the
        // body itself.
        if (!mentions_picture_refusal(utf8_lower(answer))) {
            log_service_failure(id_, resp.status, answer, key_);
            throw Error(failures_.refusal(resp.status, answer));
        }
        strip_pictures(body);
        // Remembered before the second send, so sees_images_known answers no for this model
        // whatever that send brings.
        caches_->picture_refusals.remember(request.model);
        text = dump_compact(body);
        resp = co_await post_chat(std::move(text));
        if (resp.status >= 200 && resp.status <= 299) co_return answer_stream(resp);
    }
    // After a second send resp holds the second response, so the person reads the reason for that
    // failure, not the first refusal.
    std::string answer = utf8_lossy(co_await read_all_or_empty(*resp.body));
    log_service_failure(id_, resp.status, answer, key_);
    throw Error(failures_.refusal(resp.status, answer));
}

std::shared_ptr<OpenAiProvider> new_openai_provider(const std::string& id, const ProviderConfig& config,
                                                    std::optional<std::string> key,
                                                    std::shared_ptr<HttpClient> client,
                                                    std::shared_ptr<ProviderCaches> caches) {
    return std::make_shared<OpenAiProvider>(id, config, std::move(key), std::move(client), std::move(caches));
}

}  // namespace corvane
