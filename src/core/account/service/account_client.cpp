#include "core/account/service/account_client.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_memory.hpp"
#include "core/account/service/personal_data.hpp"
#include "core/common/json_strict.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"

#include "core/common/blocking.hpp"
#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/pack_update.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

struct Answer {
    int status = 0;
    std::string body;
};

asio::awaitable<Answer> post_and_read(const HttpClient& client, HttpRequest request) {
    HttpResponse response = co_await client.send(std::move(request));
    Answer answer{response.status, {}};
    if (response.body) answer.body = co_await read_all(*response.body);
    co_return answer;
}

// The address of an operation: the service address, "api.php?op=" and the operation.
std::string account_operation_url(const std::string& service_url, const std::string& op) {
    return service_url + "api.php?op=" + op;
}

// An unsigned call of the content operation: posts `body` and gives the service's JSON answer. Throws Error with a text when
// the service cannot be reached within kAccountCallLimit, answers with a status of 400 or more (its
// "error" member when it gives one, else "account service answered <status>"), or answers
// something that is not JSON.
asio::awaitable<nlohmann::json> post_unsigned(const HttpClient& client, std::string service_url, std::string op,
                                              nlohmann::json body) {
    HttpRequest request;
    request.method = "POST";
    request.url = account_operation_url(service_url, op);
    request.headers.push_back({"content-type", "application/json"});
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto step = post_and_read(client, std::move(request));
    std::optional<Answer> answer = co_await within(kAccountCallLimit, std::move(step));
    if (!answer) throw Error("the account service did not answer in time");
    nlohmann::json value = try_parse_json_strict(answer->body);
    if (answer->status >= 400) {
        if (value.is_object() && value.contains("error") && value["error"].is_string())
            throw Error(value["error"].get<std::string>());
        throw Error("account service answered " + std::to_string(answer->status));
    }
    if (value.is_discarded()) throw Error(json_decode_error_text("the answer is not JSON"));
    co_return value;
}

}  // namespace

asio::awaitable<nlohmann::json> account_content(const HttpClient& client, std::string service_url,
                                                std::filesystem::path account_dir, BlockingPool& blocking) {
    const std::filesystem::path copy = account_dir / "content.json";
    std::optional<nlohmann::json> fresh;
    try {
        nlohmann::json answer = co_await post_unsigned(client, std::move(service_url), "content", nlohmann::json::object());
        if (answer.is_object() && answer.contains("items") && answer["items"].is_object()) fresh = std::move(answer);
    } catch (const std::exception&) {
        // The service is out of reach: the stored copy answers.
    }
    if (fresh) {
        auto keep = [copy, text = fresh->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
            try {
                write_file_atomic(copy, text);
            } catch (const std::exception&) {
                // The page gets the fresh content now; the copy is renewed at the next success.
            }
        };
        co_await run_blocking(blocking, std::move(keep));
        co_return std::move(*fresh);
    }
    auto read_copy = [copy]() -> nlohmann::json {
        try {
            nlohmann::json stored = try_parse_json_strict(read_file(copy));
            if (!stored.is_discarded()) return stored;
        } catch (const std::exception&) {
            // No copy yet.
        }
        return nlohmann::json{{"items", nlohmann::json::object()}, {"version", 0}};
    };
    co_return co_await run_blocking(blocking, std::move(read_copy));
}

asio::awaitable<void> send_error_report(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        std::string text) {
    std::vector<std::string> names;
    {
        auto config = co_await engine->config.read();
        if (!config->account.report_errors) co_return;
        names = account_names(config->account.name.value_or(""));
    }
    auto scrub = [text = std::move(text), names = std::move(names)] { return report_text(text, names); };
    std::string scrubbed = co_await run_blocking(*blocking, std::move(scrub));
    nlohmann::json report{{"platform", "linux x86_64"}, {"text", std::move(scrubbed)}, {"version", "1.0.0"}};
    try {
        co_await account_call(std::move(engine), std::move(blocking), "report", std::move(report), true);
    } catch (const std::exception&) {
        // A report that does not arrive is not told to anyone: it was only ever a courtesy.
    }
}

}  // namespace corvane

