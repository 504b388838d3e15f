// The agents' media tools: which are offered, the markdown of their answers, the checks of input
// pictures, and calls carried out against the fakes (the image API, the fal.ai queue, a ComfyUI
// stand-in) with the files stored in the chat.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/media/media_tools.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/error_of.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_media_services.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pictures.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeReply;

// Keeps the order of the definitions, so the comparisons below also check the order in which tools
// are offered.
std::vector<std::string> names_of(const std::vector<ToolDef>& tools) {
    std::vector<std::string> out;
    for (const ToolDef& t : tools) out.push_back(t.name);
    return out;
}

// A tool is offered when its kind has some way to be made: a chosen model, a non-empty `on` entry,
// or for pictures an image API URL or a ComfyUI workflow named image. The run tool needs both a
// ComfyUI URL and at least one workflow. Empty strings count as not set.
TEST(MediaToolDefinitions, OfferedByTheSettings) {
    // Only the second workflow has a description, so both forms of the listing show up in the run
    // tool's text below.
    const std::vector<WorkflowInfo> two = {{"image", {"prompt", "seed"}, ""}, {"upscale", {"picture"}, "Makes it big"}};
    struct Case {
        std::function<void(MediaConfig&)> set;
        std::vector<WorkflowInfo> workflows;
        std::vector<std::string> tools;
    } cases[] = {
        {[](MediaConfig&) {}, {}, {}},
        {[](MediaConfig& m) { m.video_model = "ltx"; }, {}, {"builtin__media__video"}},
        {[](MediaConfig& m) { m.comfy_url = "http://c"; }, two, {"builtin__media__image", "builtin__media__run"}},
        {[](MediaConfig& m) { m.comfy_url = "http://c"; }, {}, {}},
        {[](MediaConfig& m) { m.comfy_url = ""; }, two, {}},
        {[](MediaConfig& m) { m.images_url = "http://i"; m.comfy_url = "http://c"; }, {}, {"builtin__media__image"}},
        {[](MediaConfig& m) { m.images_url = ""; }, {}, {}},
        {[](MediaConfig& m) { m.on["music"] = "node-2"; m.on["video"] = ""; }, {}, {"builtin__media__music"}},
        {[](MediaConfig& m) { m.image_model = "cloud"; m.music_model = ""; },
         {}, {"builtin__media__image", "builtin__media__music"}},
    };
    for (const Case& c : cases) {
        // Each case starts from default settings, so nothing set by one case reaches the next.
        MediaConfig media;
        c.set(media);
        EXPECT_EQ(names_of(media_tool_definitions(media, c.workflows)), c.tools);
    }
    MediaConfig comfy;
    comfy.comfy_url = "http://c";
    const std::vector<ToolDef> tools = media_tool_definitions(comfy, two);
    // Index 1 is the run tool, as the image tool comes first. A workflow is listed with its
    // inputs, and the dash and description follow only when there is a description.
    EXPECT_EQ(tools[1].description,
              "Run any installed ComfyUI workflow by name with its inputs. Available: image (inputs: prompt, seed); "
              "upscale (inputs: picture) — Makes it big");
    EXPECT_EQ(tools[0].parameters["required"], json::array({"prompt"}));
    EXPECT_EQ(tools[0].parameters["properties"]["pictures"]["items"], (json{{"type", "string"}}));

    // Set up at all: what the turn asks before it offers anything.
    MediaConfig empty_on;
    empty_on.on["image"] = "";
    EXPECT_TRUE(media_set_up(empty_on));  // `on` counts when it is not empty, whatever it holds
    EXPECT_FALSE(media_set_up(MediaConfig{}));
}

