/*
 * Turns the ways a chat request can fail into sentences for the person and limits how long a wait
 * may last. service_failures settles label, place and limit for one service; send_chat_request
 * applies the limit to the answer's head, then wraps the body so that each later piece is awaited
 * under the same limit. An answer is handed back whatever its status; refusal words a failed one,
 * with service_said picking out the service's own words.
 */
#include "core/providers/service_failure.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/deadline.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Counted in code points, not bytes; the "…" that marks a cut is added on top.
constexpr size_t kSaidChars = 300;

// Gives nothing, so that the built-in limits apply, when the variable is unset, empty, below 1 or
// followed by other characters: "90" gives 90 s, while "90s" stops strtol at the "s" and is
// ignored.
std::optional<std::chrono::seconds> silence_from_env() {
    const char* text = env_text("MG_MODEL_SILENCE_SECS");
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1) return std::nullopt;
    return std::chrono::seconds(seconds);
}

// Minutes are used only for whole ones from 2 up, so the plural is always right: 600 gives "10
// minutes", 90 gives "90 seconds", 60 gives "60 seconds".
std::string span_text(std::chrono::seconds limit) {
    const auto n = limit.count();
    if (n >= 120 && n % 60 == 0) return fmt::format("{} minutes", n / 60);
    return fmt::format("{} second{}", n, n == 1 ? "" : "s");
}

// Starts the limit afresh for each piece, so a long answer may take any time as long as it keeps
// coming. The sentence is built beforehand and held here.
class SilenceLimitedBody final : public ByteStream {
public:
    SilenceLimitedBody(std::unique_ptr<ByteStream> body, std::chrono::seconds limit, std::string text)
        : body_(std::move(body)), limit_(limit), text_(std::move(text)) {}

    asio::awaitable<std::optional<std::string>> next_chunk() override {
        auto reading = body_->next_chunk();
        // Two levels of optional: the outer one is empty when the time ran out, the inner one when
        // the body has ended. Only the first is a failure.
        std::optional<std::optional<std::string>> chunk = co_await within(limit_, std::move(reading));
        if (!chunk) throw SilentService(text_);
        co_return std::move(*chunk);
    }

private:
    std::unique_ptr<ByteStream> body_;
    std::chrono::seconds limit_;
    std::string text_;
};

}  // namespace

ServiceFailures service_failures(std::string_view id, const ProviderConfig& config) {
    ServiceFailures out;
    out.label = config.label && !trim_whitespace(*config.label).empty() ? *config.label : std::string(id);
    if (id == "local") {
        out.label = "The model runner on this computer";
        out.place = "Settings › Local models";
    } else {
        // Uses the label chosen above, so a service whose label is missing or blank appears under
        // its id here too.
        out.place = "Settings › Your models › " + out.label;
    }
    // The environment value wins for both kinds of service. Without it the locality decides, not
    // the id.
    out.silence_limit = silence_from_env().value_or(config.locality == Locality::local ? kOwnServiceSilenceLimit
                                                                                        : kServiceSilenceLimit);
    return out;
}

std::string service_said(std::string_view answer) {
    // Invalid bytes are replaced before parsing, so one bad byte does not make the strict parser
    // reject an otherwise readable JSON error.
    std::string text = utf8_lossy(answer);
    const nlohmann::json body = try_parse_json_strict(text);
    std::string said;
    if (!body.is_discarded()) {
        // The first match wins: {"error":{"message":"bad model","type":"x"}} gives "bad model".
        // JSON with none of these members leaves the result empty rather than showing raw JSON.
        const nlohmann::json* error = json_member(body, "error");
        if (error && error->is_string()) said = error->get<std::string>();
        else if (const std::string* message = error ? json_text(*error, "message") : nullptr) said = *message;
        else if (const std::string* type = error ? json_text(*error, "type") : nullptr) said = *type;
        else if (const std::string* top = json_text(body, "message")) said = *top;
        else if (const std::string* detail = json_text(body, "detail")) said = *detail;
    } else if (!trim_whitespace(text).starts_with('<')) {
        said = std::move(text);
    }
    for (char& c : said)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    // Both views point into `said`, which must stay unchanged until the result is built. A cut
    // shorter than the trimmed text means something was dropped.
    const std::string_view trimmed = trim_whitespace(said);
    const std::string_view cut = utf8_prefix(trimmed, kSaidChars);
    return std::string(cut) + (cut.size() < trimmed.size() ? "…" : "");
}

std::string ServiceFailures::refusal(int status, std::string_view answer) const {
    const std::string said = service_said(answer);
    // Without useful words from the service, the brackets in the sentences below hold the status
    // text alone.
    const std::string what = http_status_text(status) + (said.empty() ? "" : ": " + said);
    if (status == 401 || status == 403)
        return fmt::format("{} did not accept the key ({}). Check the key in {}.", label, what, place);
    if (status == 404)
        return fmt::format("{} does not know this model or address ({}). Check the model and the address in {}.", label,
                           what, place);
    if (status == 429)
        return fmt::format("{} takes no more requests for now: too many came at once, or the plan's limit is reached ({}). "
                           "Wait a minute and try again, or check the plan and the key in {}.",
                           label, what, place);
    if (status >= 500 && status <= 599)
        return fmt::format("{} failed on its side ({}). Try again in a moment; if it keeps failing, check the service in {} "
                           "or pick another model.",
                           label, what, place);
    return fmt::format("{} refused the request ({}).", label, what);
}

std::string ServiceFailures::unreachable(std::string_view cause) const {
    return fmt::format("{} could not be reached ({}). Check that it is running and that its address is right in {}.", label,
                       cause, place);
}

std::string ServiceFailures::silence() const {
    return fmt::format("{} sent nothing for {}. Check that it is running and reachable ({}).", label,
                       span_text(silence_limit), place);
}

asio::awaitable<HttpResponse> send_chat_request(const HttpClient& client, HttpRequest request, const ServiceFailures& failures) {
    std::optional<std::string> cause;
    std::optional<HttpResponse> answer;
    try {
        auto sending = client.send(std::move(request));
        // Covers the wait until the head is there; an empty result means that the limit passed
        // first.
        answer = co_await within(failures.silence_limit, std::move(sending));
    } catch (const HttpSendError& e) {
        cause = e.what();
    }
    // Must come before the check for a missing answer: after a send error `answer` is empty too,
    // and the failure would be reported as silence.
    if (cause) throw Error(failures.unreachable(*cause));
    if (!answer) throw SilentService(failures.silence());
    answer->body = silence_limited(std::move(answer->body), failures);
    co_return std::move(*answer);
}

// Copies the limit and the finished sentence, so the returned body does not depend on `failures`
// staying alive.
std::unique_ptr<ByteStream> silence_limited(std::unique_ptr<ByteStream> body, const ServiceFailures& failures) {
    return std::make_unique<SilenceLimitedBody>(std::move(body), failures.silence_limit, failures.silence());
}

}  // namespace corvane
