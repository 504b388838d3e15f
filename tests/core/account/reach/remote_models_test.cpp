// Reading another computer's answer about its models: which answers give a list and which a reason,
// which models are worth offering here, and which computers lack their copy of the account key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/reach/remote_models.hpp"
#include "core/common/error.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A 200 is not enough for a list: the body must parse and be a bare JSON array, so an object
// holding an empty `models` array is turned down as well. For failures the status picks the
// sentence first.
TEST(RemoteModels, AnswersThatAreNoModelListBecomeReasons) {
    struct Case {
        int status;
        std::string body;
        std::string reason;
    };
    // The two "locked" rows differ only in status: 423 gives the password reason, while 500 quotes
    // the text after the number. An `error` that is empty or an object adds nothing, so those
    // answers stop at "(404)" and "(502)".
    const Case cases[] = {
        {200, R"({"models": []})", "Desk answered, but not with its model list."},
        {204, "", "Desk answered, but not with its model list."},
        {200, "<html>", "Desk answered, but not with its model list."},
        {401, R"({"error": "bad key"})", "Desk refused this device's key. Open Corvane on Desk once so it can renew it."},
        {500, "oops", "Desk answered with an error (500)"},
        {503, R"({"error": "busy"})", "Desk answered with an error (503): busy"},
        {404, R"({"error": ""})", "Desk answered with an error (404)"},
        {502, R"({"error": {"message": "x"}})", "Desk answered with an error (502)"},
        {423, R"({"error": "locked"})", "Desk needs your password once. Open Corvane on Desk, then Settings › Your devices."},
        {500, R"({"error": "locked"})", "Desk answered with an error (500): locked"},
    };
    for (const auto& c : cases) {
        RemoteModels got = read_remote_models("Desk", c.status, c.body);
        // This has to stop the test, since std::get on the next line throws when the variant holds
        // the other alternative.
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.status << " " << c.body;
        EXPECT_EQ(std::get<std::string>(got), c.reason);
    }
    // Entries are not checked at this stage: the number 7 stays in the list beside the object, so
    // take_remote_models has to cope with values that are not objects.
    RemoteModels list = read_remote_models("Desk", 200, R"([{"key": "a/b"}, 7])");
    ASSERT_TRUE(std::holds_alternative<std::vector<json>>(list));
    EXPECT_EQ(std::get<0>(list), (std::vector<json>{json{{"key", "a/b"}}, 7}));

    // Judged by the failure's status, not its text.
    EXPECT_EQ(unreachable_reason("Desk", Error("locked", 423)),
              "This device needs your password once to use Desk. Settings › Your devices.");
    // Other failures keep their own words, whether they come as an Error with another status or as
    // a plain std::runtime_error.
    EXPECT_EQ(unreachable_reason("Desk", Error("locked", 502)), "locked");
    EXPECT_EQ(unreachable_reason("Desk", std::runtime_error("connection refused")), "connection refused");
    EXPECT_EQ(no_answer_reason("Desk", 8), "Desk did not answer within 8 seconds. It may be off, asleep or offline.");
}

TEST(RemoteModels, OnlyModelsWorthOfferingAreTakenAndMarkedWithTheirComputer) {
    // With gpt-4o offered here, the svc and other rows go as duplicates, while local/gpt-4o stays
    // although its model name is the same. The starter and pc-abc rows are dropped in both calls
    // even though their keys are usable text. That leaves 2 of the 10 values, or 4 when nothing is
    // offered here.
    const std::vector<json> values = {
        json{{"provider", "openai"}, {"model", "gpt-x"}, {"key", "openai/gpt-x"}, {"locality", "cloud"},
             {"label", "GPT X"}, {"node", "old"}, {"tools", true}},
        json{{"provider", "svc"}, {"model", "gpt-4o"}, {"key", "svc/gpt-4o"}, {"locality", "cloud"}},  // offered here
        json{{"provider", "local"}, {"model", "gpt-4o"}, {"key", "local/gpt-4o"}, {"locality", "local"}},
        json{{"provider", "other"}, {"model", "gpt-4o"}, {"key", "other/gpt-4o"}},  // no locality: not local
        json{{"provider", "starter"}, {"model", "s"}, {"key", "starter/s"}, {"locality", "cloud"}},
        json{{"provider", "pc-abc"}, {"model", "m"}, {"key", "pc-abc/m"}, {"locality", "local"}},
        json{{"provider", "x"}, {"model", "m"}, {"key", ""}, {"locality", "local"}},
        json{{"provider", "x"}, {"model", "m"}, {"key", 5}, {"locality", "local"}},
        json("x/m"),
        json::array(),
    };
    auto taken = take_remote_models(values, "N1", "Desk", {"gpt-4o"});
    ASSERT_EQ(taken.size(), 2u);
    // The key gains the prefix "@N1/", the old `node` value is overwritten, `node_name` is added,
    // and fields such as `tools` come through unchanged.
    EXPECT_EQ(taken[0], (json{{"provider", "openai"}, {"model", "gpt-x"}, {"key", "@N1/openai/gpt-x"},
                              {"locality", "cloud"}, {"label", "GPT X"}, {"node", "N1"}, {"node_name", "Desk"},
                              {"tools", true}}));
    EXPECT_EQ(taken[1]["key"], "@N1/local/gpt-4o");

    // Without cloud models here, no cloud model is passed over as a duplicate.
    EXPECT_EQ(take_remote_models(values, "N1", "Desk", {}).size(), 4u);
}

TEST(RemoteModels, ListsDifferByKeyAndLabelOnly) {
    const json a{{"key", "@n/a"}, {"label", "A"}, {"size_bytes", 1}};
    const json b{{"key", "@n/b"}};
    json a_bigger = a;
    a_bigger["size_bytes"] = 2;
    json a_renamed = a;
    a_renamed["label"] = "A2";
    // The second list has another order and another size for "@n/a", and still counts as the same.
    EXPECT_FALSE(models_differ({a, b}, {b, a_bigger}));
    EXPECT_TRUE(models_differ({a, b}, {b, a_renamed}));
    EXPECT_TRUE(models_differ({a, b}, {a}));
    EXPECT_FALSE(models_differ({}, {}));
}

TEST(RemoteModels, ComputersWithoutTheirKeyCopyAreNamed) {
    // Only d2 and d3 are to be named: "me" is this computer, p1 is a phone, and d1 has its copy. A
    // missing `wrapped_key` and an empty one count alike, and the text entry is skipped.
    const json listed = {{"nodes", json::array({
                              json{{"node_id", "me"}, {"name", "Here"}, {"wrapped_key", ""}},
                              json{{"node_id", "p1"}, {"name", "Phone"}, {"kind", "phone"}},
                              json{{"node_id", "d1"}, {"name", "Desk"}, {"wrapped_key", "k"}},
                              json{{"node_id", "d2"}, {"name", "Attic"}},
                              json{{"node_id", "d3"}, {"name", 4}, {"wrapped_key", ""}},
                              json("junk"),
                          })}};
    auto entries = keyless_computer_entries(listed, "me");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (json{{"node", "d2"},
                                {"name", "Attic"},
                                {"reason", "Attic needs your password once. Open Corvane on Attic, then Settings › Your devices."}}));
    // The name of d3 is a number, so a general wording takes its place.
    EXPECT_EQ(entries[1]["name"], "Another computer");
    EXPECT_TRUE(keyless_computer_entries(json::array(), "me").empty());
}

}  // namespace
}  // namespace corvane