// The type is matched by a lower-case prefix that includes the slash. "Image/PNG" and a bare
// "image" therefore both fall back to a plain link. Audio and video get a player and a link
// beneath it.
TEST(MediaToolAnswers, LinesByType) {
    EXPECT_EQ(media_file_lines("c1", "cat.png", "image/png"), "![cat.png](/api/sessions/c1/files/cat.png)");
    EXPECT_EQ(media_file_lines("c1", "b.wav", "audio/wav"),
              "<audio controls src=\"/api/sessions/c1/files/b.wav\"></audio>\n[b.wav](/api/sessions/c1/files/b.wav)");
    EXPECT_EQ(media_file_lines("c1", "v.mp4", "video/mp4"),
              "<video controls src=\"/api/sessions/c1/files/v.mp4\" style=\"max-width:100%\"></video>\n"
              "[v.mp4](/api/sessions/c1/files/v.mp4)");
    EXPECT_EQ(media_file_lines("c1", "p.png", "Image/PNG"), "[p.png](/api/sessions/c1/files/p.png)");
    EXPECT_EQ(media_file_lines("c1", "x", "image"), "[x](/api/sessions/c1/files/x)");
}

// Adds two agents with different folder rights and one chat to the turn fixture. The folders nest
// on purpose: mine lies inside shared, and outside lies next to it, so a path can be allowed by
// the shared folders and still be refused to the agent.
class MediaTools : public test::TurnFixture {
protected:
    TempDir elsewhere;  // outside the data folder, which is never shared
    fs::path shared;   // the shared folder of the file tools
    fs::path mine;     // the agent's own folder inside it
    fs::path outside;  // a folder that is not shared

    // The base set-up comes first because it provides the paths and the helpers used here. Agents
    // and shared folders are written before load(), and the chat is made after it, through the
    // loaded engine's chat store.
    void SetUp() override {
        TurnFixture::SetUp();
        shared = elsewhere.path() / "shared";
        mine = shared / "ann";
        outside = elsewhere.path() / "outside";
        for (const fs::path& p : {mine, outside}) create_dirs(p);
        add_agent("ann", "Ann", "", [this](AgentSpec& s) { s.folders = std::vector<std::string>{mine.string()}; });
        // Bob's list is present but empty, which means no folders at all and not a fall back to
        // the shared ones.
        add_agent("bob", "Bob", "", [](AgentSpec& s) { s.folders = std::vector<std::string>{}; });
        test::edit_config(paths, [this](AppConfig& c) { c.tools.roots = {shared.string()}; });
        load();
        chat = engine->chat_store.create_session("ann", std::nullopt, "Chat", {"fake", "m"}).id;
        fs::remove_all(workflows_dir(paths));  // the starter workflows come back when a test writes them
    }

    void settings(const std::function<void(AppConfig&)>& change) { edit_config(change); }
    // Runs a tool the way a turn would and waits for its result. An empty in_chat stands for the
    // fixture's own chat, which belongs to Ann.
    ToolResult call(const std::string& name, json args, const std::string& in_chat = "") {
        return runtime.run(run_media_tool(engine, *runtime.blocking, in_chat.empty() ? chat : in_chat, name, std::move(args)));
    }
    // Calls the check directly, without a tool around it. Ann's folder is passed only for her own
    // chat; for another chat the list of folders is empty.
    std::vector<std::string> pictures(json list, const std::string& in_chat = "") {
        const std::string at = in_chat.empty() ? chat : in_chat;
        auto work = [&] {
            std::vector<std::string> folders = {mine.string()};
            if (at != chat) folders.clear();
            return checked_pictures(list, paths, at, folders);
        };
        return work();
    }
    std::string picture_error(json list) {
        return test::error_of([&] { pictures(std::move(list)); });
    }
    // Writes a real 4 by 4 PNG, since the check looks at a file's contents, and hands the path
    // back so that a test can create and name a picture in one line.
    fs::path picture_at(const fs::path& path) {
        create_dirs(path.parent_path());
        write_file(path, test::png_bytes(4, 4));
        return path;
    }
    void attach(const std::string& name, const std::string& bytes) { save_chat_file(paths, chat, name, bytes); }

    std::string chat;
};

