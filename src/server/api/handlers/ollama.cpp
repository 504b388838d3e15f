/*
 * Serves model requests in two ways: show, pull and delete send JSON to the HTTP service of a
 * configured provider through call_ollama, while import and derive build a Modelfile and hand it
 * to ollama_create. The routes run the text checks before modelfile_text, which writes its inputs
 * unescaped and relies on those checks. A failed check throws an Error with status 400. File
 * lookups go to the blocking workers, and a pull's answer is passed on as a stream instead of
 * being read whole.
 */
#include "server/api/handlers/ollama.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/local/find_gguf.hpp"
#include "core/record/json_body.hpp"
#include "core/runtime/ollama_create.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/model_records.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr size_t kFindLimit = 200;

// ---- checks of what goes into a Modelfile or onto the program's command line ------------------------

void refuse_line_break(std::string_view member, std::string_view text) {
    // Parameters and FROM are written as bare lines, so a value such as "0.7\nSYSTEM x" would
    // start a second directive. A lone "\r" is refused as well.
    if (text.find_first_of("\r\n") != std::string_view::npos)
        throw Error(fmt::format("{} cannot hold a line break", member), 400);
}

// These texts are written between triple quotes; three quotes inside would end the block early and
// leave the rest to be read as directives. An absent text passes.
void refuse_triple_quotes(std::string_view member, const std::optional<std::string>& text) {
    if (text && text->find("\"\"\"") != std::string::npos)
        throw Error(fmt::format("{} cannot hold three double quotes", member), 400);
}

// Only the first character counts: "--help" is refused, "my-model" passes.
void refuse_option_name(std::string_view name) {
    if (name.starts_with("-")) throw Error("a model name cannot begin with -", 400);
}

// The optional parts every Modelfile body carries: the template, the system text and the parameters.
void check_optional_parts(const std::optional<std::string>& template_text, const std::optional<std::string>& system,
                          const std::vector<ModelParam>& params) {
    // Template and system may hold line breaks, because a triple-quoted block can span lines; the
    // parameters below may not.
    refuse_triple_quotes("template", template_text);
    refuse_triple_quotes("system", system);
    for (const auto& [name, value] : params) {
        refuse_line_break("params", name);
        refuse_line_break("params", value);
    }
}

// ---- the Ollama service --------------------------------------------------------------------------------

// The base address of the Ollama provider with this id, every trailing "/" removed.
boost::asio::awaitable<std::string> ollama_provider_for(std::shared_ptr<NodeContext> node, std::string id) {
    auto state = current_engine_state(node->handle);
    auto config = co_await state->config.read();
    auto it = config->providers.find(id);
    if (it == config->providers.end()) throw Error(fmt::format("no provider '{}'", id), 400);
    // A separate test after the lookup lets the caller tell a mistyped id from a provider of
    // another kind.
    if (it->second.kind != ProviderKind::ollama) throw Error(fmt::format("provider '{}' is not an Ollama server", id), 400);
    std::string base = it->second.base_url;
    while (base.ends_with('/')) base.pop_back();
    co_return base;
}

// One request to the service without its base address. The path has to begin with "/", since it is
// appended to a base that has none at its end.
struct OllamaCall {
    std::string method;
    std::string path;  // "/api/show"
    json body;
    // Becomes the timeout of the HTTP request: 30 s for show and delete, 21600 s for a pull.
    seconds limit;
};

