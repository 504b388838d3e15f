// The media routes through a running node: the catalogue, models added from the hub and from this
// computer, removing files, the engine's state and downloads, media made for another computer, and
// the engine's life beside the node (scratch files, account switches, a killed program), with the
// engine's Python pointed at the scripted stand-in or at the real script with stubs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/media/engine_client.hpp"
#include "core/runtime/model_files.hpp"
#include "server/api/node_context.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_http_server.hpp"
#include "support/free_port.hpp"
#include "support/headless_program.hpp"
#include "support/http_test_client.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeReply;

// Makes a file that reports the given length without anyone writing that many bytes, so tests can
// work with models of several gigabytes at once. The file is created first because resize_file
// needs one that exists; the added range reads as zeros.
void sparse_file(const fs::path& path, uint64_t bytes) {
    create_dirs(path.parent_path());
    write_file(path, "");
    fs::resize_file(path, bytes);
}

class MediaApi : public test::NodeFixture {
protected:
    test::FakeHttpServer hub;
    // Held in an optional so that a test can point the node at another hub halfway: emplace
    // destroys the held value before it builds the next one, so the two settings do not overlap.
    std::optional<ScopedEnv> hub_env;

    void SetUp() override {
        NodeFixture::SetUp();
        // Set before any test calls start(), so the node does not ask the real hub.
        // SearchingTheHub changes it while the node runs and the next search follows, so the
        // address is read at request time.
        hub_env.emplace("MG_HUB_URL", hub.url());
    }
    json get(const std::string& target) { return json_of(call("GET", target)); }
    // (status, answer) of a JSON request.
    std::pair<int, json> send(const std::string& method, const std::string& target, const json& body) {
        auto reply = call(method, target, body.dump());
        // Parsing with exceptions switched off gives a discarded value for a body that is not
        // JSON, so the test fails at its own expectation and the status is still there to look at.
        return {reply.status, json::parse(reply.body, nullptr, false)};
    }
    // Gives null when the id is not listed. Looking up a field of that temporary null gives null
    // again, so a missing model shows as a failed comparison.
    json model_of(const json& catalogue, const std::string& id) {
        for (const auto& m : catalogue["models"])
            if (m["id"] == id) return m;
        return json();
    }
    // Fetches a new copy on the node at each call, so an expectation sees what the routes have
    // changed since the last one.
    MediaConfig media() { return on_node(media_copy(current())); }
    // The state comes in by value: a coroutine keeps its parameters in its own frame, so the
    // shared pointer holds the state alive while the settings are awaited.
    static boost::asio::awaitable<MediaConfig> media_copy(std::shared_ptr<EngineState> state) {
        co_return co_await media_settings(*state);
    }
    // Before the node starts: a picture and a music model chosen.
    void choose(const std::string& image_model = "sdxl") {
        edit_config([&](AppConfig& c) {
            c.media.image_model = image_model;
            c.media.music_model = "musicgen-small";
        });
    }
    // A download that ended: its blob written under a name of its own, then renamed, as the hub's
    // downloads do.
    void downloaded(const std::string& repo, uint64_t bytes) {
        // Calling this again for the same repo replaces the earlier blob, because rename
        // overwrites its target. The model then has the size of the last call, not the sum.
        const fs::path blobs = media_hub_model_dir(paths, repo) / "blobs";
        sparse_file(blobs / "weights.incomplete", bytes);
        fs::rename(blobs / "weights.incomplete", blobs / "weights");
    }
};

