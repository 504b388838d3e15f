#include "core/account/account_client.hpp"

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/engine/engine.hpp"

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

// Posts `body` to the operation and gives the service's JSON answer. Throws Error with a text when
// the service cannot be reached within kAccountCallLimit, answers with a status of 400 or more (its
// "error" member when it gives one, else "account service answered <status>"), or answers
// something that is not JSON.
asio::awaitable<nlohmann::json> account_post(const HttpClient& client, std::string service_url, std::string op,
                                             nlohmann::json body) {
    HttpRequest request;
    request.method = "POST";
    request.url = account_operation_url(service_url, op);
    request.headers.push_back({"content-type", "application/json"});
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto step = post_and_read(client, std::move(request));
    std::optional<Answer> answer = co_await within(kAccountCallLimit, std::move(step));
    if (!answer) throw Error("the account service did not answer in time");
    nlohmann::json value = nlohmann::json::parse(answer->body, nullptr, false);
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
        nlohmann::json answer = co_await account_post(client, std::move(service_url), "content", nlohmann::json::object());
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
            nlohmann::json stored = nlohmann::json::parse(read_file(copy), nullptr, false);
            if (!stored.is_discarded()) return stored;
        } catch (const std::exception&) {
            // No copy yet.
        }
        return nlohmann::json{{"items", nlohmann::json::object()}, {"version", 0}};
    };
    co_return co_await run_blocking(blocking, std::move(read_copy));
}

asio::awaitable<void> send_error_report(std::shared_ptr<EngineState> engine, std::string text) {
    std::string service_url;
    {
        auto config = co_await engine->config.read();
        if (!config->account.report_errors) co_return;
        service_url = config->account.service_url;
    }
    nlohmann::json report{{"platform", "linux x86_64"}, {"text", std::move(text)}, {"version", "1.0.0"}};
    try {
        co_await account_post(*engine->http_client, std::move(service_url), "report", std::move(report));
    } catch (const std::exception&) {
        // A report that does not arrive is not told to anyone: it was only ever a courtesy.
    }
}

}  // namespace corvane
