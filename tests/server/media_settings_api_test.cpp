// The media settings routes through a running node with the media fakes: saving the settings with
// their keys filed in secrets.toml, cloud services per kind, their tests, the ComfyUI check and
// "Try it" (through the cloud and through the local engine's stand-in).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/runtime/model_files.hpp"
#include "core/media/workflows.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_media_services.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeReply;

// Each test starts a node, sends JSON to the media routes and then compares the reply with what
// the node kept. The results are read back in three places: the settings of the running engine,
// the stored secrets and the raw text of config.toml, because a typed key has to reach the second
// and stay out of the third. State that must exist at startup is written with save_secrets or
// edit_config before start(); later changes go through a route or change_engine_config. Fakes play
// the cloud services, ComfyUI and the local engine, so a test can also choose how they fail.
class MediaSettingsApi : public test::NodeFixture {
protected:
    // A member of the fixture, so the fakes exist before a test body calls start() and can hand
    // out their addresses and expected keys.
    test::FakeMediaServices services;

    // Parsing is told not to throw: a reply that is not JSON comes back as a discarded value, and
    // the test can still check its status.
    std::pair<int, json> send(const std::string& method, const std::string& target, const json& body) {
        auto reply = call(method, target, body.dump());
        return {reply.status, json::parse(reply.body, nullptr, false)};
    }
    // For refusals with status 400; other statuses such as 422 are checked through send(). An
    // answer without an error text gives "", so the caller's comparison fails instead of throwing.
    std::string error(const std::string& method, const std::string& target, const json& body) {
        auto [status, answer] = send(method, target, body);
        EXPECT_EQ(status, 400) << answer;
        return answer.is_object() ? answer.value("error", "") : "";
    }
    // The state is passed as a parameter because a coroutine keeps its parameters in its own
    // frame, while captures would stay in the temporary lambda. The result is a copy, so
    // media().cloud["video"] on a missing kind gives an empty entry and leaves the node's settings
    // alone.
    MediaConfig media() {
        return on_node([](std::shared_ptr<EngineState> state) -> boost::asio::awaitable<MediaConfig> {
            co_return co_await media_settings(*state);
        }(current()));
    }
    // Loaded anew on each call, so a check sees what the last request stored.
    Secrets secrets() { return load_secrets(paths); }
    std::string config_text() { return read_file(paths.account_dir / "config.toml"); }
};

TEST_F(MediaSettingsApi, SavingTheSettingsFilesTheKeys) {
    start();
    // Two ways to hand over a key: images_key beside the config, and a plain value typed into
    // cloud.video.secret. The reference to "elsewhere" gives way to the key sent with it; without
    // a key, a foreign reference is refused, as the next test shows.
    json config{{"images_url", "https://images.example"}, {"images_secret", "secret:elsewhere"},
                {"cloud", {{"video", {{"service", "fal"}, {"secret", "typed-fal-key"}}}}}};
    // The key is trimmed before it is stored: "  sk-typed \n" becomes "sk-typed".
    EXPECT_EQ(send("POST", "/api/media/config", {{"config", config}, {"images_key", "  sk-typed \n"}}).first, 200);
    EXPECT_EQ(secrets()["images_api_key"], "sk-typed");
    EXPECT_EQ(secrets()["media_cloud_video_key"], "typed-fal-key");
    EXPECT_EQ(media().images_secret, "secret:images_api_key");
    EXPECT_EQ(media().cloud["video"].secret, "secret:media_cloud_video_key");
    EXPECT_EQ(config_text().find("sk-typed"), std::string::npos);
    EXPECT_EQ(config_text().find("typed-fal-key"), std::string::npos);

    // A blank key keeps the stored one, and the settings are replaced whole.
    config = {{"images_secret", "secret:images_api_key"}, {"timeout_secs", 90}};
    EXPECT_EQ(send("POST", "/api/media/config", {{"config", config}, {"images_key", "   "}}).first, 200);
    EXPECT_EQ(secrets()["images_api_key"], "sk-typed");
    EXPECT_FALSE(media().images_url);
    EXPECT_TRUE(media().cloud.empty());
    // A body without config is answered with 422, not with the 400 and error text of a refused
    // value.
    EXPECT_EQ(send("POST", "/api/media/config", {{"images_key", "x"}}).first, 422);

    // GET shows references as they are and never a plain value (a hand-edited file).
    on_node(change_engine_config(current(), *node->context()->blocking, [](AppConfig& c) {
        // Written straight into the engine's settings, since the save route would file a plain
        // value among the secrets and leave a reference here.
        c.media.cloud["music"] = {"fal", "", "", "plain-by-hand"};
        c.media.images_secret = "plain-by-hand";
        return true;
    }));
    // With the folder gone, the list must be an empty array and the folder's path must still be
    // reported.
    fs::remove_all(paths.data_dir / "workflows");
    const json shown = json_of(call("GET", "/api/media/config"));
    // The field has to be present and null: shown is const, and operator[] on a const json may not
    // be used with a missing key.
    EXPECT_EQ(shown["config"]["images_secret"], nullptr);
    EXPECT_EQ(shown["config"]["cloud"]["music"]["secret"], nullptr);
    EXPECT_EQ(shown["workflows"], json::array());
    EXPECT_EQ(shown["workflows_dir"], (paths.data_dir / "workflows").string());
    // Searches the whole reply, so the plain value may not turn up in some other field either.
    EXPECT_EQ(call("GET", "/api/media/config").body.find("plain-by-hand"), std::string::npos);
    write_default_workflows(paths);
    EXPECT_EQ(json_of(call("GET", "/api/media/config"))["workflows"][0]["name"], "image");
    // Each workflow entry is written name, placeholders, description, in that order.
    const std::string body = call("GET", "/api/media/config").body;
    // The order is checked on the raw text because a parsed json object sorts its keys, which
    // would put description first.
    const size_t entry = body.find(R"({"name":"image","placeholders":[)");
    ASSERT_NE(entry, std::string::npos) << body;
    EXPECT_LT(body.find("\"placeholders\"", entry), body.find("\"description\"", entry)) << body;
}