TEST_F(MediaTools, PicturesAreCheckedBeforeAnythingIsMade) {
    attach("cat.png", test::png_bytes(4, 4));
    // The name says picture but the bytes say PDF. The contents decide, so this file is refused
    // below in spite of its extension.
    attach("doc.png", "%PDF-1.7 not a picture");
    const fs::path a = picture_at(mine / "a.png");
    const fs::path away = picture_at(outside / "away.png");
    // A path through this link begins with Ann's folder but leads out of it. It must be refused,
    // so the check has to compare the resolved path and not just its beginning.
    fs::create_directory_symlink(outside, mine / "link");
    const std::string files = chat_files_dir(paths, chat)->string();

    EXPECT_EQ(pictures({"cat.png"}), std::vector<std::string>{files + "/cat.png"});
    // Blank entries and entries that are not strings are skipped, names are trimmed, and the order
    // is kept. A bare name is looked up in the chat's files, a full path in the agent's folders.
    EXPECT_EQ(pictures({"  ", 5, " cat.png ", a.string()}), (std::vector<std::string>{files + "/cat.png", a.string()}));
    // A lone string is not a list, so it yields no pictures instead of being read as one.
    EXPECT_EQ(pictures("cat.png"), std::vector<std::string>{});
    // The last two cases fix the order of the checks. Five good pictures fail on the limit, but
    // five good ones followed by doc.png fail on doc.png, so each entry is checked before the
    // number is.
    struct Case {
        json list;
        std::string text;
    } cases[] = {
        {{"photos/cat.png"}, "The picture photos/cat.png was not found. Attach it to the chat, or give its full path in "
                             "one of your folders."},
        {{"https://example.com/cat.png"}, "The picture https://example.com/cat.png was not found. Attach it to the "
                                          "chat, or give its full path in one of your folders."},
        {{away.string()}, "The picture " + away.string() + " is outside the folders this agent may use."},
        {{(mine / "link" / "away.png").string()},
         "The picture " + (mine / "link" / "away.png").string() + " is outside the folders this agent may use."},
        {{"doc.png"}, "doc.png is not a picture."},
        {{a.string(), a.string(), "cat.png", a.string(), "cat.png"}, "At most four pictures can be used at once."},
        {{a.string(), a.string(), a.string(), a.string(), a.string(), "doc.png"}, "doc.png is not a picture."},
    };
    for (const Case& c : cases) EXPECT_EQ(picture_error(c.list), c.text) << c.list;
    // Four is still allowed, and repeated pictures count each time: two files named twice give
    // four entries.
    EXPECT_EQ(pictures({a.string(), "cat.png", a.string(), "cat.png"}).size(), 4u);
}

TEST_F(MediaTools, TheAgentsFoldersNarrowTheSharedOnes) {
    // Ann's folder is inside the shared one; Bob has none; a chat without an agent gets the shared folders.
    const fs::path in_shared = picture_at(shared / "top.png");
    // A chosen model sends the call down a road that checks pictures. The image API road does not
    // refuse them, as RoadsAndStoredFiles shows.
    settings([](AppConfig& c) { c.media.image_model = "sdxl"; });
    // The folders come from the chat's agent, so a chat of Bob's is needed to try his.
    const std::string bobs = engine->chat_store.create_session("bob", std::nullopt, "Chat", {"fake", "m"}).id;
    const json args{{"prompt", "p"}, {"pictures", {in_shared.string()}}};
    EXPECT_EQ(call("builtin__media__image", args).text,
              "The picture " + in_shared.string() + " is outside the folders this agent may use.");
    EXPECT_EQ(call("builtin__media__image", args, bobs).text,
              "The picture " + in_shared.string() + " is outside the folders this agent may use.");
    // With no agent to read, the shared folders hold: the check passes and the (missing) engine answers.
    const ToolResult lost = call("builtin__media__image", args, "no-such-chat");
    // An error is expected either way, because no engine is installed. What matters is which error
    // it is: the folder check must not be the one that speaks.
    EXPECT_TRUE(lost.is_error);
    EXPECT_EQ(lost.text.find("outside the folders"), std::string::npos) << lost.text;
}

