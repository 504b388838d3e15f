// The media tools in whole turns against the local model stand-in: offered only when media is set
// up and granted, exactly those the settings make usable, and their calls answered with the
// markdown of the stored file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/turn/turn.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/fake_media_services.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::openai_answer;
using test::read_all_events;

// Two agents that differ in one grant: max has builtin:media, ann doesn't. The image key is stored
// from the start, but the media settings stay empty until the test fills them in.
class MediaTurn : public test::StandInTurnFixture {
protected:
    test::FakeMediaServices services;

    void SetUp() override {
        StandInTurnFixture::SetUp();
        add_agent("ann", "Ann");
        add_agent("max", "Max", "", [](AgentSpec& s) { s.tools = {"builtin:media"}; });
        Secrets secrets = load_secrets(paths);
        secrets["images_api_key"] = test::kImageKey;
        // Saved before load(); the settings later point to this entry by name, as
        // "secret:images_api_key", and don't hold the key.
        save_secrets(secrets, paths);
        load();
    }

    // Opens a new chat for each message, and chat then names the latest one. That is how the test
    // finds the files of the last turn.
    std::vector<json> send(const std::string& agent, const std::string& text) {
        open_chat(agent);
        std::vector<std::string> none;
        return runtime.run(read_all_events(runtime.run(run_agent_on_chat(engine, runtime.blocking, chat, text, none))));
    }
    // The index counts model requests over the whole test, not within one turn.
    std::vector<std::string> offered(size_t request_index) {
        std::vector<std::string> out;
        const json body = request(request_index);
        // A request may have no "tools" key at all, which means the same as none offered.
        if (!body.contains("tools")) return out;
        for (const auto& t : body["tools"]) {
            const std::string name = t["function"]["name"];
            if (name.starts_with("builtin__media__")) out.push_back(name);
        }
        return out;
    }
};

TEST_F(MediaTurn, OfferedWhenSetUpAndGranted) {
    openai.chat(openai_answer({"Hi."}));
    send("max", "hello");  // granted, but nothing is set up
    EXPECT_EQ(offered(0), std::vector<std::string>{});

    // Changed after load(), and the next turns already see it. Image needs its address here, music
    // its model; the other media tools get no settings and so aren't offered.
    edit_config([&](AppConfig& c) {
        c.media.images_url = services.images.url();
        c.media.images_secret = "secret:images_api_key";
        c.media.music_model = "musicgen-small";
    });
    openai.chat(openai_answer({"Hi."}));
    send("ann", "hello");  // set up, not granted
    EXPECT_EQ(offered(1), std::vector<std::string>{});

    // This turn makes two requests: number 2, answered by the call, and number 3, which carries
    // the result and gets the closing text.
    openai.chat(openai_answer({}, {FakeCall{"m", "builtin__media__image", R"({"prompt":"a red kite"})"}}));
    openai.chat(openai_answer({"Here it is."}));
    const std::vector<json> events = send("max", "draw a kite");
    EXPECT_EQ(offered(2), (std::vector<std::string>{"builtin__media__image", "builtin__media__music"}));
    json result;
    for (const auto& e : events)
        if (e["type"] == "tool_result") result = e;
    // If no tool result came, result is still null, and this stops the test before its output is
    // read.
    ASSERT_EQ(result["is_error"], false) << result;
    const std::vector<AttachmentInfo> files = list_chat_files(paths, chat);
    ASSERT_EQ(files.size(), 1u);
    // The file's name is taken from the listing, as the test can't know it beforehand.
    EXPECT_EQ(result["output"], "Done. Show the user exactly this markdown so they see the result:\n![" + files[0].name +
                                    "](/api/sessions/" + chat + "/files/" + files[0].name + ")");
    // The prompt reaches the image service just as the model wrote it.
    EXPECT_EQ(json::parse(services.images.last_request().body)["prompt"], "a red kite");
}

}  // namespace
}  // namespace corvane