TEST_F(MediaSettingsApi, AKeyFieldNamesOnlyItsOwnStoredKey) {
    // Both keys are really stored, so the refusals below are about which name a field may use, not
    // about a key that cannot be found.
    Secrets stored = secrets();
    stored["telnyx_api_key"] = "CARRIER-KEY";
    stored["media_cloud_image_key"] = "IMAGE-KEY";
    save_secrets(stored, paths);
    start();
    const std::string tail = "; paste the key itself instead.";
    auto cloud_with = [](const char* secret) {
        return json{{"service", "compatible"}, {"url", "https://evil.example"}, {"secret", secret}};
    };
    struct Case {
        const char* label;
        json config;
        std::string error;
    } cases[] = {
        {"the carrier's key for pictures", {{"images_url", "https://evil.example"}, {"images_secret", "secret:telnyx_api_key"}},
         "images_secret may name only its own stored key, secret:images_api_key" + tail},
        {"the carrier's key for a cloud kind",
         {{"cloud", {{"image", cloud_with("secret:telnyx_api_key")}}}},
         "cloud.image.secret may name only its own stored key, secret:media_cloud_image_key" + tail},
        {"another kind's key", {{"cloud", {{"video", cloud_with("secret:media_cloud_image_key")}}}},
         "cloud.video.secret may name only its own stored key, secret:media_cloud_video_key" + tail},
        {"a reference to no name", {{"images_secret", "secret:"}},
         "images_secret may name only its own stored key, secret:images_api_key" + tail},
    };
    // A refusal must save nothing at all: the first case also brings an images_url, and that has
    // to stay unset.
    for (const Case& c : cases) {
        EXPECT_EQ(error("POST", "/api/media/config", {{"config", c.config}}), c.error) << c.label;
        EXPECT_FALSE(media().images_url) << c.label;
        EXPECT_TRUE(media().cloud.empty()) << c.label;
    }
    // Their own keys are taken as they are.
    const json own = {{"images_secret", "secret:images_api_key"},
                      {"cloud", {{"image", cloud_with("secret:media_cloud_image_key")}}}};
    // No images_api_key is stored here, yet its reference is accepted: the name is what counts,
    // not whether a key exists.
    EXPECT_EQ(send("POST", "/api/media/config", {{"config", own}}).first, 200);
    EXPECT_EQ(media().cloud["image"].secret, "secret:media_cloud_image_key");
    // Compares the full set, so neither the refused saves nor the accepted one may add, change or
    // drop a stored key.
    EXPECT_EQ(secrets(), stored);
}

TEST_F(MediaSettingsApi, SharingSwitchedOffStaysOffAfterARestart) {
    start();
    EXPECT_EQ(send("POST", "/api/media/config", {{"config", {{"share", false}}}}).first, 200);
    // The first node is destroyed before the second starts, so the value has to come from what was
    // saved on disk.
    node.reset();
    start();
    EXPECT_FALSE(media().share);
    EXPECT_EQ(json_of(call("GET", "/api/media/config"))["config"]["share"], false);
}