// Walks one chat through the image API, the cloud service and ComfyUI in turn. The settings pile
// up from step to step, so each step also shows which road wins while the earlier ones are still
// configured.
TEST_F(MediaTools, RoadsAndStoredFiles) {
    test::FakeMediaServices services;
    test::FakeHttpServer comfy;
    // A ComfyUI job takes three requests: posting the workflow gives an id, the history under that
    // id names the output files, and /view returns the bytes.
    comfy.on("POST", "/prompt", FakeReply::json(200, R"({"prompt_id": "p-1"})"));
    comfy.on("GET", "/history/p-1",
             FakeReply::json(200, R"({"p-1": {"outputs": {"9": {"images": [{"filename": "out.png", "type": "output"}]}}}})"));
    comfy.on("GET", "/view", FakeReply::text(200, "IMG"));

    // Nothing chosen and no ComfyUI: the image API, whose key is stored.
    Secrets secrets = load_secrets(paths);
    // The keys go into the secrets store, and the settings hold only a "secret:" reference to
    // them.
    secrets["images_api_key"] = test::kImageKey;
    secrets["media_cloud_video_key"] = test::kFalKey;
    save_secrets(secrets, paths);
    settings([&](AppConfig& c) {
        c.media.images_url = services.images.url();
        c.media.images_secret = "secret:images_api_key";
    });
    // The file given as a picture must not stop the call: this road makes the image from the
    // prompt and size without it.
    const ToolResult made = call("builtin__media__image", {{"prompt", "a cat"}, {"width", 256}, {"pictures", {"/etc/passwd"}}});
    ASSERT_FALSE(made.is_error) << made.text;
    const std::regex answer(R"(Done\. Show the user exactly this markdown so they see the result:\n!\[(image-\d{6}-0\.png)\]\(/api/sessions/)" +
                            chat + R"(/files/\1\))");
    // The whole answer has to match, and the back reference demands that the link ends in the same
    // file name that the picture is labelled with.
    EXPECT_TRUE(std::regex_match(made.text, answer)) << made.text;
    // Only the width was given, so the height is filled in as 1024.
    EXPECT_EQ(json::parse(services.images.last_request().body)["size"], "256x1024");
    EXPECT_EQ(list_chat_files(paths, chat).size(), 1u);

    // The video model is the cloud service: make_media goes to fal.ai, and a caller's own "images"
    // never gets there.
    settings([](AppConfig& c) {
        c.media.video_model = "cloud";
        c.media.cloud["video"] = {"fal", "", "", "secret:media_cloud_video_key"};
    });
    // The fake's result points at a file on the fake itself, so the clip is fetched from there and
    // then stored in the chat.
    services.fal_result({{"video", {{"url", services.file_url("clip", "video/mp4")}}}});
    const ToolResult clip = call("builtin__media__video", {{"prompt", "waves"}, {"images", {"/etc/passwd"}}});
    ASSERT_FALSE(clip.is_error) << clip.text;
    EXPECT_NE(clip.text.find("<video controls src="), std::string::npos) << clip.text;
    // The body is compared whole, so a leftover "images" entry, or any other extra field, would
    // fail here.
    EXPECT_EQ(json::parse(services.fal.requests("POST", "/fal-ai/ltx-video").back().body), (json{{"prompt", "waves"}}));

    // ComfyUI set: music without a chosen model and the image workflow go to it; two runs that make
    // out.png store it twice, never one over the other.
    settings([&](AppConfig& c) { c.media.comfy_url = comfy.url(); });
    // SetUp removed the workflows folder, so setting the URL alone is not enough: music is sent to
    // ComfyUI, which has no workflow to run for it.
    EXPECT_EQ(call("builtin__media__music", {{"tags", "jazz"}}).text, "no workflow named 'music' in " +
                                                                         (paths.data_dir / "workflows").string());
    write_default_workflows(paths);
    // The image API is still configured, yet the picture now goes to ComfyUI, because the image
    // workflow has just been written.
    const std::string first = call("builtin__media__image", {{"prompt", "a dog"}, {"pictures", {"x.png"}}}).text;
    const std::string second = call("builtin__media__run", {{"workflow", "image"}, {"inputs", {{"prompt", "a dog"}}}}).text;
    EXPECT_TRUE(first.ends_with("![out.png](/api/sessions/" + chat + "/files/out.png)")) << first;
    // Both jobs report out.png, so the second file gets a number before its extension and the
    // first one is kept.
    EXPECT_TRUE(second.ends_with("![out-2.png](/api/sessions/" + chat + "/files/out-2.png)")) << second;
    EXPECT_NE(comfy.requests("POST", "/prompt").front().body.find("a dog"), std::string::npos);

    // A name outside the known tools is answered with an error text and not an exception, even
    // when the arguments are not an object.
    EXPECT_EQ(call("builtin__media__draw", json::object()).text, "unknown media tool");
    EXPECT_TRUE(call("builtin__media__draw", json::array()).is_error);
}