// ---- the account service call ----------------------------------------------------------------------

namespace corvane {

namespace {

constexpr std::array<std::string_view, 13> kCacheableReads{
    "me",       "nodes",       "content",     "devices",     "hook_url",      "mail_list",      "totp_status",
    "backup_info", "invite_list", "people_list", "shared_list", "notify_status", "people_keys_get"};
constexpr std::array<std::string_view, 4> kLeaveCacheAlone{"events", "node_register", "approval_status",
                                                           "tunnel_respond"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view op) {
    return std::find(list.begin(), list.end(), op) != list.end();
}

// Compact JSON, members in ascending byte order (nlohmann's json keeps them so); text that is not
// UTF-8 is repaired rather than refused.
std::string compact(const nlohmann::json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether an error answer says this device's token is no longer valid.
bool says_signed_out(const nlohmann::json& answer) {
    if (!answer.is_object()) return false;
    auto it = answer.find("signed_out");
    if (it != answer.end() && it->is_boolean() && it->get<bool>()) return true;
    it = answer.find("error");
    return it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == "Sign in first";
}

struct ServiceAnswer {
    int status = 0;
    nlohmann::json value;
};

// Sends the request; nothing when no answer head came (the cause is logged at debug level). A body
// that cannot be read whole or is not JSON gives the replacement object.
asio::awaitable<std::optional<ServiceAnswer>> send_to_service(const HttpClient& client, HttpRequest request,
                                                              std::string op) {
    std::optional<HttpResponse> response;
    try {
        response = co_await client.send(std::move(request));
    } catch (const std::exception& e) {
        spdlog::debug("account service {}: {}", op, e.what());
    }
    if (!response) co_return std::nullopt;
    ServiceAnswer answer{response->status, nlohmann::json::value_t::discarded};
    std::optional<std::string> text;
    try {
        if (response->body) text = co_await read_all(*response->body);
        else text.emplace();
    } catch (const std::exception&) {
        // A body cut short or timed out counts as an answer that is not JSON.
    }
    if (text) answer.value = try_parse_json_strict(*text);
    if (answer.value.is_discarded()) answer.value = nlohmann::json{{"error", kUnexpectedAccountAnswer}};
    co_return answer;
}

// The background refresh of a stale cached answer: a failure leaves the entry as it is.
asio::awaitable<void> refresh_cached_answer(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                            std::string op, nlohmann::json body, std::string key) {
    try {
        AccountMemory& memory = *engine->account_memory;
        std::shared_ptr<HttpClient> client = memory.account_client();
        const uint64_t generation = memory.answers.generation();
        nlohmann::json answer = co_await account_post(*client, engine, *blocking, std::move(op), std::move(body), true);
        memory.answers.store(key, CachedAnswer{memory.clock(), std::make_shared<const nlohmann::json>(std::move(answer))},
                             generation);
    } catch (const std::exception&) {
        // The stale answer goes on being given until it expires; then callers see the error.
    }
}

}  // namespace

std::optional<std::string> read_account_token(const AppPaths& paths) {
    try {
        return get_secret(load_secrets(paths), "account_token");
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable store counts as no token
    }
}

asio::awaitable<std::optional<std::string>> read_account_token(std::shared_ptr<EngineState> engine,
                                                               BlockingPool& blocking) {
    auto read = [engine]() -> std::optional<std::string> {
        try {
            return get_secret(load_secrets_kept(engine->app_paths, engine->secrets), "account_token");
        } catch (const std::exception&) {
            return std::nullopt;  // an unreadable store counts as no token
        }
    };
    co_return co_await run_blocking(blocking, std::move(read));
}

std::string service_site(std::string_view service_url) {
    while (!service_url.empty() && service_url.back() == '/') service_url.remove_suffix(1);
    // The first "/" past a "scheme://" prefix begins the path; a cut never reaches before it.
    size_t floor = 0;
    if (size_t scheme = service_url.find("://"); scheme != std::string_view::npos) {
        const size_t path = service_url.find('/', scheme + 3);
        floor = path == std::string_view::npos ? service_url.size() : path;
    }
    const size_t last = service_url.rfind('/');
    if (last != std::string_view::npos && last >= floor) service_url = service_url.substr(0, last);
    return std::string(service_url);
}

std::string account_service_base_of(std::string_view service_url) {
    while (!service_url.empty() && service_url.back() == '/') service_url.remove_suffix(1);
    return std::string(service_url) + "/";
}

std::string resolve_service_url(std::string_view service_url, uint16_t own_port) {
    if (!service_url.starts_with('/')) return std::string(service_url);
    return "http://127.0.0.1:" + std::to_string(own_port) + std::string(service_url);
}

std::string service_url_for_address(std::string_view address) {
    std::string_view text = trim_whitespace(address);
    if (text.empty()) return default_account_service_url();
    std::string url(text);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    const bool scheme = url.starts_with("http://") || url.starts_with("https://");
    const size_t host_at = url.find("://") + 3;
    const size_t path_at = url.find('/', host_at);
    const std::string_view host = std::string_view(url).substr(host_at, path_at == std::string::npos ? std::string::npos : path_at - host_at);
    bool clean = scheme && !host.empty() && host.find('@') == std::string_view::npos;
    for (char c : url) clean = clean && static_cast<unsigned char>(c) > ' ' && c != 0x7F && c != '?' && c != '#';
    if (!clean) throw Error("That is not the address of a computer.", 400);
    url = std::string(without_trailing_slashes(url));
    if (path_at == std::string::npos || path_at >= url.size()) url += "/account";
    return url + "/";
}

asio::awaitable<std::string> account_service_url(std::shared_ptr<EngineState> engine) {
    std::string url;
    {
        auto config = co_await engine->config.read();
        url = config->account.service_url;
    }
    co_return resolve_service_url(url, own_node_port(*engine));
}

asio::awaitable<std::string> account_id_of(std::shared_ptr<EngineState> engine) {
    auto config = co_await engine->config.read();
    co_return config->account.account_id.value_or("");
}

asio::awaitable<UiPackPlace> ui_pack_place(std::shared_ptr<EngineState> engine) {
    auto reading = account_service_url(engine);
    const std::string service_url = co_await std::move(reading);
    UiPackPlace place;
    place.site = service_site(service_url);
    place.data_dir = engine->app_paths.data_dir;
    place.client = engine->http_client;
    co_return place;
}

asio::awaitable<std::string> account_service_base(std::shared_ptr<EngineState> engine) {
    auto reading = account_service_url(engine);
    std::string url = co_await std::move(reading);
    co_return account_service_base_of(url);
}

bool is_cacheable_account_read(std::string_view op) { return listed(kCacheableReads, op); }
bool leaves_account_cache_alone(std::string_view op) { return listed(kLeaveCacheAlone, op); }

std::string account_cache_key(std::string_view op, const nlohmann::json& body, std::string_view token) {
    std::string key(op);
    key += '\x01';
    key += compact(body);
    key += '\x01';
    key += token;
    return key;
}

AnswerAge answer_age(std::chrono::steady_clock::time_point fetched_at, std::chrono::steady_clock::time_point now) {
    const auto seconds = now > fetched_at ? std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at).count() : 0;
    if (seconds < 20) return AnswerAge::fresh;
    if (seconds < 600) return AnswerAge::stale;
    return AnswerAge::expired;
}

std::string account_unreachable_text(std::string_view service_url) {
    if (service_url.starts_with('/') || service_url == default_account_service_url()) return kAccountServiceUnreachable;
    const std::optional<Url> url = try_parse_url(service_url);
    if (!url || url->host.empty()) return kAccountServiceUnreachable;
    bool nearby = url->host == "localhost";
    if (const std::optional<IpAddress> ip = parse_ip_address(url->host)) {
        const AddressScope scope = address_scope(*ip);
        nearby = scope == AddressScope::loopback || scope == AddressScope::private_net || scope == AddressScope::link_local;
    }
    if (!nearby) return kAccountServiceUnreachable;
    return "Could not reach " + url->authority() + kAccountsComputerAway;
}

bool is_account_unreachable_text(std::string_view text) {
    return text == kAccountServiceUnreachable || (text.starts_with("Could not reach ") && text.ends_with(kAccountsComputerAway));
}

std::string account_refusal_text(const nlohmann::json& answer) {
    if (answer.is_object()) {
        auto it = answer.find("error");
        if (it != answer.end() && it->is_string()) return it->get<std::string>();
    }
    return kAccountServiceError;
}

asio::awaitable<nlohmann::json> account_post(const HttpClient& client, std::shared_ptr<EngineState> engine,
                                             BlockingPool& blocking, std::string op, nlohmann::json body,
                                             bool signed_in, std::optional<std::chrono::milliseconds> limit) {
    std::string setting;
    {
        auto config = co_await engine->config.read();
        setting = config->account.service_url;
    }
    const std::string base = account_service_base_of(resolve_service_url(setting, own_node_port(*engine)));
    HttpRequest request;
    request.method = "POST";
    request.timeout = limit;
    request.url = base + "api.php?op=" + op;
    request.headers.push_back({"content-type", "application/json"});
    request.body = compact(body);
    if (signed_in) {
        std::optional<std::string> token = co_await read_account_token(engine, blocking);
        if (!token) throw Error(kSignInFirst);
        request.headers.push_back({"authorization", "Bearer " + *token, true});
    }
    std::optional<ServiceAnswer> answer = co_await send_to_service(client, std::move(request), op);
    if (!answer) throw Error(signed_in ? account_unreachable_text(setting) : std::string(kAccountServiceUnreachable));
    if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->value);