// Sends the call to the provider's service; a failed connection or a 400-599 answer throws 400 with
// the client's text.
boost::asio::awaitable<HttpResponse> call_ollama(std::shared_ptr<NodeContext> node, std::optional<std::string> provider,
                                                 OllamaCall call) {
    // A request that names no provider means the one with the id "ollama", which must still exist
    // and be of the Ollama kind.
    std::string base = co_await ollama_provider_for(node, provider.value_or("ollama"));
    // Holding the shared_ptr keeps the client alive across the co_await, whatever becomes of the
    // engine state it was taken from.
    const std::shared_ptr<HttpClient> client = current_engine_state(node->handle)->http_client;
    HttpRequest request;
    request.method = call.method;
    request.timeout = call.limit;
    request.url = base + call.path;
    request.headers.push_back({"content-type", "application/json"});
    request.body = call.body.dump();
    // Taken before the request is moved into send, because the error text below still needs it.
    const std::string url = request.url;
    auto send = client->send(std::move(request));
    HttpResponse response = co_await std::move(send);
    // Other statuses are returned with the body unread, so that the caller can read it whole,
    // stream it or drop it.
    if (response.status >= 400 && response.status <= 599) throw Error(http_status_error_text(response.status, url), 400);
    co_return response;
}

// ---- import and derive -----------------------------------------------------------------------------------

http::Answer create_model(std::shared_ptr<NodeContext> node, std::string name,
                          std::string modelfile) {
    // Awaited to the end, so the output is answered as one text, unlike the stream of a pull. Name
    // and Modelfile are not checked here; the routes must have done that.
    auto create = ollama_create(std::move(name), std::move(modelfile), *node->blocking);
    std::string output = co_await std::move(create);
    co_return http::json_response(record_to_json(OutputAnswer{true, std::move(output)}));
}

// Whether the last component has the extension "gguf" in any letter case: the text after its last
// "." when that "." is not its first character.
bool has_gguf_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    // A dot in first place marks a hidden file and not an extension: ".gguf" is refused, while
    // "a.GGUF" yields "GGUF" and passes. The last dot of ".." is at position 1, so that name is
    // ruled out by itself.
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    const std::string extension = name.substr(dot + 1);
    return utf8_lossy(extension) == extension && ascii_lower(extension) == "gguf";
}

}  // namespace

// Checks nothing itself, so callers pass every text through the refuse functions first. The source
// "llama3", no template, the system text "Be brief" and the pair temperature, 0.5 give three
// lines: FROM llama3, then SYSTEM """Be brief""", then PARAMETER temperature 0.5.
std::string modelfile_text(std::string_view source, const std::optional<std::string>& template_text,
                           const std::optional<std::string>& system, const std::vector<ModelParam>& params) {
    std::string text = fmt::format("FROM {}\n", source);
    // Trimming serves only the test for blankness; the text is written as it came, so its leading
    // spaces and line breaks survive.
    if (template_text && !trim_whitespace(*template_text).empty())
        text += fmt::format("TEMPLATE \"\"\"{}\"\"\"\n", *template_text);
    if (system && !trim_whitespace(*system).empty()) text += fmt::format("SYSTEM \"\"\"{}\"\"\"\n", *system);
    // Pairs keep their order, and a name given twice yields two lines.
    for (const auto& [name, value] : params) text += fmt::format("PARAMETER {} {}\n", name, value);
    return text;
}

http::Answer ollama_show_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, ModelRefBody body,
                               http::Request&) {
    OllamaCall call{"POST", "/api/show", json{{"model", body.model}}, seconds(30)};
    HttpResponse response = co_await call_ollama(node, std::move(body.provider), std::move(call));
    auto read = read_all(*response.body);
    const std::string text = co_await std::move(read);
    json shown = try_parse_json_strict(text);
    if (shown.is_discarded()) throw Error(json_decode_error_text("the answer is not JSON"), 400);
    json answer = json::object();
    // Only these six members go out, each as the service gave it, with null for a missing one.
    // JSON that is not an object, such as [], therefore gives six nulls.
    for (const char* member : {"capabilities", "details", "modelfile", "parameters", "system", "template"}) {
        auto it = shown.is_object() ? shown.find(member) : shown.end();
        answer[member] = shown.is_object() && it != shown.end() ? *it : json(nullptr);
    }
    co_return http::json_response(answer);
}