TEST_F(MediaApi, CatalogueOnAFreshComputer) {
    edit_config([](AppConfig& c) {
        c.media.image_model = "flux-schnell";  // legacy, but chosen: listed
        // The key is given as a reference to a secret. The exact comparison of the "cloud" part
        // further down shows that this reference does not appear in the answer.
        c.media.cloud["video"] = CloudMedia{"fal", "", "fal-ai/ltx", "secret:media_cloud_video_key"};
        c.media.video_model = "cloud";
        c.media.custom.push_back(CustomMedia{"org/extra", "music", "Extra", "", 3, 0, true});
        c.speech.tts_voice = "bf_emma";
    });
    start();
    // Both files appear after the node has started, so the catalogue has to look at the disk when
    // it is asked. One finished blob gives the 7,000,000 kept bytes; the empty .incomplete beside
    // it adds none but marks the model as partial.
    downloaded("stabilityai/stable-diffusion-xl-base-1.0", 7'000'000);
    write_file(media_hub_model_dir(paths, "stabilityai/stable-diffusion-xl-base-1.0") / "blobs" / "x.incomplete", "");

    json catalogue = get("/api/media/catalog");
    std::vector<std::string> ids;
    for (const auto& m : catalogue["models"]) ids.push_back(m["id"]);
    EXPECT_EQ(ids.size(), 11u + 1u + 1u);  // the eleven offered, the chosen legacy one, the added one
    EXPECT_EQ(ids[11], "flux-schnell");
    EXPECT_EQ(ids.back(), "hf:org/extra");
    const json sdxl = model_of(catalogue, "sdxl");
    EXPECT_EQ(sdxl["kept_bytes"], 7'000'000);
    EXPECT_EQ(sdxl["partial"], true);
    EXPECT_EQ(sdxl["pictures"], "redraws");
    EXPECT_EQ(sdxl["page"], hub.url() + "/stabilityai/stable-diffusion-xl-base-1.0");
    // Sizes are floats that JSON widens to double. 6.9f widened is about 6.9000001, so comparing
    // with a plain 6.9 would fail.
    EXPECT_EQ(sdxl["size_gb"], static_cast<double>(6.9f));
    // Pins the number of fields in an entry, so one that is added or dropped shows here even
    // though no expectation names it.
    EXPECT_EQ(sdxl.size(), 19u);
    EXPECT_TRUE(model_of(catalogue, "hf:org/extra")["gated"]);
    EXPECT_TRUE(model_of(catalogue, "hf:org/extra")["custom"]);
    // Compared as a whole: a kind with nothing chosen must be present as null, and video made by a
    // service is reported as "cloud" instead of a model id.
    EXPECT_EQ(catalogue["chosen"], (json{{"hearing", nullptr}, {"image", "flux-schnell"}, {"music", nullptr},
                                         {"video", "cloud"}, {"voice", nullptr}}));
    EXPECT_EQ(catalogue["cloud"], (json{{"video", {{"chosen", true}, {"label", "fal.ai"}, {"model", "fal-ai/ltx"},
                                                   {"service", "fal"}, {"url", ""}}}}));
    EXPECT_EQ(catalogue["hearing"][0], (json{{"id", "tiny"}, {"label", "Tiny — fastest, rough"}, {"size_gb", 0.08f}}));
    EXPECT_EQ(catalogue["voices"].size(), 27u);
    EXPECT_EQ(catalogue["speech"]["tts_voice"], "bf_emma");
    EXPECT_EQ(catalogue["speech"]["stt_kind"], nullptr);
    // No engine has been set up in this test's data folder, so both flags must be false.
    EXPECT_EQ(catalogue["engine_installed"], false);
    EXPECT_EQ(catalogue["engine_current"], false);
    EXPECT_EQ(catalogue["hf_key"], false);
    EXPECT_TRUE(catalogue["hw"]["ram_gb"].is_number());
    EXPECT_TRUE(catalogue["free_disk_bytes"].is_number_unsigned());

    // Saved straight to disk beside the running node. The next catalogue must show the change
    // without a restart.
    Secrets secrets = load_secrets(paths);
    secrets["huggingface_token"] = "";
    save_secrets(secrets, paths);
    EXPECT_EQ(get("/api/media/catalog")["hf_key"], true);  // present, even empty
}

