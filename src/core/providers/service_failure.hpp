// What the person reads when a model service fails a chat request, and how long a service may stay
// silent. Each text names the service as the page names it (its label, else its id), says what went
// wrong in words with the status and the useful part of what the service said, and where to fix it
// ("Settings › Your models › <service>"; the model runner on this computer: "Settings › Local
// models"). A service that sends nothing for its silence limit, waiting for the answer's head or
// for the next piece of its body, has failed the request: 60 seconds for a service elsewhere, 10
// minutes for one on the person's own computers (loading a model and reading a long chat there can
// take minutes before the first word); MG_MODEL_SILENCE_SECS (whole seconds, at least 1) sets both.
// Only the chat requests of the clients (provider.hpp) use this: model lists and key tests keep
// their own texts.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/config/records.hpp"

namespace corvane {

inline constexpr std::chrono::seconds kServiceSilenceLimit{60};
inline constexpr std::chrono::seconds kOwnServiceSilenceLimit{600};

// The failure of a service that fell silent; its text is the person's sentence.
class SilentService : public Error {
public:
    using Error::Error;
};

struct ServiceFailures {
    std::string label;  // the service as the page names it
    std::string place;  // where the person fixes it
    std::chrono::seconds silence_limit = kServiceSilenceLimit;

    // The failure of a chat request answered with `status` (not 2xx) and the body `answer`.
    std::string refusal(int status, std::string_view answer) const;
    // The failure of a chat request that got no answer (`cause`: the client's text).
    std::string unreachable(std::string_view cause) const;
    // "<label> sent nothing for <limit>. Check that it is running and reachable (<place>)."
    std::string silence() const;
};

// The texts and the silence limit of the configured service `id`.
ServiceFailures service_failures(std::string_view id, const ProviderConfig& config);

// The useful part of a failed answer's body: the message of a JSON error ("error" as text, or its
// "message" or else its "type", or a top-level "message" or "detail"), else the text itself unless
// it is a page of markup; on one line, at most 300 characters. Empty when nothing is useful.
std::string service_said(std::string_view answer);

// Sends a chat request and gives the answer's head: Error(unreachable) when no answer came,
// SilentService when the head did not come within the silence limit.
boost::asio::awaitable<HttpResponse> send_chat_request(const HttpClient& client, HttpRequest request,
                                                      const ServiceFailures& failures);

// The body of a chat answer whose reading fails with SilentService when no byte comes within the
// silence limit.
std::unique_ptr<ByteStream> silence_limited(std::unique_ptr<ByteStream> body, const ServiceFailures& failures);

}  // namespace corvane