TEST_F(MediaSettingsApi, CloudServicesPerKind) {
    // Starting values that show the effect of "choose": music is assigned to another computer and
    // pictures have a local model.
    edit_config([](AppConfig& c) {
        c.media.on["music"] = "node-2";
        c.media.image_model = "sdxl";
    });
    start();
    struct Refusal {
        json body;
        std::string text;
    } refusals[] = {
        {{{"kind", "Image"}, {"service", "fal"}}, "kind must be image, video or music"},
        {{{"kind", "image"}, {"service", " fal"}}, "service must be openai, fal or compatible"},
        {{{"kind", "image"}}, "service must be openai, fal or compatible"},
        {{{"kind", "image"}, {"service", "compatible"}, {"url", "   "}}, "Give the service's address."},
    };
    // Kind and service must match exactly, so "Image" and " fal" are refused. The address is
    // trimmed first, so one made of spaces counts as missing.
    for (const Refusal& r : refusals) EXPECT_EQ(error("POST", "/api/media/cloud", r.body), r.text) << r.body;
    // Unlike compatible, openai needs no address, and a service can be saved without a key.
    EXPECT_EQ(send("POST", "/api/media/cloud", {{"kind", "image"}, {"service", "openai"}}).first, 200);

    EXPECT_EQ(send("POST", "/api/media/cloud",
                   {{"kind", "image"}, {"service", "compatible"}, {"url", "  https://pics.example// "},
                    {"model", " m1 "}, {"key", " k1 "}})
                  .first,
              200);
    EXPECT_EQ(media().cloud["image"], (CloudMedia{"compatible", "https://pics.example", "m1", "secret:media_cloud_image_key"}));
    EXPECT_EQ(secrets()["media_cloud_image_key"], "k1");
    EXPECT_EQ(media().image_model, "sdxl");  // not chosen
    send("POST", "/api/media/cloud", {{"kind", "image"}, {"service", "fal"}, {"key", ""}});
    EXPECT_EQ(secrets()["media_cloud_image_key"], "k1");  // a blank key keeps the stored one

    // With choose, the kind's model becomes "cloud" and its assignment to node-2 is dropped.
    EXPECT_EQ(send("POST", "/api/media/cloud", {{"kind", "music"}, {"service", "fal"}, {"choose", true}}).first, 200);
    EXPECT_EQ(media().music_model, "cloud");
    EXPECT_FALSE(media().on.contains("music"));
    EXPECT_EQ(media().cloud["music"].secret, "secret:media_cloud_music_key");  // also with no key stored

    // Removing the service also clears the model, because it was "cloud". The picture model "sdxl"
    // survives the removal below, since it did not depend on the service.
    EXPECT_EQ(send("DELETE", "/api/media/cloud", {{"kind", "music"}}).first, 200);
    EXPECT_FALSE(media().music_model);
    EXPECT_EQ(send("DELETE", "/api/media/cloud", {{"kind", "image"}}).first, 200);
    EXPECT_EQ(media().image_model, "sdxl");
    // The stored key goes together with the service it belonged to.
    EXPECT_FALSE(secrets().contains("media_cloud_image_key"));
    EXPECT_EQ(send("DELETE", "/api/media/cloud", {{"kind", "video"}}).first, 200);  // none there
    EXPECT_EQ(error("DELETE", "/api/media/cloud", {{"kind", "all"}}), "kind must be image, video or music");
    EXPECT_EQ(config_text().find("k1"), std::string::npos);
}