TEST_F(MediaApi, ModelsFromTheHub) {
    start();
    const uint64_t gb = 1'000'000'000;
    // What counts towards the size: 6 and 4 GB under transformer/ (the second given only in its
    // lfs part), 5 GB of text encoder and the 500 bytes of model_index.json, together
    // 15,000,000,500 bytes. The 9 GB README is left out, and vae/x, which has no size, must not
    // make the request fail.
    hub.on("GET", "/api/models/org/pipe", FakeReply::json(200, json{
        {"siblings", {{{"rfilename", "transformer/a.safetensors"}, {"size", 6 * gb}},
                      {{"rfilename", "transformer/b.safetensors"}, {"lfs", {{"size", 4 * gb}}}},
                      {{"rfilename", "text_encoder/model.safetensors"}, {"size", 5 * gb}},
                      {{"rfilename", "model_index.json"}, {"size", 500}},
                      {{"rfilename", "README.md"}, {"size", 9 * gb}},
                      {{"rfilename", "vae/x"}}}},
        {"gated", "manual"},
        {"cardData", {{"license", "mit"}, {"license_name", "my-licence"}}}}.dump()));
    // The spaces and the line break around the name are trimmed before it is checked, asked for
    // and stored.
    auto [status, added] = send("POST", "/api/media/custom", {{"repo", "  org/pipe \n"}, {"kind", "video"}});
    ASSERT_EQ(status, 200) << added;
    // Floats near 15 lie about 0.00000095 apart, so 15.0000005f rounds up to the next one after
    // 15. The 500 bytes of model_index.json are therefore just enough to make a difference here.
    EXPECT_EQ(added, (json{{"id", "hf:org/pipe"}, {"ok", true}, {"size_gb", static_cast<double>(15.0000005f)}}));
    EXPECT_EQ(hub.last_request().target, "/api/models/org/pipe?blobs=true");
    // The label is the part after the slash, license_name wins over the plain "mit", and "manual"
    // gating becomes true. The 10.0 matches the 6 and 4 GB of the transformer folder, the largest
    // of the model's folders.
    EXPECT_EQ(media().custom, (std::vector<CustomMedia>{{"org/pipe", "video", "pipe", "my-licence", 15.0000005f, 10.0f, true}}));

    // Names that are not the hub's are refused before any request.
    const size_t asked = hub.requests().size();
    // One name for each way to be wrong: no maker, a third part, a climb out of the folder at
    // either end, an empty second part, a space, and a character that would begin a query. The
    // name goes into the hub's address and into folder names, so it is checked first.
    for (const char* repo : {"pipe", "a/b/c", "../etc", "org/..", "org/", "or g/x", "org/x?y"}) {
        auto [refused, answer] = send("POST", "/api/media/custom", {{"repo", repo}, {"kind", "image"}});
        EXPECT_EQ(refused, 400) << repo;
        EXPECT_EQ(answer["error"], "That is not a model's name on Hugging Face (it looks like maker/model).") << repo;
    }
    EXPECT_EQ(hub.requests().size(), asked);
    // The one file lies at the top level, so there is no folder to recognise a diffusers layout
    // by.
    hub.on("GET", "/api/models/org/gguf", FakeReply::json(200, R"({"siblings": [{"rfilename": "m.gguf", "size": 9}]})"));
    EXPECT_EQ(send("POST", "/api/media/custom", {{"repo", "org/gguf"}, {"kind", "image"}}).second["error"],
              "org/gguf is not laid out the way the engine reads models (it has no diffusers folders). Pick one whose "
              "page lists diffusers.");
    // The fake hub was given no answer for this repo. The text after the colon is the reason for
    // the failure, so the test compares the beginning alone.
    EXPECT_TRUE(send("POST", "/api/media/custom", {{"repo", "org/missing"}, {"kind", "image"}})
                    .second["error"].get<std::string>().starts_with("Hugging Face did not list org/missing: "));
    EXPECT_EQ(media().custom.size(), 1u);

    // Taking it off the list unsets a kind that chose it; the files stay.
    downloaded("org/pipe", 10);
    // The repo is on the list already, and adding it again still succeeds. One DELETE below
    // empties the list, so no second entry was left behind.
    ASSERT_EQ(call("POST", "/api/media/custom", json({{"repo", "org/pipe"}, {"kind", "video"}}).dump()).status, 200);
    // A choice names an added model by "hf:" and its repo. The picture model is set as well, to
    // show that removal clears just the kinds that chose this repo.
    on_node(change_engine_config(current(), *node->context()->blocking, [](AppConfig& c) {
        c.media.video_model = "hf:org/pipe";
        c.media.image_model = "sdxl";
        return true;
    }));
    EXPECT_EQ(send("DELETE", "/api/media/custom", {{"repo", "org/pipe"}}).first, 200);
    EXPECT_TRUE(media().custom.empty());
    EXPECT_EQ(media().video_model, std::nullopt);
    EXPECT_EQ(media().image_model, "sdxl");
    EXPECT_EQ(media_model_bytes(paths, "org/pipe", *current()->blobs_measures), 10u);
    // Taking off a repo that was not on the list succeeds too, so a repeated request does no harm.
    EXPECT_EQ(send("DELETE", "/api/media/custom", {{"repo", "org/never"}}).first, 200);
}

TEST_F(MediaApi, SearchingTheHub) {
    start();
    // Answers by pipeline tag, because one search for pictures asks the hub once per tag and
    // merges the answers. The entries cover a repo under both tags, downloads that are not a
    // number, an empty id and an element that is not an object.
    hub.on("GET", "/api/models", [](const test::RecordedRequest& r) {
        const std::string tag = test::query_value(r, "pipeline_tag").value_or("");
        if (tag == "text-to-image")
            return FakeReply::json(200, R"([{"id": "a/one", "downloads": 5, "tags": ["x", "license:mit"]},
                                          {"id": "a/two", "downloads": "many", "gated": "auto"}, {"id": ""}, 3])");
        if (tag == "image-to-image")
            return FakeReply::json(200, R"([{"id": "a/one", "downloads": 99}, {"id": "a/three", "downloads": 7,
                                          "likes": 2, "createdAt": "2026-01-01"}])");
        return FakeReply::json(500, R"({"error": "down"})");
    });
    json hits = get("/api/media/search?q=%20red%20fox~%26%20&kind=image");
    // Three remain: the empty id and the bare 3 are dropped, and a/one is kept once. The order is
    // by downloads, 7 before 5, with the unreadable "many" last. Had the second answer for a/one
    // won, its 99 would have put it first.
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0], (json{{"created", "2026-01-01"}, {"downloads", 7}, {"gated", false}, {"license", ""},
                             {"likes", 2}, {"pipeline", "image-to-image"}, {"repo", "a/three"}}));
    EXPECT_EQ(hits[1]["repo"], "a/one");
    // The licence is taken from the "license:mit" tag. A hit without such a tag gets an empty
    // text, as a/three does above.
    EXPECT_EQ(hits[1]["license"], "mit");
    EXPECT_EQ(hits[1]["pipeline"], "text-to-image");
    EXPECT_EQ(hits[2]["gated"], true);
    const auto asked = hub.requests("GET", "/api/models");
    ASSERT_EQ(asked.size(), 2u);
    // The query arrives as " red fox~& ". It is trimmed and encoded again, so the & stays inside
    // the search text instead of starting another parameter, and ~ is sent as %7E.
    EXPECT_EQ(asked[0].target,
              "/api/models?search=red%20fox%7E%26&pipeline_tag=text-to-image&library=diffusers&sort=downloads&limit=20"
              "&full=true");
    EXPECT_EQ(get("/api/media/search?q=x&kind=music"), json::array());  // one tag; a failing answer adds nothing
    // Two requests for the picture search and one for music.
    EXPECT_EQ(hub.requests("GET", "/api/models").size(), 3u);

    // Nothing is expected to listen on this port, so the connection itself fails. That must be
    // reported as an error, while the hub's answer of 500 above merely gave an empty list.
    hub_env.emplace("MG_HUB_URL", "http://127.0.0.1:9");
    auto reply = call("GET", "/api/media/search?q=x");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(json_of(reply)["error"].get<std::string>().starts_with("The Hugging Face library did not answer: "));
}