    if (signed_in && answer->status == 401 && op != "login" && op != "signup" && says_signed_out(answer->value)) {
        SignedOutHook hook = engine->account_memory->signed_out_hook();
        if (hook) {
            auto reaction = hook(engine);
            co_await std::move(reaction);
        }
    }
    throw AccountServiceRefusal(account_refusal_text(answer->value), answer->status);
}

asio::awaitable<nlohmann::json> account_call(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             std::string op, nlohmann::json body, bool signed_in) {
    AccountMemory& memory = *engine->account_memory;
    std::shared_ptr<HttpClient> client = memory.account_client();
    if (signed_in && is_cacheable_account_read(op)) {
        std::optional<std::string> token = co_await read_account_token(engine, *blocking);
        std::string key = account_cache_key(op, body, token.value_or(""));
        if (std::optional<CachedAnswer> entry = memory.answers.find(key)) {
            const AnswerAge age = answer_age(entry->fetched_at, memory.clock());
            if (age == AnswerAge::stale) {
                auto executor = co_await asio::this_coro::executor;
                auto refresh = refresh_cached_answer(engine, blocking, op, body, key);
                asio::co_spawn(executor, std::move(refresh), asio::detached);
            }
            if (age != AnswerAge::expired) co_return *entry->answer;
        }
        const uint64_t generation = memory.answers.generation();
        nlohmann::json answer = co_await account_post(*client, engine, *blocking, std::move(op), std::move(body), true);
        memory.answers.store(key, CachedAnswer{memory.clock(), std::make_shared<const nlohmann::json>(answer)}, generation);
        co_return answer;
    }

    const bool empties = signed_in && !leaves_account_cache_alone(op);
    std::exception_ptr failure;
    nlohmann::json answer;
    try {
        answer = co_await account_post(*client, engine, *blocking, std::move(op), std::move(body), signed_in);
    } catch (...) {
        failure = std::current_exception();
    }
    if (empties) memory.answers.clear();
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

asio::awaitable<nlohmann::json> account_call_passed_on(std::shared_ptr<EngineState> engine,
                                                       std::shared_ptr<BlockingPool> blocking, std::string op,
                                                       nlohmann::json body) {
    try {
        co_return co_await account_call(std::move(engine), std::move(blocking), std::move(op), std::move(body), true);
    } catch (const AccountServiceRefusal& e) {
        const int status = e.service_status();
        if (status < 400 || status > 499 || status == 401) throw;
        throw Error(e.what(), status);
    }
}

}  // namespace corvane
