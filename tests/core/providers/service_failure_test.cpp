// What the person reads when a model service fails a chat request, through a real client against
// the local OpenAI-compatible stand-in, and the silence limit of a chat request.
#include <gtest/gtest.h>

#include <chrono>

#include "core/common/error.hpp"
#include "core/providers/async_test_util.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/service_failure.hpp"
#include "support/fake_model_services.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

using namespace corvane::test;

// The label is what the messages show in place of the id "svc", so the expected texts below depend
// on it.
ProviderConfig labelled(const std::string& base_url, Locality locality = Locality::cloud) {
    ProviderConfig c;
    c.base_url = base_url;
    c.locality = locality;
    c.label = "Test service";
    return c;
}

// The smallest useful request. Its content does not matter, since the fake service answers with
// whatever reply was set last.
ChatRequest hello() {
    ChatRequest req;
    req.model = "m";
    req.messages = {ModelMessage{Role::user, {TextPart{"hi"}}}};
    return req;
}

// Catches a failure that comes before the first event, which is thrown as an Error. A failure
// after the answer has begun arrives as an event instead, and would give "(no error)" here.
std::string chat_failure(const Provider& p) {
    try {
        chat_events(p, hello());
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Ends with the label that labelled() sets; the two have to change together.
constexpr const char* kWhere = "Settings › Your models › Test service";

TEST(ServiceFailures, EachRefusalNamesTheServiceWhatWentWrongAndWhereToFixIt) {
    FakeOpenAi fake;
    // One provider serves all the cases, since only the fake's reply changes between them.
    auto p = new_openai_provider("svc", labelled(fake.base_url()), "sk", HttpClient::create(), std::make_shared<ProviderCaches>());
    const std::string where = kWhere;
    // The status picks the advice: 401 and 403 point at the key, 404 at the model and address, 429
    // at the plan, and 500 and 503 at the service, while 400 gets no advice. The body adds the
    // service's own words in parentheses, found under "error.message", a plain "error" string,
    // "detail" or bare text. The line break in the last case becomes a space, so the message stays
    // on one line.
    const struct {
        FakeReply reply;
        std::string text;
    } cases[] = {
        {FakeReply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-***"}})"),
         "Test service did not accept the key (401 Unauthorized: Incorrect API key provided: sk-***). Check the key in " +
             where + "."},
        {FakeReply::json(403, R"({"error":"forbidden here"})"),
         "Test service did not accept the key (403 Forbidden: forbidden here). Check the key in " + where + "."},
        {FakeReply::json(404, R"({"detail":"Not Found"})"),
         "Test service does not know this model or address (404 Not Found: Not Found). Check the model and the address "
         "in " + where + "."},
        {FakeReply::json(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})"),
         "Test service takes no more requests for now: too many came at once, or the plan's limit is reached (429 Too "
         "Many Requests: Rate limit reached). Wait a minute and try again, or check the plan and the key in " + where + "."},
        {FakeReply::json(500, R"({"error":{"message":"Internal server error"}})"),
         "Test service failed on its side (500 Internal Server Error: Internal server error). Try again in a moment; if "
         "it keeps failing, check the service in " + where + " or pick another model."},
        // A page of markup says nothing useful; the status still does (and a 503 still counts as the
        // service being out of reach for the fallback to the default choices).
        {FakeReply::text(503, "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>"),
         "Test service failed on its side (503 Service Unavailable). Try again in a moment; if it keeps failing, check "
         "the service in " + where + " or pick another model."},
        {FakeReply::text(400, "the request exceeds\nthe available context size"),
         "Test service refused the request (400 Bad Request: the request exceeds the available context size)."},
    };
    for (const auto& c : cases) {
        fake.chat(c.reply);
        EXPECT_EQ(chat_failure(*p), c.text);
    }
}

TEST(ServiceFailures, WhatTheServiceSaidIsKeptShort) {
    // The error's type stands in when it has no message, and a number such as the code 5 is not
    // used as text. Spaces at the ends go, and a line break inside becomes one space. Markup gives
    // nothing even after leading spaces. Of 400 characters the first 300 stay, followed by an
    // ellipsis.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"error","error":{"type":"rate_limit_error"}})", "rate_limit_error"},
        {R"({"error":{"message":"  two\nlines  "}})", "two lines"},
        {R"({"message":"top"})", "top"},
        {R"({"error":{"code":5}})", ""},
        {"", ""},
        {"  <!DOCTYPE html><p>gateway</p>", ""},
        {std::string(400, 'x'), std::string(300, 'x') + "…"},
    };
    for (const auto& [answer, said] : cases) EXPECT_EQ(service_said(answer), said) << answer;
}