TEST_F(MediaTools, TheRunToolWithoutInputsFillsTheDefaults) {
    test::FakeHttpServer comfy;
    comfy.on("POST", "/prompt", FakeReply::json(200, R"({"prompt_id": "p-1"})"));
    comfy.on("GET", "/history/p-1",
             FakeReply::json(200, R"({"p-1": {"outputs": {"9": {"images": [{"filename": "out.png", "type": "output"}]}}}})"));
    comfy.on("GET", "/view", FakeReply::text(200, "IMG"));
    settings([&](AppConfig& c) { c.media.comfy_url = comfy.url(); });
    // SetUp took the starter workflows away, so they must be written before a run can find
    // "image".
    write_default_workflows(paths);

    // No inputs at all, and inputs that are not an object: the workflow runs on its defaults.
    const ToolResult bare = call("builtin__media__run", {{"workflow", "image"}});
    ASSERT_FALSE(bare.is_error) << bare.text;
    EXPECT_TRUE(bare.text.ends_with("![out.png](/api/sessions/" + chat + "/files/out.png)")) << bare.text;
    const ToolResult odd = call("builtin__media__run", {{"workflow", "image"}, {"inputs", "a dog"}});
    ASSERT_FALSE(odd.is_error) << odd.text;
    // The "-2" shows that the second call really ran and stored a file of its own.
    EXPECT_TRUE(odd.text.ends_with("![out-2.png](/api/sessions/" + chat + "/files/out-2.png)")) << odd.text;

    const std::vector<test::RecordedRequest> sent = comfy.requests("POST", "/prompt");
    // An ASSERT, since the loop below would pass without checking anything if no request had been
    // sent.
    ASSERT_EQ(sent.size(), 2u);
    for (const test::RecordedRequest& r : sent) {
        // The posted body wraps the workflow in "prompt", and its nodes are keyed by id. The "a
        // dog" passed as a bare string must not end up as the text, so both graphs have to be the
        // same defaults: an empty text, the stock checkpoint and a width of 1024.
        const json graph = json::parse(r.body)["prompt"];
        EXPECT_EQ(graph["6"]["inputs"]["text"], "") << r.body;
        EXPECT_EQ(graph["4"]["inputs"]["ckpt_name"], "sd_xl_base_1.0.safetensors") << r.body;
        EXPECT_EQ(graph["5"]["inputs"]["width"], 1024) << r.body;
    }
    EXPECT_EQ(list_chat_files(paths, chat).size(), 2u);
}

