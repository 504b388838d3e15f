/*
 * Checks how hub search results are scored, summarised into cards and sorted, without the network
 * or this computer's real hardware. The scoring and card tests call the functions with literal
 * input and compare exact values, so a changed weight or limit breaks a row. The search test takes
 * the whole path through a fake server and looks at the request, the hits and the card file on
 * disk. It registers a new reply for the same route before each later search, so its steps depend
 * on their order.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/local/hub_search.hpp"
#include "support/run_async.hpp"
#include "support/error_of.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::FakeReply;
using test::run_async;

Hardware hub_machine(uint64_t ram_mb, std::optional<uint64_t> vram_mb = std::nullopt) {
    Hardware hw;
    hw.ram_mb = ram_mb;
    if (vram_mb) hw.gpu = Gpu{"card", "nvidia", *vram_mb, false};
    return hw;
}

TEST(HubSearch, Scores) {
    struct Case {
        std::string q, id;
        uint64_t downloads;
        int64_t score;
    };
    // The two abliterated rows share id and downloads: the score is -780 until the query itself
    // says abliterated, then 1220, a gain of 2000.
    const Case cases[] = {
        {"qwen3", "unsloth/Qwen3-8B-GGUF", 100000, 1550},
        {"deepseek", "deepseek-ai/DeepSeek-R1-GGUF", 5000, 1630},
        {"qwen3", "someone/Qwen3-8B-abliterated-GGUF", 99, -780},
        {"qwen3 abliterated", "someone/Qwen3-8B-abliterated-GGUF", 99, 1220},
        {"bartowski", "bartowski/Llama-3.2-3B-Instruct-GGUF", 5000, 430},
        {"a", "x/a", 9, 10},          // no search word
        {"phi-4", "y/Phi-4-GGUF", 0, 1200},  // the word "phi"
    };
    for (const auto& c : cases) EXPECT_EQ(hub_search_filter(c.q, c.id, c.downloads).score, c.score) << c.q << " " << c.id;
    HubFilter f = hub_search_filter("qwen3", "unsloth/Qwen3-8B-GGUF", 0);
    EXPECT_EQ(f.name, "Qwen3 8B");
    EXPECT_EQ(f.maker, "unsloth");
}

TEST(HubSearch, CardSummary) {
    // The number 5 among the tags must be passed over without an error, and the picture part must
    // be found although it lies in a subfolder and is written in capitals. The maker, Qwen, comes
    // from the base_model tag and not from the repository's owner.
    json model = {{"gguf", {{"chat_template", "{% if tools %}<think>"}, {"architecture", "Qwen3MoE"},
                            {"context_length", 131072}, {"total", 30000000000ull}}},
                  {"tags", {"base_model:quantized:Qwen/Qwen3-8B", "base_model:Qwen/Qwen3-8B", "license:apache-2.0", 5}},
                  {"siblings", {{{"rfilename", "sub/MMPROJ-x.gguf"}}}}};
    json card = hub_model_card_summary("unsloth/Qwen3-8B-GGUF", model, hub_machine(32768, 8192));
    EXPECT_EQ(card.dump(), R"({"architecture":"qwen3moe","code":false,"context":131072,"fit_about":"moe","license":)"
                           R"("apache-2.0","long":true,"maker":"Qwen","moe":true,"packager":"unsloth","params":30000000000,)"
                           R"("thinking":true,"tools":true,"vision":true})");
    EXPECT_EQ(hub_model_card_summary("Qwen/Qwen3-8B-GGUF", model, hub_machine(0))["packager"], "");

    // 131071 is one below the 131072 that counted as long above, so the limit lies exactly between
    // them.
    json plain = {{"gguf", {{"context_length", 131071}, {"total", 8000000000ull}}}, {"pipeline_tag", "text-generation"}};
    card = hub_model_card_summary("x/Coder-y", plain, hub_machine(16384));
    EXPECT_EQ(card["fit_about"], "ram");
    EXPECT_FALSE(card["long"].get<bool>());
    EXPECT_FALSE(card["vision"].get<bool>());
    EXPECT_TRUE(card["code"].get<bool>());
    EXPECT_EQ(card["maker"], "x");
    EXPECT_EQ(hub_model_card_summary("x/y", plain, hub_machine(4096))["fit_about"], "tight");
    EXPECT_EQ(hub_model_card_summary("x/y", plain, hub_machine(16384, 8192))["fit_about"], "gpu");
    // With 30 billion parameters and an 8192 MB card the answer is split at 32768 MB of RAM and
    // tight at 16384 MB. A name ending in A3B turns the same split case into moe, although this
    // hub data gives no architecture.
    plain["gguf"]["total"] = 30000000000ull;
    EXPECT_EQ(hub_model_card_summary("x/y", plain, hub_machine(32768, 8192))["fit_about"], "split");
    EXPECT_EQ(hub_model_card_summary("x/y-A3B", plain, hub_machine(32768, 8192))["fit_about"], "moe");
    EXPECT_EQ(hub_model_card_summary("x/y", plain, hub_machine(16384, 8192))["fit_about"], "tight");
    EXPECT_EQ(hub_model_card_summary("x/y", json::object(), hub_machine(16384))["fit_about"], "");
    EXPECT_TRUE(hub_model_card_summary("x/y", {{"tags", {"image-text-to-text"}}}, hub_machine(0))["vision"].get<bool>());
}

TEST(HubSearch, AsksTheHubOnceAndSortsTheHits) {
    FakeHttpServer hub;
    ScopedEnv address("MG_HUB_URL", hub.url());
    TempDir data;
    auto state = new_model_runner_state(AppPaths{data.path(), data.path()}, nullptr);
    // The hardware probe is pointed at folders inside the temporary one and its commands answer
    // nothing, so the cards do not depend on the machine running the tests. It is set before the
    // first search.
    HardwareSources sources;
    sources.proc_root = data / "proc";
    sources.sys_root = data / "sys";
    sources.run = [](const auto&, const auto&, auto) { return std::nullopt; };
    state->hardware.set_sources(sources);

    hub.on("GET", "/api/models", FakeReply::json(200, json::array({
        {{"id", "z/low"}, {"downloads", 5.0}},
        {{"id", "unsloth/Qwen3-8B-GGUF"}, {"downloads", 100000}, {"likes", 7}, {"lastModified", "2025-01-01"}},
        {{"id", "a/qwen3-a"}, {"downloads", 10}},
        {{"id", "b/qwen3-b"}, {"downloads", 10}},
        {{"downloads", -3}},
    }).dump()));
    auto client = HttpClient::create();
    auto hits = run_async(hub_search(state, client, "qwen3 ä/"));
    // The letter ä is two bytes in UTF-8, so it is escaped as %C3%A4; the space and the slash are
    // escaped too, so they cannot change the query.
    EXPECT_EQ(hub.last_request().target,
              "/api/models?search=qwen3%20%C3%A4%2F&filter=gguf&sort=downloads&direction=-1&limit=30&expand[]=gguf"
              "&expand[]=downloads&expand[]=likes&expand[]=lastModified&expand[]=gated&expand[]=tags"
              "&expand[]=pipeline_tag&expand[]=cardData&expand[]=siblings");
    std::vector<std::string> repos;
    for (const auto& h : hits) repos.push_back(h["repo"]);
    // The search words are "qwen3" and "ä": no name holds "ä", so no name scores; the trusted owner wins.
    EXPECT_EQ(repos.front(), "unsloth/Qwen3-8B-GGUF");
    EXPECT_EQ(hits.front()["name"], "Qwen3 8B");
    EXPECT_EQ(hits.front()["likes"], 7);
    EXPECT_EQ(hits.front()["updated"], "2025-01-01");
    EXPECT_TRUE(hits.front()["gated"].is_null());

    hits = run_async(hub_search(state, client, "qwen3"));
    repos.clear();
    for (const auto& h : hits) repos.push_back(h["repo"]);
    // The two hits with 10 downloads tie and stay in the order a, b. The entry without an id is
    // not dropped: it is answered with an empty repo and comes last.
    EXPECT_EQ(repos, (std::vector<std::string>{"unsloth/Qwen3-8B-GGUF", "a/qwen3-a", "b/qwen3-b", "z/low", ""}));
    EXPECT_EQ(hits[3]["downloads"], 5.0);  // answered as given, scored as none
    EXPECT_TRUE(fs::exists(data / "models/cards/unsloth-qwen3-8b-gguf.json"));

    // Valid JSON that is not a list means no hits, whereas a 503 and a body that is not JSON both
    // throw, each with its own text.
    hub.on("GET", "/api/models", FakeReply::json(200, R"({"not":"a list"})"));
    EXPECT_TRUE(run_async(hub_search(state, client, "x")).empty());
    hub.on("GET", "/api/models", FakeReply::text(503, "down"));
    EXPECT_EQ(test::error_of([&] { run_async(hub_search(state, client, "x")); }),
              "the model library answered 503 Service Unavailable");
    hub.on("GET", "/api/models", FakeReply::text(200, "<html>"));
    EXPECT_EQ(test::error_of([&] { run_async(hub_search(state, client, "x")); }),
              "error decoding response body: the answer is not JSON");
}

}  // namespace
}  // namespace corvane