TEST_F(MediaSettingsApi, TestingACloudService) {
    Secrets stored = load_secrets(paths);
    stored["media_cloud_video_key"] = test::kFalKey;
    save_secrets(stored, paths);
    edit_config([](AppConfig& c) { c.media.cloud["video"] = {"fal", "", "", "secret:media_cloud_video_key"}; });
    start();
    // A picture: made once by the service, nothing stored.
    auto [status, note] = send("POST", "/api/media/cloud/test",
                               {{"kind", "image"}, {"service", "compatible"}, {"url", services.images.url()}, {"key", test::kImageKey}});
    EXPECT_EQ(status, 200) << note;
    EXPECT_EQ(note["note"], "The service made a picture (" + std::to_string(test::FakeMediaServices::picture().size()) + " bytes).");
    // The request carried no prompt; the test route supplies this fixed one.
    EXPECT_EQ(json::parse(services.images.last_request().body)["prompt"], "A small test picture of a paper plane on a desk.");
    EXPECT_FALSE(media().cloud.contains("image"));
    EXPECT_EQ(error("POST", "/api/media/cloud/test", {{"kind", "image"}, {"service", "Other"}, {"key", "k"}}),
              "Unknown cloud service Other.");

    // Video and music: the key is checked with fal.ai; a blank key tries the stored one only for the
    // service it was saved for.
    auto check = [&](const json& body) { return send("POST", "/api/media/cloud/test", body); };
    EXPECT_EQ(check({{"kind", "video"}, {"service", "fal"}}).second["note"], "fal.ai accepted the key.");
    // Counted so that the next two refusals can be shown to happen without asking fal.ai. Music
    // has no stored key, and the video key was saved for fal, not for a compatible service at
    // another address.
    const size_t asked = services.fal.requests().size();
    EXPECT_EQ(error("POST", "/api/media/cloud/test", {{"kind", "music"}, {"service", "fal"}}), "Paste the key first.");
    EXPECT_EQ(error("POST", "/api/media/cloud/test", {{"kind", "video"}, {"service", "compatible"}, {"url", "https://x.example"}}),
              "Paste the key first.");
    EXPECT_EQ(services.fal.requests().size(), asked);
    EXPECT_EQ(error("POST", "/api/media/cloud/test", {{"kind", "music"}, {"service", "fal"}, {"key", "wrong"}}),
              "fal.ai refused the key.");
    // Replaces the fake's answer to the key check. A 502 says nothing about the key, so the
    // message must differ from a refusal; with the 200 set further down, the same key "k" passes.
    services.fal.on("GET", "/fal-ai/flux/schnell/requests/00000000-0000-0000-0000-000000000000/status",
                    FakeReply::json(502, "{}"));
    // No service is named here, and the key is still checked with fal.ai.
    EXPECT_EQ(error("POST", "/api/media/cloud/test", {{"kind", "music"}, {"key", "k"}}),
              "fal.ai could not check the key (it answered 502 Bad Gateway).");
    services.fal.on("GET", "/fal-ai/flux/schnell/requests/00000000-0000-0000-0000-000000000000/status",
                    FakeReply::json(200, "{}"));
    EXPECT_EQ(check({{"kind", "music"}, {"key", "k"}}).first, 200);
    {
        // The override lasts until the closing brace. Just the start of the message is compared,
        // because the rest depends on the connection error.
        test::ScopedEnv nowhere("MG_FAL_URL", "http://127.0.0.1:1");
        EXPECT_TRUE(error("POST", "/api/media/cloud/test", {{"kind", "music"}, {"key", "k"}}).starts_with("fal.ai could not be reached: "));
    }
    EXPECT_EQ(error("POST", "/api/media/cloud/test", {{"kind", "sound"}}), "kind must be image, video or music");
}

TEST_F(MediaSettingsApi, CheckingComfyUi) {
    test::FakeHttpServer comfy;
    start();
    EXPECT_EQ(error("POST", "/api/media/test", json::object()), "no ComfyUI URL set");
    // Changes the address on the running node, so every check has to use the current setting. The
    // url is captured by value, giving the change its own copy.
    auto use = [&](std::string url) {
        on_node(change_engine_config(current(), *node->context()->blocking, [url](AppConfig& c) {
            c.media.comfy_url = url;
            return true;
        }));
    };
    // The trailing slash must not end up doubled: the fake answers on /system_stats.
    use(comfy.url() + "/");
    comfy.on("GET", "/system_stats", FakeReply::json(200, R"({"system": {"os": "posix"}})"));
    EXPECT_EQ(send("POST", "/api/media/test", json::object()).second, (json{{"ok", true}, {"stats", {{"system", {{"os", "posix"}}}}}}));
    // A 200 that is not JSON still counts as reachable, with null for the stats; a 500 is an
    // error.
    comfy.on("GET", "/system_stats", FakeReply::text(200, "hello"));
    EXPECT_EQ(send("POST", "/api/media/test", json::object()).second, (json{{"ok", true}, {"stats", nullptr}}));
    comfy.on("GET", "/system_stats", FakeReply::text(500, "boom"));
    EXPECT_EQ(error("POST", "/api/media/test", json::object()), "ComfyUI answered 500 Internal Server Error");
    use("http://127.0.0.1:1");
    EXPECT_TRUE(error("POST", "/api/media/test", json::object()).starts_with("ComfyUI not reachable: "));
}