// Failures can come at three points: the job is accepted and then fails, ComfyUI refuses it
// outright, or there is no such workflow to send. Each must come back as an error result with its
// own text.
TEST_F(MediaTools, ARunWhoseWorkflowFailsAnswersTheFailure) {
    test::FakeHttpServer comfy;
    // The job is accepted here, so the failure shows only later, in the history.
    comfy.on("POST", "/prompt", FakeReply::json(200, R"({"prompt_id": "p-1"})"));
    comfy.on("GET", "/history/p-1",
             FakeReply::json(200, R"({"p-1": {"status": {"status_str": "error", "messages": [["execution_error", )"
                                  R"({"node": "3"}]]}}})"));
    settings([&](AppConfig& c) { c.media.comfy_url = comfy.url(); });
    write_default_workflows(paths);
    // The messages are written out again as compact JSON, which is why the space after "node": in
    // the reply is gone here.
    const std::string failed = R"(ComfyUI job failed: [["execution_error",{"node":"3"}]])";

    // The job fails, with inputs and without.
    const ToolResult given = call("builtin__media__run", {{"workflow", "image"}, {"inputs", {{"prompt", "a dog"}}}});
    EXPECT_TRUE(given.is_error);
    EXPECT_EQ(given.text, failed);
    const ToolResult bare = call("builtin__media__run", {{"workflow", "image"}});
    EXPECT_TRUE(bare.is_error);
    EXPECT_EQ(bare.text, failed);
    // Both runs were really posted, so the matching errors came from the job's history and not
    // from an earlier check.
    ASSERT_EQ(comfy.requests("POST", "/prompt").size(), 2u);
    EXPECT_NE(comfy.requests("POST", "/prompt").front().body.find("a dog"), std::string::npos);

    // ComfyUI refuses the workflow, and a workflow that is not there.
    comfy.on("POST", "/prompt", FakeReply::json(400, R"({"error": {"message": "Prompt outputs failed validation"}})"));
    // The answer joins the HTTP status with the message taken from ComfyUI's own error body. Only
    // the beginning is compared.
    const ToolResult refused = call("builtin__media__run", {{"workflow", "image"}, {"inputs", {{"steps", 3}}}});
    EXPECT_TRUE(refused.is_error);
    EXPECT_TRUE(refused.text.starts_with("ComfyUI rejected the workflow (400 Bad Request): Prompt outputs failed validation"))
        << refused.text;
    const ToolResult missing = call("builtin__media__run", {{"workflow", "nope"}, {"inputs", {{"prompt", "x"}}}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "no workflow named 'nope' in " + (paths.data_dir / "workflows").string());
    // After four failed calls the chat must hold no file, so a failure leaves nothing half stored.
    EXPECT_TRUE(list_chat_files(paths, chat).empty());
}

// With no road set up, the error names the setting that is needed. Music is sent to ComfyUI by
// default and pictures to the image API, so the two name different settings.
TEST_F(MediaTools, WithoutAnythingSetTheRoadsSayWhatIsMissing) {
    EXPECT_EQ(call("builtin__media__music", {{"tags", "jazz"}}).text, "ComfyUI URL is not set (Settings › Picture, video, music)");
    // Arguments that are not an object do not cause an error of their own; the call gets as far as
    // the missing URL.
    EXPECT_EQ(call("builtin__media__image", 7).text, "no image API URL set");
    // A ComfyUI address alone does not draw pictures to it. Without an image workflow the call
    // still ends at the image API, and the address is not even tried.
    settings([](AppConfig& c) { c.media.comfy_url = "http://127.0.0.1:1"; });  // ComfyUI without image.json
    EXPECT_EQ(call("builtin__media__image", {{"prompt", "x"}}).text, "no image API URL set");
    write_default_workflows(paths);
    // Once the workflow exists the same call does go to ComfyUI. Nothing is expected to listen at
    // that address, so the error is now about the connection and no longer about a setting.
    EXPECT_TRUE(call("builtin__media__image", {{"prompt", "x"}}).text.starts_with("ComfyUI not reachable at "));
}

}  // namespace
}  // namespace corvane