http::Answer ollama_pull_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, ModelRefBody body,
                               http::Request&) {
    // With "stream" true the service reports progress while it downloads. The limit of 21600 s is
    // 6 hours.
    OllamaCall call{"POST", "/api/pull", json{{"model", body.model}, {"stream", true}}, seconds(21600)};
    HttpResponse response = co_await call_ollama(node, std::move(body.provider), std::move(call));
    // A failure status has already become a 400 in call_ollama; whatever the service reports after
    // that arrives inside the stream.
    co_return http::sse_response(http::stream_from(std::move(response.body), node->executor));
}

http::Answer ollama_delete_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, ModelRefBody body,
                                 http::Request&) {
    OllamaCall call{"DELETE", "/api/delete", json{{"model", body.model}}, seconds(30)};
    // The response is dropped: getting past this line already means that the status was not
    // between 400 and 599.
    co_await call_ollama(node, std::move(body.provider), std::move(call));
    co_return http::ok_response();
}

http::Answer ollama_import_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, ImportBody body,
                                 http::Request&) {
    refuse_line_break("name", body.name);
    refuse_line_break("path", body.path);
    refuse_option_name(body.name);
    check_optional_parts(body.template_text, body.system, body.params);

    // The expanded path is both tested on disk and written to FROM, so the check and the Modelfile
    // speak of the same file.
    const fs::path path = expand_home(body.path);
    auto is_file = [path] { return is_file_following_links(path); };
    if (!co_await run_blocking(*node->blocking, std::move(is_file)))
        throw Error(fmt::format("no file at {}", path.string()), 400);
    // Comes after the test for existence, so a missing "x.txt" is reported as missing and not as
    // the wrong kind of file.
    if (!has_gguf_extension(path)) throw Error(fmt::format("{} is not a .gguf file", path.string()), 400);
    std::string modelfile = modelfile_text(path.string(), body.template_text, body.system, body.params);
    co_return co_await create_model(node, std::move(body.name), std::move(modelfile));
}

http::Answer ollama_derive_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, DeriveBody body,
                                 http::Request&) {
    refuse_line_break("base_model", body.base_model);
    refuse_line_break("new_name", body.new_name);
    // Only new_name needs this test, because it is handed over on its own; base_model stands
    // inside the Modelfile after FROM.
    refuse_option_name(body.new_name);
    check_optional_parts(body.template_text, body.system, body.params);
    std::string modelfile = modelfile_text(body.base_model, body.template_text, body.system, body.params);
    co_return co_await create_model(node, std::move(body.new_name), std::move(modelfile));
}

http::Answer find_gguf_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, FindBody body,
                             http::Request&) {
    auto find = [dir = std::move(body.dir)] { return find_gguf_files(dir, kFindLimit); };
    std::vector<FoundGguf> found;
    try {
        found = co_await run_blocking(*node->blocking, std::move(find));
    } catch (const std::exception& e) {
        // The walk itself never fails; a worker that could not run it answers an empty list.
        spdlog::warn("find-gguf: {}", e.what());
    }
    // Made an array from the start: a default JSON value is null, and finding nothing must answer
    // [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FoundGguf& f : found) list.push_back(record_to_json(f));
    co_return http::json_response(list);
}

// The routes of this area.
void add_ollama_routes(NodeRoutes& routes) {
    routes.post<ModelRefBody>("/api/models/show", ollama_show_route, fails_400);
    routes.post<ModelRefBody>("/api/models/pull", ollama_pull_route, fails_400);
    routes.post<ModelRefBody>("/api/models/delete", ollama_delete_route, fails_400);
    routes.post<ImportBody>("/api/models/import", ollama_import_route, fails_400);
    routes.post<DeriveBody>("/api/models/derive", ollama_derive_route, fails_400);
    // Registered without fails_400, unlike the routes above; the handler itself catches a failure
    // of the search.
    routes.post<FindBody>("/api/models/find-gguf", find_gguf_route);
}

}  // namespace corvane