TEST_F(MediaApi, ModelsFromThisComputer) {
    start();
    const fs::path checkpoint = dir / "My_Checkpoint.safetensors";
    // The file holds nothing but zeros and its name hints at no family, so the class expected
    // below cannot come from weights inside it.
    sparse_file(checkpoint, 2'000'000'000);
    auto [status, found] = send("POST", "/api/media/local/inspect", {{"path", checkpoint.string()}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(found["class"], "stable-diffusion-1.5");
    EXPECT_EQ(send("POST", "/api/media/local", {{"path", checkpoint.string()}, {"kind", "video"}}).second["error"],
              "A single checkpoint file is read as a picture model. For video or music, add the model's folder.");
    // Without a kind the file is taken as a picture model, and the label is trimmed. The name
    // comes from the file: My_Checkpoint.safetensors loses its extension, is lower-cased and has
    // its underscore turned into a hyphen.
    auto [added_status, added] = send("POST", "/api/media/local", {{"path", checkpoint.string()}, {"label", " Mine "}});
    EXPECT_EQ(added_status, 200);
    EXPECT_EQ(added, (json{{"id", "hf:local/my-checkpoint"}, {"ok", true}, {"repo", "local/my-checkpoint"}}));
    const json mine = model_of(get("/api/media/catalog"), "hf:local/my-checkpoint");
    EXPECT_EQ(mine["label"], "Mine");
    // The size is that of the owner's file where it lies; the test puts no copy in the model
    // folders.
    EXPECT_EQ(mine["kept_bytes"], 2'000'000'000);
    EXPECT_EQ(mine["partial"], false);

    // The file stays its owner's: the remove route never deletes it.
    EXPECT_EQ(send("POST", "/api/media/remove", {{"repo", "local/my-checkpoint"}}).second["error"],
              "This model is your own file; the app never deletes it. Take it off the list from its info window instead.");
    EXPECT_TRUE(fs::exists(checkpoint));

    // Calls from here on look as if they came from another computer, until the call with nullopt
    // below. A path has meaning just on the machine that holds the file, so both routes must
    // refuse.
    from_elsewhere();
    for (const char* target : {"/api/media/local/inspect", "/api/media/local"}) {
        auto [refused, answer] = send("POST", target, {{"path", checkpoint.string()}});
        EXPECT_EQ(refused, 403) << target;
        EXPECT_EQ(answer["error"], "models are added from the computer that holds them");
    }
    from_elsewhere(std::nullopt);
    EXPECT_EQ(send("DELETE", "/api/media/custom", {{"repo", "local/my-checkpoint"}}).first, 200);
    // Taking the model off the list must also forget where its file lies, or the name would go on
    // pointing at it.
    EXPECT_EQ(read_file(local_paths_file(paths)), "{}");
}

TEST_F(MediaApi, RemovingDownloadedFiles) {
    test::FakeEngine engine(paths.data_dir, dir / "engine");
    choose();
    start();
    EXPECT_EQ(send("POST", "/api/media/remove", {{"repo", "org/unlisted"}}).second["error"], "That model is not in the list.");
    // The leading space is not trimmed here, unlike when a model is added: the name must match a
    // listed one exactly.
    EXPECT_EQ(send("POST", "/api/media/remove", {{"repo", " facebook/musicgen-small"}}).second["error"],
              "That model is not in the list.");
    // A listed model without files is no error; it frees 0 bytes.
    EXPECT_EQ(send("POST", "/api/media/remove", {{"repo", "facebook/musicgen-small"}}).second,
              (json{{"freed", 0}, {"ok", true}}));

    const std::string repo = "stabilityai/stable-diffusion-xl-base-1.0";
    // The model's files lie in two places, 5000 bytes in the hub folder and 3 in the local one.
    // Both must be counted and removed, which gives the 5003 below.
    downloaded(repo, 5000);
    create_dirs(media_local_model_dir(paths, repo));
    write_file(media_local_model_dir(paths, repo) / "w", "123");
    const fs::path outside = dir / "outside";
    create_dirs(outside);
    write_file(outside / "keep", "kept");
    // Needs the hub folder that downloaded() has just made. A removal that followed this link
    // would empty a folder outside the model.
    fs::create_directory_symlink(outside, media_hub_model_dir(paths, repo) / "link");

    // This request starts the engine, so that there is a running one to say what is being
    // downloaded when the removal is tried.
    ASSERT_EQ(call("POST", "/api/media/engine/download", json({{"kind", "image"}, {"model", repo}}).dump()).status, 200);
    engine.behave({{"download", {{"kind", "image"}, {"model", repo}, {"status", "downloading"}}}});
    EXPECT_EQ(send("POST", "/api/media/remove", {{"repo", repo}}).second["error"],
              "It is downloading right now. Wait until it stops, or let it finish.");
    // The refused removal must have left both places whole.
    EXPECT_EQ(media_model_bytes(paths, repo, *current()->blobs_measures), 5003u);
    // A download blocks the removal of its own model alone; another model's does not.
    engine.behave({{"download", {{"kind", "image"}, {"model", "other/model"}, {"status", "downloading"}}}});
    EXPECT_EQ(send("POST", "/api/media/remove", {{"repo", repo}}).second, (json{{"freed", 5003}, {"ok", true}}));
    EXPECT_FALSE(fs::exists(media_hub_model_dir(paths, repo)));
    EXPECT_FALSE(fs::exists(media_local_model_dir(paths, repo)));
    EXPECT_EQ(read_file(outside / "keep"), "kept");  // the link went, not what it pointed at
}

TEST_F(MediaApi, EngineStatusAndDownloads) {
    start();
    EXPECT_EQ(get("/api/media/engine/status"), (json{{"download", {{"status", "idle"}}}, {"health", nullptr},
                                                     {"running", false}}));
    EXPECT_EQ(send("POST", "/api/media/engine/download", {{"kind", "image"}, {"model", "a/b"}}),
              (std::pair<int, json>{400, {{"error", "engine-missing"}}}));

    // Set up after the node has started: the same request that just failed with engine-missing
    // must now work without a restart.
    test::FakeEngine engine(paths.data_dir, dir / "engine");
    // A music model sent with the kind "image" on purpose. The file patterns expected below belong
    // to the repo, so they must be looked up by repo and not by the kind in the request.
    EXPECT_EQ(send("POST", "/api/media/engine/download", {{"kind", "image"}, {"model", "facebook/musicgen-small"}}).first, 200);
    EXPECT_EQ(send("POST", "/api/media/engine/download", {{"kind", "hearing"}, {"model", "small"}}).first, 200);
    auto asked = engine.requests();
    std::vector<json> bodies;
    for (const auto& r : asked)
        if (r["path"] == "/download") bodies.push_back(json::parse(r["body"].get<std::string>()));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], (json{{"allow", {"*.json", "model.safetensors", "spiece.model"}}, {"kind", "image"},
                               {"model", "facebook/musicgen-small"}}));
    EXPECT_EQ(bodies[1]["allow"], nullptr);
    // Each request must carry the token that the engine was given when it started.
    for (const auto& r : asked) EXPECT_EQ(r["token"], engine.starts()[0]["token"]);

    engine.behave({{"download_answer", {409, {{"error", "another model is still downloading; wait for it to finish"}}}}});
    EXPECT_EQ(send("POST", "/api/media/engine/download", {{"kind", "image"}, {"model", "x/y"}}).second["error"],
              "another model is still downloading; wait for it to finish");
    engine.behave({{"download", {{"status", "downloading"}, {"pct", 40}}}, {"health", 503}});
    const json status = get("/api/media/engine/status");  // unhealthy but answering JSON: running
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["download"], (json{{"status", "downloading"}, {"pct", 40}}));
    // A failed download's raw engine text reaches the page in a person's words.
    engine.behave({{"download", {{"status", "failed"}, {"error", "No module named 'huggingface_hub'"}}}});
    EXPECT_TRUE(get("/api/media/engine/status")["download"]["error"].get<std::string>().starts_with(
        "The engine on this computer is missing a part it needs (the Python package huggingface_hub)."));
    // The engine's own message is passed on when there is one, as with the 409 above. An answer
    // that is not JSON has none, so a general text is used.
    engine.behave({{"download_answer", {500, "not json"}}});
    EXPECT_EQ(send("POST", "/api/media/engine/download", {{"kind", "image"}, {"model", "x/y"}}).second["error"],
              "the engine refused the download");
}

TEST_F(MediaApi, MakingForAnotherComputer) {
    test::FakeEngine engine(paths.data_dir, dir / "engine");
    choose();
    start();
    // A model counts as downloaded from 85 per cent of its listed size. For 6.9 GB that is 5.865
    // GB, so 6 GB is enough.
    downloaded("stabilityai/stable-diffusion-xl-base-1.0", 6'000'000'000);
    json pictures = json::array();
    // Six pictures where four are accepted, with names that try to climb out of their folder. The
    // first is then replaced by one that has no name and no valid base64.
    for (int i = 0; i < 6; ++i) pictures.push_back({{"name", "../p" + std::to_string(i) + ".png"}, {"b64", "aGk="}});
    pictures[0] = {{"b64", "!!"}};
    // A kind that is not text falls back to a picture. The model, variant, output path and picture
    // paths come from the caller, and the checks below show that the node's own values went to the
    // engine instead.
    auto [status, made] = send("POST", "/api/media/make",
                               {{"kind", 3}, {"prompt", "a fox"}, {"pictures_b64", pictures}, {"model", "evil/x"},
                                {"fp16_variant", false}, {"out", "/etc/passwd"}, {"images", {"/etc/shadow"}}});
    ASSERT_EQ(status, 200) << made;
    EXPECT_EQ(made["mime"], "image/png");
    EXPECT_TRUE(made["name"].get<std::string>().starts_with("image-"));
    EXPECT_TRUE(base64_decode(made["b64"].get<std::string>())->starts_with("\x89PNG"));

    json job;
    for (const auto& r : engine.requests())
        if (r["path"] == "/image") job = json::parse(r["body"].get<std::string>());
    EXPECT_EQ(job["model"], "stabilityai/stable-diffusion-xl-base-1.0");
    EXPECT_EQ(job["fp16_variant"], true);
    EXPECT_EQ(job["prompt"], "a fox");
    EXPECT_EQ(job["allow"].size(), 12u);
    const fs::path tmp = paths.data_dir / "tmp";
    EXPECT_EQ(fs::path(job["out"].get<std::string>()).parent_path(), tmp);
    // The first four by position are kept. The unreadable one keeps its place under the name
    // "picture", so the fourth is still p3, and "../p3.png" is reduced to its last part. The
    // number in front keeps equal names apart.
    ASSERT_EQ(job["images"].size(), 4u);
    const fs::path first(job["images"][0].get<std::string>());
    EXPECT_EQ(first.filename(), "0-picture.png");
    EXPECT_EQ(fs::path(job["images"][3].get<std::string>()).filename(), "3-p3.png");
    EXPECT_TRUE(first.parent_path().filename().string().starts_with("from-device-"));
    EXPECT_TRUE(fs::is_empty(tmp));  // the pictures' folder and the engine's file are gone

    // Music: the prompt is made of tags and lyrics.
    EXPECT_EQ(send("POST", "/api/media/make", {{"kind", "music"}, {"tags", "jazz"}, {"lyrics", "la"}}).first, 400);
    downloaded("facebook/musicgen-small", 2'100'000'000);
    auto [music_status, music] = send("POST", "/api/media/make", {{"kind", "music"}, {"tags", "jazz"}, {"lyrics", "la"}, {"prompt", "x"}});
    EXPECT_EQ(music_status, 200) << music;
    EXPECT_EQ(music["mime"], "audio/wav");
    // For music the caller's own prompt "x" is ignored; tags and lyrics are joined as "jazz. la".
    EXPECT_EQ(json::parse(engine.requests().back()["body"].get<std::string>())["prompt"], "jazz. la");
}

TEST_F(MediaApi, MakingFailures) {
    test::FakeEngine engine(paths.data_dir, dir / "engine");
    choose("hf:org/ten");
    // The size of 10 GB given here is what the download threshold below is worked out from. The
    // choice of "hf:org/ten" needs this entry to resolve.
    edit_config([](AppConfig& c) {
        c.media.on["video"] = "another-node";
        c.media.custom.push_back(CustomMedia{"org/ten", "image", "Ten", "", 10, 0, false});
    });
    start();
    // Gives the error text, an empty text if the answer has none, or the raw body if it is not an
    // object, so a failed comparison shows what came back.
    auto error = [&](const json& body) {
        auto reply = call("POST", "/api/media/make", body.dump());
        const json answer = json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(answer.is_object()) << reply.status << " " << reply.body;
        return answer.is_object() ? answer.value("error", "") : reply.body;
    };
    // Kinds are matched with their case, so "Video" is unknown and does not fall back to a
    // picture.
    EXPECT_EQ(error({{"kind", "Video"}}), "unknown kind Video");
    EXPECT_EQ(error({{"kind", "video"}}),
              "That computer sends this kind of work on to yet another computer, so it cannot take it.");
    const std::string not_yet =
        "Ten is chosen for pictures but is not downloaded yet. Press Download on its card in Settings › Picture, "
        "video, music, then ask again.";
    EXPECT_EQ(error({{"kind", "image"}}), not_yet);
    downloaded("org/ten", 8'499'999'999);  // 85 per cent of 10 GB is 8,500,000,000
    EXPECT_EQ(error(json::object()), not_yet);
    downloaded("org/ten", 8'500'000'000);
    // The size is now enough, so the engine's own word decides. Its answer is the text "yes",
    // which is not accepted as a yes: the same files do reach the engine in the cases below.
    engine.behave({{"have", "yes"}});
    EXPECT_EQ(error(json::object()), not_yet);

    // In the first case the question whether the model is there fails with a 500, yet the job
    // still goes ahead and its own error is reported. In the last, the engine's output is told
    // newest line first, with blank lines dropped and the rest joined by spaces.
    struct Case {
        json behaviour;
        std::string text;
    } cases[] = {
        {{{"have_status", 500}, {"job", "error"}, {"error", {500, "The graphics card ran out of memory for this model. Try a smaller one."}}},
         "The graphics card ran out of memory for this model. Try a smaller one."},
        {{{"job", "no_file"}}, "the engine reported success but wrote no file"},
        {{{"job", "crash"}, {"last_words", {"loading", "", "Traceback", "   ", "CUDA error: boom"}}},
         "The engine stopped while making the picture. Its last words were: CUDA error: boom Traceback loading "},
    };
    for (const Case& c : cases) {
        engine.behave(c.behaviour);
        const std::string text = error({{"prompt", "p"}});
        // Compared by its beginning, because the engine's last words may go on with lines it
        // printed earlier.
        EXPECT_TRUE(text.starts_with(c.text)) << text;
    }
    engine.behave({{"job", "not_json"}});
    EXPECT_EQ(send("POST", "/api/media/make", {{"prompt", "p"}}).first, 200);  // the file is what counts

    // Three obstacles at once, to show their order: the music request below must be refused for
    // not sharing, before anyone notices that its model is gone.
    on_node(change_engine_config(current(), *node->context()->blocking, [](AppConfig& c) {
        c.media.image_model.reset();
        c.media.music_model = "gone-model";
        c.media.share = false;
        return true;
    }));
    EXPECT_EQ(error({{"kind", "music"}}),
              "That computer does not share its engine with your other devices. Switch it on there in Settings › "
              "Picture, video, music.");
    on_node(change_engine_config(current(), *node->context()->blocking, [](AppConfig& c) {
        c.media.share = true;
        return true;
    }));
    EXPECT_EQ(error(json::object()), "No image model chosen yet. Choose one in Settings › Picture, video, music.");
    EXPECT_EQ(error({{"kind", "music"}}),
              "The chosen music model (gone-model) is no longer in the list. Choose another in Settings › Picture, "
              "video, music.");
    // Deleting the Python is not enough by itself, since an engine that already runs could go on
    // answering; it has to be stopped as well. The files of sdxl were not downloaded in this test,
    // so the message also shows that a missing engine is reported before a missing model.
    fs::remove(paths.data_dir / "runtime/engine/bin/python");
    stop_all_runners(*current()->runner_table);
    on_node(change_engine_config(current(), *node->context()->blocking, [](AppConfig& c) {
        c.media.image_model = "sdxl";
        return true;
    }));
    EXPECT_EQ(error(json::object()), "Making pictures, video and music is not installed yet on this computer (not-installed:engine).");
}

// A job file the engine writes after its request failed (as after a time-out) is swept by the next
// job; one an earlier engine left is swept when the engine starts. Other files there stay.
TEST_F(MediaApi, JobFilesLeftInTheScratchFolderAreSwept) {
    test::FakeEngine engine(paths.data_dir, dir / "engine");
    choose();
    const fs::path tmp = paths.data_dir / "tmp";
    create_dirs(tmp);
    // Both files are there before any engine starts. The first has the name of a job's file and
    // must go; the second does not and must stay.
    write_file(tmp / "video-3f2a9c1e-7b4d-4000-8000-000000000000.mp4", "left by an earlier engine");
    write_file(tmp / "notes.txt", "not a job's");
    start();
    downloaded("stabilityai/stable-diffusion-xl-base-1.0", 6'000'000'000);
    // Lists whatever is in the folder apart from the note, so a leftover under any other name
    // would show too.
    auto job_files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename() != "notes.txt") names.push_back(entry.path().filename().string());
        return names;
    };

    // The request fails at once for the caller, while the engine still writes its file about two
    // seconds later, when nobody is waiting to collect it.
    engine.behave({{"job", "late"}, {"late_secs", 2}});
    const auto [status, failed] = send("POST", "/api/media/make", {{"prompt", "a fox"}});
    EXPECT_NE(status, 200) << failed;
    EXPECT_TRUE(failed.contains("error")) << failed;
    // Exactly one file also means that the earlier engine's video has been swept by now.
    ASSERT_TRUE(test::eventually([&] { return job_files().size() == 1; })) << "the late file never came";
    EXPECT_TRUE(job_files()[0].starts_with("image-")) << job_files()[0];

    // Back to normal behaviour. This job must remove the late file as well as its own result.
    engine.behave(json::object());
    EXPECT_EQ(send("POST", "/api/media/make", {{"prompt", "a fox"}}).first, 200);
    EXPECT_EQ(job_files(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
}

// The engine holds the hub key of the account in use: a switch to an account with another key stops
// it and the next start gives it the new key; a switch that changes nothing leaves it running.
TEST_F(MediaApi, TheEngineFollowsAnAccountSwitch) {
    test::FakeEngine engine(paths.data_dir, dir / "engine");
    auto keyed = [](const AppPaths& at, const std::string& key) {
        Secrets secrets = load_secrets(at);
        secrets["huggingface_token"] = key;
        save_secrets(secrets, at);
    };
    // The keys of all three account folders are written before the node starts. "same" repeats the
    // key in use, so switching to it changes nothing for the engine.
    keyed(paths, "hf_first");
    keyed(open_account_folder(paths, "same"), "hf_first");
    keyed(open_account_folder(paths, "other"), "hf_second");
    start();
    const json download{{"kind", "image"}, {"model", "a/b"}};
    // The engine starts on demand: this download request is what launches it, with the key in its
    // environment.
    ASSERT_EQ(send("POST", "/api/media/engine/download", download).first, 200);
    ASSERT_EQ(engine.starts().size(), 1u);
    EXPECT_EQ(engine.starts()[0]["env"]["HF_TOKEN"], "hf_first");

    on_node(switch_account_folder(node->context(), "same"));
    // Still running after the switch. The count of two starts at the end confirms that this is the
    // first engine and not a new one.
    EXPECT_EQ(get("/api/media/engine/status")["running"], true);
    on_node(switch_account_folder(node->context(), "other"));
    // The old engine is stopped at the switch itself, but no new one starts until a request needs
    // it.
    EXPECT_EQ(get("/api/media/engine/status")["running"], false);
    ASSERT_EQ(send("POST", "/api/media/engine/download", download).first, 200);
    ASSERT_EQ(engine.starts().size(), 2u);
    EXPECT_EQ(engine.starts()[1]["env"]["HF_TOKEN"], "hf_second");
}

// The engine ends with the program that started it, also when the program is killed outright.
TEST(MediaEngineLife, TheEngineEndsWithAKilledProgram) {
    // Runs the program as a process of its own instead of using the fixture, because a node inside
    // the test could not be killed without ending the test.
    const std::string program = test::HeadlessProgram::program();
    TempDir dir;
    const AppPaths paths = resolve_data_folder(dir.path());
    const uint16_t port = test::free_loopback_port();
    test::edit_config(paths, [&](AppConfig& c) { c.server = ServerConfig{"127.0.0.1", port, false}; });
    test::FakeEngine engine(paths.data_dir, dir.path() / "stubs", test::FakeEngine::Kind::real_with_stubs);
    pid_t engine_pid = 0;
    {
        // The scope matters: leaving it ends the program, and the engine's process id has to be
        // read before that.
        test::HeadlessProgram running(program, dir.path(), "listening on http://127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(running.started()) << running.log();
        test::HttpTestClient client(port);
        // The answer does not matter and is not checked; the request is sent to make the engine
        // start, which the process id file then proves.
        client.request("POST", "/api/media/engine/download", {{"content-type", "application/json"}},
                       R"({"kind":"image","model":"a/b"})");
        const std::optional<std::string> pid = read_file_if_exists(media_engine_pid_file(paths));
        ASSERT_TRUE(pid.has_value()) << running.log();
        engine_pid = static_cast<pid_t>(std::stol(*pid));
        // Signal 0 delivers nothing and just tells whether the process exists. Without this check
        // an engine that had not started would pass as one that ended.
        ASSERT_EQ(::kill(engine_pid, 0), 0) << "the engine is not running";
    }  // the program is killed (SIGKILL) here
    const fs::path stat = fs::path("/proc") / std::to_string(engine_pid) / "stat";
    EXPECT_TRUE(test::eventually(
        [&] {
            const std::optional<std::string> text = read_file_if_exists(stat);
            // A process that has ended keeps its entry in /proc as a zombie until its parent
            // collects it, so state Z counts as ended, just like a missing file. The state follows
            // the bracket that closes the process name.
            return !text || text->find(") Z") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << "the engine outlived the program that started it";
}

TEST_F(MediaApi, TheRealEngineScriptWithStubs) {
    test::FakeEngine engine(paths.data_dir, dir / "stubs", test::FakeEngine::Kind::real_with_stubs);
    const std::string repo = "stable-diffusion-v1-5/stable-diffusion-v1-5";
    // Three files of 1000, 100 and 2,400,000,000 bytes, which make the 2,400,001,100 kept bytes
    // expected below.
    engine.behave({{"hub", {{repo, {{"files", {{"model_index.json", 1000}, {"unet/config.json", 100},
                                               {"unet/diffusion_pytorch_model.fp16.safetensors", 2'400'000'000}}},
                                    {"pause", 0.2}}}}}});
    edit_config([](AppConfig& c) { c.media.image_model = "sd15"; });
    start();
    ASSERT_EQ(call("POST", "/api/media/engine/download", json({{"kind", "image"}, {"model", repo}}).dump()).status, 200);
    json status;
    // The download goes on after its request was answered, so the status is asked until it says
    // done. The last answer stays in status and is printed if the time runs out.
    ASSERT_TRUE(test::eventually(
        [&] {
            status = get("/api/media/engine/status");
            return status["download"]["status"] == "done";
        },
        std::chrono::seconds(20)))
        << status;
    EXPECT_EQ(status["health"]["ok"], true);
    EXPECT_EQ(model_of(get("/api/media/catalog"), "sd15")["kept_bytes"], 2'400'001'100);

    // Unlike the earlier tests, the picture here comes from the real script, so this checks that
    // the node and the script agree on the request and on where the file is written.
    auto [made_status, made] = send("POST", "/api/media/make", {{"prompt", "a fox"}, {"width", 64}, {"height", 48}});
    ASSERT_EQ(made_status, 200) << made;
    const std::string png = *base64_decode(made["b64"].get<std::string>());
    EXPECT_TRUE(png.starts_with("\x89PNG"));
    // Nothing of the job may stay behind once the picture has been sent.
    EXPECT_TRUE(fs::is_empty(paths.data_dir / "tmp"));
}

}  // namespace
}  // namespace corvane