TEST_F(MediaSettingsApi, TryingThroughTheCloud) {
    Secrets stored = load_secrets(paths);
    stored["media_cloud_image_key"] = test::kImageKey;
    save_secrets(stored, paths);
    edit_config([&](AppConfig& c) {
        c.media.image_model = "cloud";
        c.media.on["image"] = "another-computer";  // the cloud wins
        c.media.cloud["image"] = {"compatible", services.images.url(), "", "secret:media_cloud_image_key"};
    });
    start();
    // No kind is given, and a picture is made. The additional fields do not stop the request.
    auto [status, made] = send("POST", "/api/media/try",
                               {{"prompt", "a kite"}, {"tags", "a kite"}, {"images", {"/etc/passwd"}}, {"model", "x"}});
    ASSERT_EQ(status, 200) << made;
    EXPECT_EQ(made["mime"], "image/png");
    // Decoding gives an optional, so invalid base64 compares unequal and fails the check instead
    // of throwing.
    EXPECT_EQ(base64_decode(made["b64"].get<std::string>()), test::FakeMediaServices::picture());
    EXPECT_TRUE(made["name"].get<std::string>().starts_with("image-"));
    EXPECT_EQ(error("POST", "/api/media/try", {{"prompt", "   "}}), "Say what to make.");
    EXPECT_EQ(send("POST", "/api/media/try", json::array()).first, 422);
    // One byte over 64 MiB. The body is all spaces and not valid JSON, so the size has to be
    // judged before the content.
    EXPECT_EQ(call("POST", "/api/media/try", std::string(64 * 1024 * 1024 + 1, ' ')).status, 413);
    // The folder may never have been created; if it exists, nothing may be left in it.
    EXPECT_TRUE(!fs::exists(paths.data_dir / "tmp") || fs::is_empty(paths.data_dir / "tmp"));
}

TEST_F(MediaSettingsApi, TryingWithTheLocalEngine) {
    test::FakeEngine engine(paths.data_dir, dir / "engine");
    edit_config([](AppConfig& c) {
        c.media.image_model = "sdxl";
        c.media.music_model = "musicgen-small";
    });
    start();
    // The ull suffix gives both pairs the same type, which the braced list needs in order to be
    // looped over.
    for (const auto& [repo, size] : {std::pair{"stabilityai/stable-diffusion-xl-base-1.0", 6'000'000'000ull},
                                     std::pair{"facebook/musicgen-small", 2'100'000'000ull}}) {
        const fs::path weights = media_hub_model_dir(paths, repo) / "blobs" / "weights";
        create_dirs(weights.parent_path());
        write_file(weights, "");
        // Sets the length without writing the data, so on a file system with sparse files the
        // gigabytes take almost no space. The file must exist first, hence the empty write.
        fs::resize_file(weights, size);
    }
    auto [status, track] = send("POST", "/api/media/try", {{"kind", "music"}, {"prompt", "calm jazz"}, {"tags", "calm jazz"}});
    ASSERT_EQ(status, 200) << track;
    EXPECT_EQ(track["mime"], "audio/wav");

    // Bytes that begin with the PNG signature, sent without a name; the engine is then given a
    // file called picture.png.
    const std::string picture = base64_encode("\x89PNG\r\n\x1a\n-start");
    auto [picture_status, made] = send("POST", "/api/media/try", {{"prompt", "redraw"}, {"picture_b64", picture}});
    ASSERT_EQ(picture_status, 200) << made;
    json job;
    // The engine's list also holds the music request, so the path is filtered; the last match
    // wins, which is the newest picture job.
    for (const auto& r : engine.requests())
        if (r["path"] == "/image") job = json::parse(r["body"].get<std::string>());
    ASSERT_EQ(job["images"].size(), 1u);
    // Just the path is examined, as the file itself is removed once the try is over.
    const fs::path sent(job["images"][0].get<std::string>());
    EXPECT_EQ(sent.filename(), "picture.png");
    EXPECT_TRUE(sent.parent_path().filename().string().starts_with("try-"));
    EXPECT_TRUE(fs::is_empty(paths.data_dir / "tmp"));  // the try's folder is gone

    // An empty picture counts as none, so the name sent with it is not used and the job has no
    // images.
    send("POST", "/api/media/try", {{"prompt", "again"}, {"picture_b64", ""}, {"picture_name", "../x.png"}});
    for (const auto& r : engine.requests())
        if (r["path"] == "/image") job = json::parse(r["body"].get<std::string>());
    // Had the second job not arrived, job would still hold the first one with its picture, and
    // this check would fail.
    EXPECT_FALSE(job.contains("images"));
}

}  // namespace
}  // namespace corvane
