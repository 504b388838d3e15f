/*
 * Adds, changes, removes and tests the model services. Changes run as a function handed to
 * change_engine_config, which works on the current settings; a new key is written to the secrets
 * within that same step. Only after the settings are saved are the account's other devices told,
 * and a failure there is logged without undoing the change. Both test routes end in
 * key_test_answer, which turns a list of models or an exception into a sentence for the person.
 */
#include "server/api/handlers/providers.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/keys/shared_services.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/secrets.hpp"
#include "core/config/settings_secrets.hpp"
#include "core/state/state.hpp"
#include "core/providers/registry.hpp"
#include "core/record/json_body.hpp"
#include "core/team/services.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/model_records.hpp"
#include "server/api/records/answer_records.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace {

// For example, id "work" gives "work_api_key". new_provider_id checks this same name for clashes,
// so the rule has to stay in one place.
std::string default_secret_name(const std::string& id) { return id + "_api_key"; }

// A text trimmed of white space (Unicode included); none when nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // `t` is only a view into the caller's text, hence the copy made on return.
    std::string_view t = trim_whitespace(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// What the person sees of a key test. A failed test is an answer, not an error of the route.
http::Answer key_test_answer(http::asio::awaitable<std::vector<ProviderModel>> test) {
    // The catch blocks only note what went wrong; the answer to a failure is built once, after
    // them.
    std::string failure;
    // Stays 0 when the exception is not an Error and so carries no status.
    int service_status = 0;
    try {
        auto models = co_await std::move(test);
        co_return friendly_provider_error(models);
    } catch (const Error& e) {
        failure = e.what();
        service_status = e.status();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return friendly_provider_error(failure, service_status);
}

}  // namespace

http::Response friendly_provider_error(const std::vector<ProviderModel>& models) {
    // A key that is accepted but opens no models counts as refused. There is no failure text to
    // pass on, so the detail stays empty.
    if (models.empty())
        return http::json_response(
            record_to_json(RefusedAnswer{std::nullopt, "The service answered but offered no models to this key."}));
    TestedModels tested;
    // A model without a label is shown by its model id.
    for (const auto& m : models) tested.models.push_back(m.label ? *m.label : m.model);
    return http::json_response(record_to_json(tested));
}

http::Response friendly_provider_error(std::string_view error_text, int service_status) {
    std::string text(error_text);
    // The text is lowered for matching only, so "Connection refused" is found by "connect". The
    // answer carries the text as it came.
    std::string lowered = utf8_lower(text);
    const int status = service_status;
    const char* sentence;
    // The order of the cases matters. A 401 that mentions a workspace gets the workspace advice,
    // not "The key was refused"; the same word with a 404 falls through to the address advice. The
    // word searches for network trouble come after the status cases, so a 429 whose text says
    // "connect" is still told as too many requests.
    if (lowered.find("workspace") != std::string::npos && (status == 400 || status == 401 || status == 403))
        sentence = "This key is for a whole organization. Add the workspace ID under Advanced, or make a key for one "
                   "workspace (Default is fine).";
    else if (status == 401 || status == 403)
        sentence = "The key was refused. Check the API key.";
    else if (status == 404)
        sentence = "Nothing answers at that address. Check the address under Advanced.";
    else if (status == 429)
        sentence = "The service says too many requests or no credit left on this key.";
    else if (lowered.find("dns") != std::string::npos || lowered.find("connect") != std::string::npos ||
             lowered.find("timed out") != std::string::npos)
        sentence = "The service could not be reached. Check the internet connection.";
    else
        sentence = "The service refused the test.";
    return http::json_response(record_to_json(RefusedAnswer{text, sentence}));
}

std::string new_provider_id(const std::map<std::string, ProviderConfig>& providers,
                            const std::optional<std::string>& label, const std::optional<std::string>& service) {
    // Each step runs only if the one before left nothing: a label from which slugify keeps no
    // characters falls to the service, and then to "service".
    std::string base = label ? slugify(*label) : std::string();
    if (base.empty() && service) base = slugify(*service);
    if (base.empty()) base = "service";
    // An id whose key name is one of the settings' own (a speech or phone key) is taken too.
    auto taken = [&](const std::string& id) {
        // For example, a provider labelled "local" gets "local-2", provided that is free as well.
        return id == "starter" || id == "local" || providers.contains(id) ||
               is_fixed_secret_name(default_secret_name(id));
    };
    return first_free_slug(base, taken);
}

http::Answer upsert_provider(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, UpsertProvider body,
                             http::Request&) {
    // Worked on as a copy. Blank texts become none, so a label of spaces does not count as a name,
    // and a key of spaces counts as no key and leaves the stored one alone.
    ProviderConfig config = body.config;
    config.label = trimmed_or_none(config.label);
    config.workspace_id = trimmed_or_none(config.workspace_id);
    std::optional<std::string> key = trimmed_or_none(body.key);

    // Shared because the change function is moved away: it writes the chosen id here, and the
    // handler reads it for the answer after the save.
    auto id = std::make_shared<std::string>();
    // Under the settings writer from the choice of the id until config.toml holds the provider, so
    // that two additions at once get different ids.
    auto change = [state, body, config, key, id](AppConfig& current) mutable {
        // An empty id means a new provider. An id that is not in the settings is handled the same
        // way: it is not taken over, and a fresh one is made from the label or service.
        auto existing = body.id.empty() ? current.providers.end() : current.providers.find(body.id);
        if (existing != current.providers.end()) {
            *id = body.id;
            // The secret's name comes from the saved entry and not from the request, so a changed
            // provider goes on reading the key it had. The service is kept only where the request
            // names none.
            config.secret = existing->second.secret;
            if (!config.service) config.service = existing->second.service;
        } else {
            *id = new_provider_id(current.providers, config.label, config.service);
            // Drops any secret name the request sent, so that a new provider cannot point at
            // another entry's key.
            config.secret = std::nullopt;
        }
        // A key is always stored under the name the provider reads it by.
        if (config.kind != ProviderKind::ollama && !config.secret) config.secret = default_secret_name(*id);
        if (key) {
            std::string name = config.secret.value_or(default_secret_name(*id));
            // Comes before the provider is put into the settings: if storing the key throws, the
            // lines below do not run and the provider is not added or changed.
            change_secrets(state->app_paths, state->secrets, [&](Secrets& secrets) { secrets[name] = *key; });
        }
        current.providers[*id] = config;
        return true;
    };
    auto saving = change_engine_config(state, *node->blocking, std::move(change), true);
    // `*id` is filled only once this has finished.
    co_await std::move(saving);
    std::string sharing_failure;
    try {
        co_await publish_shared_services(state, node->blocking);
    } catch (const std::exception& e) {
        // The provider is saved here either way; the next publication offers it to the others.
        sharing_failure = e.what();
    }
    if (!sharing_failure.empty())
        spdlog::warn("sharing the service with the account's other devices: {}", sharing_failure);
    // Returns the id because the caller of an addition cannot know which one was chosen.
    co_return http::json_response(record_to_json(SavedAnswer{*id}));
}

http::Answer delete_provider(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                             http::Request& request) {
    std::string id(request.param("id"));
    auto change = [id](AppConfig& current) {
        // Erasing an id that is not there does nothing, so deleting twice also answers ok.
        current.providers.erase(id);
        return true;
    };
    auto saving = change_engine_config(state, *node->blocking, std::move(change), true);
    co_await std::move(saving);
    // Made and run after the settings are saved, so a save that throws leaves no note of a
    // removal. Errors are caught inside the job, which lets the route still answer ok.
    auto note_removed = [state, id] {
        try {
            remove_shared_service(state->app_paths.account_dir, id);
        } catch (const std::exception& e) {
            // The removal itself stands; the other computers learn of it with a later change.
            spdlog::warn("noting the removed service for the other devices: {}", e.what());
        }
    };
    auto noting = run_blocking(*node->blocking, std::move(note_removed));
    co_await std::move(noting);
    co_return http::ok_response();
}

http::Answer test_provider(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request& request) {
    std::string id(request.param("id"));
    ProviderPtr provider;
    {
        // The block ends the read of the registry before the test starts, so a slow service does
        // not hold the registry for the length of a network call.
        auto registry = co_await state->provider_registry.read();
        provider = find_provider(**registry, id);
    }
    if (provider) {
        auto test = provider->test();
        co_return co_await key_test_answer(std::move(test));
    }
    // No provider was found in the registry; the settings are looked at to choose the sentence.
    // Only an entry that exists and is disabled counts as switched off.
    bool switched_off = false;
    {
        auto config = co_await state->config.read();
        auto it = config->providers.find(id);
        switched_off = it != config->providers.end() && !it->second.enabled;
    }
    const char* sentence = switched_off ? "It is switched off. Switch it on to test it."
                                        : "No key is stored for it yet. Edit it and enter the API key.";
    co_return http::json_response(record_to_json(RefusedAnswer{std::nullopt, sentence}));
}

http::Answer test_draft_provider_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                       DraftTest body, http::Request&) {
    // A key typed in the form wins; the stored one is looked up only when none was typed and the
    // draft belongs to a saved provider.
    std::optional<std::string> key = trimmed_or_none(body.key);
    if (!key && !body.id.empty()) {
        // The stored key goes only to the address it was saved for: with another kind or address the
        // caller could send it anywhere.
        std::optional<std::string> secret_name;
        {
            // Only the secret's name is copied out. The read of the settings ends with this block,
            // before the secrets file is opened.
            auto config = co_await state->config.read();
            auto it = config->providers.find(body.id);
            // Kind and address must both equal the saved ones. With either changed, `secret_name`
            // stays empty and the person is asked to type the key.
            if (it != config->providers.end() && it->second.kind == body.config.kind &&
                it->second.base_url == body.config.base_url)
                secret_name = it->second.secret;
        }
        if (secret_name) {
            // The secrets are loaded from disk, so this runs on the blocking pool. The name is
            // copied into the job.
            auto job = [state, name = *secret_name]() -> std::optional<std::string> {
                try {
                    return get_secret(load_secrets(state->app_paths), name);
                } catch (const std::exception& e) {
                    // Unreadable secrets count as no stored key; the answer asks for one.
                    spdlog::warn("reading the stored key for a test: {}", e.what());
                    return std::nullopt;
                }
            };
            auto reading = run_blocking(*node->blocking, std::move(job));
            key = co_await std::move(reading);
        }
    }
    // Ollama is the one kind tested without a key; the others stop here before any request is made
    // to the service.
    if (body.config.kind != ProviderKind::ollama && !key)
        co_return http::json_response(record_to_json(RefusedAnswer{std::nullopt, "Enter the API key first."}));
    // A draft that was never saved has no id, so it goes by "draft".
    std::string id = body.id.empty() ? "draft" : body.id;
    auto test = test_draft_provider(id, body.config, std::move(key), state->provider_caches, state->draft_http_client);
    co_return co_await key_test_answer(std::move(test));
}

// The routes of this area.
void add_providers_routes(NodeRoutes& routes) {
    routes.post<UpsertProvider>("/api/providers", upsert_provider, fails_400);
    // The two test routes are registered without fails_400: what a test throws has already become
    // an ordinary answer in key_test_answer.
    routes.post<DraftTest>("/api/providers/test", test_draft_provider_route);
    routes.del("/api/providers/:id", delete_provider, fails_400);
    // Does not clash with "/api/providers/test", which has one path part fewer.
    routes.post("/api/providers/:id/test", test_provider);
}

}  // namespace corvane
