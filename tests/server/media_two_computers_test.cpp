// Media made on another computer of the account: two nodes on loopback, the second with the local
// engine's stand-in. The first computer's "Try it" and its agents' media tools send the kind that
// `on` names there, and the file comes back from the second computer's engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/service/account_computers.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/media/media_tools.hpp"
#include "core/runtime/model_files.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/chat_files/chat_files.hpp"
#include "server/two_computers.hpp"
#include "support/fake_engine.hpp"
#include "support/test_pictures.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class MediaElsewhere : public TwoComputers {
protected:
    std::unique_ptr<FakeEngine> engine;

    void SetUp() override {
        engine = std::make_unique<FakeEngine>(there.paths.data_dir, there.dir.path() / "engine");
        there.edit_config([](AppConfig& c) { c.media.image_model = "sdxl"; });
        here.edit_config([this](AppConfig& c) {
            c.media.on["image"] = there.id;
            c.media.on["video"] = "a-computer-that-is-gone";
        });
        const fs::path weights =
            media_hub_model_dir(there.paths, "stabilityai/stable-diffusion-xl-base-1.0") / "blobs" / "weights";
        create_dirs(weights.parent_path());
        write_file(weights, "");
        fs::resize_file(weights, 6'000'000'000);
        // Signed in, so that a computer it does not know is looked up in the account's list.
        here.set_secret("account_token", "token-here");
        start_both();
    }
    void TearDown() override {
        if (there.node) stop_all_runners(*there.engine->runner_table);
        TwoComputers::TearDown();
    }
    json engine_job() {
        json job;
        for (const auto& r : engine->requests())
            if (r["path"] == "/image") job = json::parse(r["body"].get<std::string>());
        return job;
    }
};

TEST_F(MediaElsewhere, TryAndToolsComeBackFromTheOtherComputersEngine) {
    const std::string start = png_bytes(4, 4);
    HttpReply tried = here.call("POST", "/api/media/try",
                                json{{"prompt", "a fox"}, {"picture_b64", base64_encode(start)}, {"picture_name", "fox.png"}}.dump());
    ASSERT_EQ(tried.status, 200) << tried.body;
    const json made = json::parse(tried.body);
    EXPECT_EQ(made["mime"], "image/png");
    EXPECT_TRUE(base64_decode(made["b64"].get<std::string>())->starts_with("\x89PNG"));
    json job = engine_job();
    ASSERT_EQ(job["images"].size(), 1u);
    EXPECT_EQ(fs::path(job["images"][0].get<std::string>()).filename(), "0-fox.png");
    EXPECT_EQ(job["prompt"], "a fox");
    EXPECT_EQ(here.others->calls(), std::vector<std::string>{there.id + " POST /api/media/make"});
    EXPECT_TRUE(fs::is_empty(here.paths.data_dir / "tmp"));

    // An agent's picture tool with a picture attached to its chat.
    const std::string chat = here.store().create_session("assistant", std::nullopt, "Chat", {"fake", "m"}).id;
    save_chat_file(here.paths, chat, "cat.png", start);
    const ToolResult out = here.on_node(run_media_tool(here.engine, *here.node->context()->blocking, chat,
                                                       "builtin__media__image",
                                                       {{"prompt", "a cat"}, {"pictures", {"cat.png"}}, {"images", {"/etc/hosts"}}}));
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_NE(out.text.find("](/api/sessions/" + chat + "/files/image-"), std::string::npos) << out.text;
    job = engine_job();
    ASSERT_EQ(job["images"].size(), 1u);
    EXPECT_EQ(fs::path(job["images"][0].get<std::string>()).filename(), "0-cat.png");
    EXPECT_EQ(list_chat_files(here.paths, chat).size(), 2u);

    // The other computer's refusal comes back as it is; a computer that cannot be reached says so.
    const HttpReply refused = here.call("POST", "/api/media/try", json{{"kind", "video"}, {"prompt", "waves"}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body)["error"], kComputerNotOnAccount);
}

}  // namespace
}  // namespace corvane::test