TEST(ServiceFailures, NamesAndSilenceLimits) {
    // A value set in the surrounding environment would replace the default limits checked below.
    ScopedEnv unset("MG_MODEL_SILENCE_SECS", std::nullopt);
    ProviderConfig plain;
    // A label of nothing but spaces counts as none, so the id takes its place in both the label
    // and the settings path.
    plain.label = " ";
    const ServiceFailures cloud = service_failures("groq-2", plain);
    EXPECT_EQ(cloud.label, "groq-2");
    EXPECT_EQ(cloud.place, "Settings › Your models › groq-2");
    EXPECT_EQ(cloud.silence_limit, std::chrono::seconds(60));
    EXPECT_EQ(cloud.silence(),
              "groq-2 sent nothing for 60 seconds. Check that it is running and reachable (Settings › Your models › groq-2).");
    // A local provider gets ten times the silence, 600 seconds instead of 60. Its text names the
    // runner on this computer rather than the id, points to another settings page and gives the
    // limit in minutes.
    plain.locality = Locality::local;
    const ServiceFailures own = service_failures("local", plain);
    EXPECT_EQ(own.silence_limit, std::chrono::seconds(600));
    EXPECT_EQ(own.silence(),
              "The model runner on this computer sent nothing for 10 minutes. Check that it is running and reachable "
              "(Settings › Local models).");
    // The variable goes ahead of the default for the locality. It is read on each call, so a
    // change between two calls takes effect.
    ScopedEnv quick("MG_MODEL_SILENCE_SECS", "1");
    EXPECT_EQ(service_failures("local", plain).silence_limit, std::chrono::seconds(1));
    // Zero is not accepted as a limit, so the cloud default of 60 seconds applies again.
    ScopedEnv wrong("MG_MODEL_SILENCE_SECS", "0");
    EXPECT_EQ(service_failures("x", ProviderConfig{}).silence_limit, std::chrono::seconds(60));
}

// A service that sends nothing for its limit fails the request, before its answer's head or between
// two pieces; one that keeps sending, however slowly, never does.
TEST(ServiceFailures, ASilentServiceEndsTheRequest) {
    // Set before the provider is built, so the short limit is in place from the start.
    ScopedEnv quick("MG_MODEL_SILENCE_SECS", "1");
    FakeOpenAi fake;
    auto p = new_openai_provider("svc", labelled(fake.base_url()), "sk", HttpClient::create(), std::make_shared<ProviderCaches>());
    const std::string silence =
        std::string("Test service sent nothing for 1 second. Check that it is running and reachable (") + kWhere + ").";

    // Nothing arrives, not even the head of the answer, so the failure is thrown and
    // chat_failure() returns its text.
    fake.chat(FakeReply::hang());
    EXPECT_EQ(chat_failure(*p), silence);

    // The answer has begun here, so the text already received stays and the failure follows as the
    // last event, with no done event after it.
    fake.chat(FakeReply::sse({openai_text("Hal")}).stall());
    EXPECT_EQ(chat_events(*p, hello()), (std::vector<ChatEvent>{TextEvent{"Hal"}, ErrorEvent{silence}}));

    // Six pieces at 400 ms apart take about two seconds in all, longer than the limit of one
    // second, but no single gap reaches it. A limit on the whole answer would fail here.
    FakeReply slow = openai_answer({"a", "b", "c", "d", "e", "f"});
    slow.delay = std::chrono::milliseconds(400);
    fake.chat(slow);
    EXPECT_EQ(chat_events(*p, hello()).size(), 7u);  // six texts and the done event
}

TEST(ServiceFailures, AServiceOutOfReachIsNamed) {
    // Nothing listens on this port, so the connection itself fails and there is no status to
    // report.
    const uint16_t closed = free_loopback_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(closed) + "/v1";
    auto p = new_openai_provider("svc", labelled(base), "sk", HttpClient::create(), std::make_shared<ProviderCaches>());
    const std::string text = chat_failure(*p);
    // The middle of the message is the system's own reason, whose wording differs between
    // platforms, so just the beginning and the end are compared. The address shown is the full
    // one, with the path of the chat call added to the base.
    EXPECT_TRUE(text.starts_with("Test service could not be reached (request to " + base + "/chat/completions failed: "))
        << text;
    EXPECT_TRUE(text.ends_with("). Check that it is running and that its address is right in " + std::string(kWhere) + "."))
        << text;
}

}  // namespace
}  // namespace corvane
