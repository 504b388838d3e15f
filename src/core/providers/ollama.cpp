/*
 * Talks to an Ollama server over two routes and gives both out as the same kind of chat event
 * stream. A request is first checked for content that the native body has no place for, and such a
 * request goes whole to an inner OpenAI provider on the same server. Otherwise a native body is
 * written and sent, and the reply is read line by line with no state carried between lines. The
 * model list comes from the native route.
 */
#include "core/record/members.hpp"
#include "core/providers/ollama.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/providers/detail.hpp"
#include "core/providers/model_ref.hpp"
#include "core/providers/sse.hpp"
#include "core/store/store_records.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;
using namespace providers_detail;

namespace {

// The same server's OpenAI-compatible route, under the same name.
ProviderConfig compat_config(const std::string& base_url, const ProviderConfig& config) {
    // base_url must come without a trailing slash, or the address would hold "//v1"; the
    // constructor passes the trimmed one. The config's own model list is not carried over.
    ProviderConfig c;
    c.kind = ProviderKind::openai_compat;
    c.base_url = base_url + "/v1";
    c.locality = config.locality;
    c.label = config.label;
    return c;
}

}  // namespace

std::optional<ChatEvent> ollama_reply_line(const FramedItem& item) {
    if (item.read_error) return ErrorEvent{item.text};
    json line = try_parse_json_strict(item.text);
    // A line that is not valid JSON gives no event, and reading goes on with the next line.
    if (line.is_discarded()) return std::nullopt;
    if (const std::string* error = json_text(line, "error")) return ErrorEvent{*error};
    // Checked ahead of the message, so the token counts are the one event of a done line.
    if (const json* done = json_member(line, "done"); done && done->is_boolean() && done->get<bool>())
        return DoneEvent{member_count(line, "prompt_eval_count"), member_count(line, "eval_count")};
    if (const json* message = json_member(line, "message")) {
        if (const std::string* content = json_text(*message, "content"); content && !content->empty())
            return TextEvent{*content};
    }
    return std::nullopt;
}

// The native body holds just a role and plain text for each message, so tools, pictures and
// documents would be lost there. The whole conversation is searched, not only its last message: a
// picture early in a chat sends each later request that still holds it to the compat route.
bool ollama_uses_compat_route(const ChatRequest& request) {
    if (!request.tools.empty()) return true;
    for (const auto& m : request.messages) {
        if (m.role == Role::tool) return true;
        for (const auto& p : m.parts)
            if (std::holds_alternative<ImagePart>(p) || std::holds_alternative<DocumentPart>(p)) return true;
    }
    return false;
}

namespace {

// The native chat body of a request (members in byte order when written).
json ollama_chat_body(const ChatRequest& request) {
    json messages = json::array();
    if (request.system) messages.push_back(json{{"content", *request.system}, {"role", "system"}});
    for (const auto& m : request.messages)
        messages.push_back(json{{"content", join_text_parts(m)}, {"role", std::string(role_text(m.role))}});
    // On this route the token limit and the temperature belong inside "options", not at the top of
    // the body as on the OpenAI-compatible one. Without a temperature the member is left out.
    json options{{"num_predict", request.max_tokens}};
    if (request.temperature) options["temperature"] = temperature_value(*request.temperature);
    json body = json::object();
    body["messages"] = std::move(messages);
    body["model"] = request.model;
    body["options"] = std::move(options);
    body["stream"] = true;
    return body;
}

}  // namespace

// Members are set up in the order the class declares them, and this list relies on it: compat_
// reads id_ and base_url_, and gets its copy of client before client_ takes the pointer by move.
// With client_ declared ahead of compat_, the inner provider would get an empty pointer.
OllamaProvider::OllamaProvider(std::string id, const ProviderConfig& config, std::shared_ptr<HttpClient> client,
                               std::shared_ptr<ProviderCaches> caches)
    : id_(std::move(id)),
      base_url_(trim_trailing_slashes(config.base_url)),
      compat_(new_openai_provider(id_, compat_config(base_url_, config), std::nullopt, client, std::move(caches))),
      client_(std::move(client)),
      locality_(config.locality),
      failures_(service_failures(id_, config)) {}

asio::awaitable<std::vector<ProviderModel>> OllamaProvider::models() const {
    HttpRequest req;
    req.url = base_url_ + "/api/tags";
    HttpResponse resp = co_await client_->send(std::move(req));
    std::string body = co_await read_all(*resp.body);  // any status: the body says what is installed
    const json answer = parse_answer(body);
    std::vector<ProviderModel> out;
    const json* list = json_member(answer, "models");
    if (list && list->is_array()) {
        for (const auto& el : *list) {
            const std::string* name = json_text(el, "name");
            // An entry without a text name is skipped, and an answer without a "models" array
            // gives an empty list.
            if (!name) continue;
            ProviderModel m = make_provider_model(id_, *name, locality_);
            m.size_bytes = member_count(el, "size");
            out.push_back(std::move(m));
        }
    }
    co_return out;
}

asio::awaitable<ChatStreamPtr> OllamaProvider::chat(ChatRequest request) const {
    // The inner provider does its own sending, failure handling and stream reading, so nothing
    // below runs for such a request.
    if (ollama_uses_compat_route(request)) co_return co_await compat_->chat(std::move(request));
    HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + "/api/chat";
    req.headers.push_back({"content-type", "application/json"});
    req.body = dump_compact(ollama_chat_body(request));
    HttpResponse resp = co_await send_chat_request(*client_, std::move(req), failures_);
    if (resp.status < 200 || resp.status > 299) {
        std::string text = utf8_lossy(co_await read_all_or_empty(*resp.body));
        log_service_failure(id_, resp.status, text, std::nullopt);
        throw Error(failures_.refusal(resp.status, text));
    }
    co_return event_stream(json_lines(std::move(resp.body)), [](const FramedItem& item) {
        std::vector<ChatEvent> out;
        if (auto e = ollama_reply_line(item)) out.push_back(std::move(*e));
        return out;
    });
}

std::shared_ptr<OllamaProvider> new_ollama_provider(const std::string& id, const ProviderConfig& config,
                                                    std::shared_ptr<HttpClient> client,
                                                    std::shared_ptr<ProviderCaches> caches) {
    return std::make_shared<OllamaProvider>(id, config, std::move(client), std::move(caches));
}

}  // namespace corvane
