// How a key test of a model service is told to the person.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/providers/provider.hpp"
#include "server/api/handlers/providers.hpp"

namespace corvane {
namespace {

using nlohmann::json;

json reply_body(const http::Response& r) { return json::parse(r.body); }

TEST(HandlerProviders, KeyTestWording) {
    // The sentence follows the status the service answered with, never digits in a text.
    struct Case {
        std::string error;
        int status;
        std::string sentence;
    };
    const Case cases[] = {
        {"403 Forbidden {\"error\":\"WorkSpace required\"}", 403,
         "This key is for a whole organization. Add the workspace ID under Advanced, or make a key for one workspace "
         "(Default is fine)."},
        {"401 Unauthorized bad key", 401, "The key was refused. Check the API key."},
        {"403 Forbidden", 403, "The key was refused. Check the API key."},
        {"404 Not Found", 404, "Nothing answers at that address. Check the address under Advanced."},
        {"429 Too Many Requests", 429, "The service says too many requests or no credit left on this key."},
        {"error sending request: DNS lookup failed", 0,
         "The service could not be reached. Check the internet connection."},
        {"operation timed out", 0, "The service could not be reached. Check the internet connection."},
        {"500 workspace broken", 500, "The service refused the test."},
        {"401 is what the address said, but no service answered", 0, "The service refused the test."},
        {"40", 0, "The service refused the test."},
    };
    for (const auto& c : cases) {
        auto r = friendly_provider_error(c.error, c.status);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(reply_body(r), (json{{"detail", c.error}, {"error", c.sentence}, {"ok", false}})) << c.error;
    }
    ProviderModel named = make_provider_model("p", "m-1", Locality::cloud);
    named.label = "Model One";
    ProviderModel plain = make_provider_model("p", "m-2", Locality::cloud);
    EXPECT_EQ(reply_body(friendly_provider_error(std::vector<ProviderModel>{named, plain})),
              (json{{"models", {"Model One", "m-2"}}, {"ok", true}}));
    EXPECT_EQ(reply_body(friendly_provider_error(std::vector<ProviderModel>{})),
              (json{{"error", "The service answered but offered no models to this key."}, {"ok", false}}));
}

}  // namespace
}  // namespace corvane
