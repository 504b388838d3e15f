// The cloud media clients against the fakes: the OpenAI-style image API, the fal.ai queue with its
// file host, and the cloud road that chooses between them.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "core/common/http_client.hpp"
#include "core/common/text.hpp"
#include "core/media/cloud_images.hpp"
#include "core/media/fal_queue.hpp"
#include "support/error_of.hpp"
#include "support/fake_media_services.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeMediaServices;
using test::FakeReply;
using test::run_async;

constexpr FalRhythm kQuick{std::chrono::milliseconds(5), std::nullopt};

class CloudMedia_ : public ::testing::Test {
protected:
    FakeMediaServices services;
    Secrets secrets{{"media_cloud_image_key", test::kFalKey}, {"images_api_key", test::kImageKey}};
    std::shared_ptr<HttpClient> client = HttpClient::create();

    MediaConfig image_api(const std::string& url) {
        MediaConfig media;
        media.images_url = url;
        media.images_secret = "secret:images_api_key";
        return media;
    }
    std::vector<MediaFile> via_api(MediaConfig media, std::string size = "1024x1024") {
        return run_async(make_image_via_api(client, std::move(media), secrets, "a cat", std::move(size)));
    }
    std::string api_error(MediaConfig media) {
        return test::error_of([&] { via_api(std::move(media)); });
    }
    std::vector<MediaFile> via_fal(const std::string& kind, json params, CloudMedia entry = {"fal", "", "", "secret:media_cloud_image_key"},
                                   FalRhythm rhythm = kQuick) {
        return run_async(make_media_via_fal(client, std::move(entry), secrets, kind, "a cat", std::move(params), rhythm));
    }
    std::string fal_error(const std::string& kind, json params = json::object(), FalRhythm rhythm = kQuick) {
        return test::error_of([&] { via_fal(kind, std::move(params), {"fal", "", "", "secret:media_cloud_image_key"}, rhythm); });
    }
};

bool named_like(const std::string& name, const std::string& pattern) { return std::regex_match(name, std::regex(pattern)); }

TEST_F(CloudMedia_, ImageApiRequestAndKey) {
    std::vector<MediaFile> files = via_api(image_api(services.images.url() + "//"), "512x1024");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].bytes, FakeMediaServices::picture());
    EXPECT_EQ(files[0].mime, "image/png");
    EXPECT_TRUE(named_like(files[0].name, R"(image-\d{6}-0\.png)")) << files[0].name;
    const auto request = services.images.last_request();
    EXPECT_EQ(request.target, "/v1/images/generations");
    EXPECT_EQ(json::parse(request.body),
              (json{{"model", "gpt-image-1"}, {"prompt", "a cat"}, {"n", 1}, {"size", "512x1024"}, {"response_format", "b64_json"}}));

    // A reference to a key that is not stored sends no Authorization; an empty model is sent as it is.
    MediaConfig unkeyed = image_api(services.images.url());
    unkeyed.images_secret = "secret:nothing_here";
    unkeyed.images_model = "";
    EXPECT_TRUE(api_error(unkeyed).starts_with("image API answered 401 Unauthorized: {\""));
    EXPECT_FALSE(services.images.last_request().header("authorization"));
    EXPECT_EQ(json::parse(services.images.last_request().body)["model"], "");
    MediaConfig nowhere;
    nowhere.images_url = "";
    EXPECT_EQ(api_error(nowhere), "no image API URL set");
    EXPECT_EQ(api_error(MediaConfig{}), "no image API URL set");
}

TEST_F(CloudMedia_, ImageApiAnswers) {
    const std::string b64 = base64_encode("PIXELS");
    services.picture_url("fetched.png");
    struct Case {
        json data;
        std::vector<std::string> names;  // the positions of the files
        std::vector<std::string> bytes;
    } cases[] = {
        {json::array({{{"url", services.images.url() + "/pictures/fetched.png"}}, {{"b64_json", b64}}}),
         {"0", "1"}, {FakeMediaServices::picture(), "PIXELS"}},
        {json::array({{{"note", "nothing"}}, {{"b64_json", b64}}}), {"1"}, {"PIXELS"}},
        {json::array({{{"b64_json", b64}}, {{"b64_json", 5}}, {{"b64_json", b64}, {"url", "http://127.0.0.1:1/x"}}}),
         {"0", "2"}, {"PIXELS", "PIXELS"}},
    };
    for (const Case& c : cases) {
        services.images_answer(FakeReply::json(200, json{{"data", c.data}}.dump()));
        std::vector<MediaFile> files = via_api(image_api(services.images.url()));
        ASSERT_EQ(files.size(), c.names.size()) << c.data;
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_TRUE(named_like(files[i].name, R"(image-\d{6}-)" + c.names[i] + R"(\.png)")) << files[i].name;
            EXPECT_EQ(files[i].bytes, c.bytes[i]);
        }
    }

    // An answer that lists more pictures than a job keeps: the first ones are fetched.
    json many = json::array();
    for (int i = 0; i < 50; ++i) many.push_back({{"url", services.images.url() + "/pictures/fetched.png"}});
    services.images_answer(FakeReply::json(200, json{{"data", many}}.dump()));
    const size_t fetched_before = services.images.requests("GET", "/pictures/fetched.png").size();
    std::vector<MediaFile> kept = via_api(image_api(services.images.url()));
    ASSERT_EQ(kept.size(), kMaxMediaFiles);
    EXPECT_TRUE(named_like(kept.back().name, R"(image-\d{6}-15\.png)")) << kept.back().name;
    EXPECT_EQ(services.images.requests("GET", "/pictures/fetched.png").size() - fetched_before, kMaxMediaFiles);

    struct Failure {
        FakeReply reply;
        std::string text;
    } failures[] = {
        {FakeReply::json(500, std::string(1000, 'x')), "image API answered 500 Internal Server Error: " + std::string(300, 'x')},
        {FakeReply::json(200, "not json"), "error decoding response body: "},
        {FakeReply::json(200, R"({"data": [{"b64_json": "!!"}]})"), "invalid base64"},
        {FakeReply::json(200, R"({"data": []})"), "image API returned no images"},
        {FakeReply::json(200, R"({"created": 1})"), "image API returned no images"},
        {FakeReply::json(200, json{{"data", {{{"url", services.images.url() + "/pictures/missing"}}}}}.dump()),
         "image API answered 404 Not Found for a picture address"},
        {FakeReply::json(299, R"({"data": [{"b64_json": "aGk="}]})"), "(no error)"},
    };
    for (const Failure& f : failures) {
        services.images_answer(f.reply);
        const std::string text = api_error(image_api(services.images.url()));
        EXPECT_TRUE(text.starts_with(f.text)) << text;
        if (f.text.starts_with("image API answered 500")) EXPECT_EQ(text, f.text);
    }
}

TEST_F(CloudMedia_, CloudKeys) {
    struct Case {
        CloudMedia entry;
        std::string key;
    } cases[] = {
        {{"fal", "", "", "secret:media_cloud_image_key"}, test::kFalKey},
        {{"fal", "", "", "plain-key"}, "plain-key"},
        {{"fal", "", "", "secret:missing"}, "No key is saved for the fal.ai service. Paste it on the Picture, video, music page."},
        {{"fal", "", "", "secret:"}, "No key is saved for the fal.ai service. Paste it on the Picture, video, music page."},
        {{"openai", "", "", ""}, "No key is saved for the OpenAI service. Paste it on the Picture, video, music page."},
        {{"Fal", "", "", ""}, "No key is saved for the Another service service. Paste it on the Picture, video, music page."},
    };
    Secrets with_empty = secrets;
    with_empty["empty"] = "";
    for (const Case& c : cases)
        EXPECT_EQ(test::text_or_error([&] { return cloud_key(c.entry, with_empty); }), c.key) << c.entry.secret;
    EXPECT_EQ(test::error_of([&] { cloud_key({"fal", "", "", "secret:empty"}, with_empty); }).substr(0, 16), "No key is saved ");
}

TEST_F(CloudMedia_, FalRequests) {
    struct Case {
        std::string kind;
        std::string model;
        json params;
        std::string path;
        json body;
    } cases[] = {
        {"image", "/fal-ai/flux/schnell/", {{"width", 768}, {"height", 512}, {"negative", ""}, {"seconds", 9}},
         "/fal-ai/flux/schnell", {{"prompt", "a cat"}, {"image_size", {{"width", 768}, {"height", 512}}}}},
        {"image", "", {{"width", 768}}, "/fal-ai/flux/schnell", {{"prompt", "a cat"}}},
        {"image", "", {{"width", 768.0}, {"height", 512}}, "/fal-ai/flux/schnell", {{"prompt", "a cat"}}},
        {"video", "", {{"seconds", 30}, {"negative", "blur"}, {"width", 1}, {"height", 1}}, "/fal-ai/ltx-video",
         {{"prompt", "a cat"}, {"negative_prompt", "blur"}}},
        {"music", "", {{"seconds", 30}, {"images", {"/etc/passwd"}}}, "/fal-ai/stable-audio", {{"prompt", "a cat"}, {"seconds_total", 30}}},
        {"music", "fal-ai/own/model", {{"seconds", 30.5}}, "/fal-ai/own/model", {{"prompt", "a cat"}}},
    };
    for (const Case& c : cases) {
        via_fal(c.kind, c.params, {"fal", "http://ignored.example", c.model, "secret:media_cloud_image_key"});
        const auto submit = services.fal.requests("POST", c.path);
        ASSERT_FALSE(submit.empty()) << c.path;
        EXPECT_EQ(json::parse(submit.back().body), c.body) << c.params;
        EXPECT_EQ(submit.back().header("authorization"), std::string("Key ") + test::kFalKey);
    }
    // The polls and the result ask with the key; the file host never sees it.
    for (const auto& r : services.fal.requests()) EXPECT_EQ(r.header("authorization"), std::string("Key ") + test::kFalKey);
    for (const auto& r : services.files.requests()) EXPECT_FALSE(r.header("authorization"));
}

TEST_F(CloudMedia_, FalJobs) {
    services.fal_statuses({{{"status", "IN_QUEUE"}}, {{"status", "IN_PROGRESS"}}, {{"status", "COMPLETED"}}});
    services.fal_result({{"images", {{{"url", services.file_url("a", "text/plain")}, {"content_type", "image/jpeg"}},
                                     {{"url", services.file_url("b.png", "image/png; charset=utf-8")}}}},
                         {"image", {{"url", services.file_url("c")}}},
                         {"video", {{"content_type", "video/mp4"}}},
                         {"audio_file", {{"url", services.file_url("d", "audio/mpeg")}, {"content_type", 7}}},
                         {"output", services.file_url("e")}});
    std::vector<MediaFile> files = via_fal("image", json::object());
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(services.fal.requests("GET", "/fal-ai/jobs/job-1/status").size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {R"(image-\d{6}-0\.jpg)", "image/jpeg"}, {R"(image-\d{6}-1\.png)", "image/png; charset=utf-8"},
        {R"(image-\d{6}-2\.bin)", "application/octet-stream"}, {R"(image-\d{6}-3\.mp3)", "audio/mpeg"}};
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(named_like(files[i].name, expected[i].first)) << files[i].name;
        EXPECT_EQ(files[i].mime, expected[i].second);
    }
    EXPECT_EQ(files[0].bytes, "bytes of a");

    struct Failure {
        std::vector<json> statuses;
        json result;
        std::string text;
    } failures[] = {
        {{{{"status", "FAILED"}, {"error", "out of credit"}}}, json::object(), "fal.ai could not make it: out of credit"},
        {{{{"status", "FAILED"}, {"error", {{"msg", "x"}}}}}, json::object(), "fal.ai could not make it: no reason given"},
        {{{{"status", "COMPLETED"}}}, {{"output", "http://x/y.png"}}, "fal.ai finished but named no file in its answer."},
        {{{{"status", "COMPLETED"}}}, {{"image", {{"url", services.files.url() + "/nothing"}}}},
         "fal.ai answered 404 Not Found for a file"},
    };
    for (const Failure& f : failures) {
        services.fal_statuses(f.statuses);
        services.fal_result(f.result);
        EXPECT_EQ(fal_error("image"), f.text);
    }
}

TEST_F(CloudMedia_, FalFilesAreKeptWhileTheyFitTogether) {
    services.fal_statuses({{{"status", "COMPLETED"}}});
    for (const char* name : {"/files/big1", "/files/big2", "/files/big3"})
        services.files.on("GET", name, FakeReply::of_size(kMaxMediaBytes / 2));
    services.fal_result({{"images", {{{"url", services.files.url() + "/files/big1"}},
                                     {{"url", services.files.url() + "/files/big2"}},
                                     {{"url", services.files.url() + "/files/big3"}}}}});
    std::vector<MediaFile> files = via_fal("image", json::object());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].bytes.size() + files[1].bytes.size(), kMaxMediaBytes);

    services.files.on("GET", "/files/big1", FakeReply::of_size(kMaxMediaBytes + 1));
    EXPECT_EQ(fal_error("image"), "the answer is over 256 MiB");
}

TEST_F(CloudMedia_, FalRefusalsAndLimits) {
    struct Case {
        FakeReply submit;
        std::string text;
    } cases[] = {
        {FakeReply::json(403, std::string(400, 'n')), "fal.ai answered 403 Forbidden: " + std::string(300, 'n')},
        {FakeReply::json(200, "[1]"), "fal.ai gave no status address"},
        {FakeReply::json(200, json{{"status_url", services.status_url()}}.dump()), "fal.ai gave no result address"},
        {FakeReply::json(200, "nope"), "error decoding response body: "},
        // The key goes only to the queue's own host: an address on another port is never asked.
        {FakeReply::json(200, json{{"status_url", services.files.url() + "/fal-ai/jobs/job-1/status"},
                                   {"response_url", services.result_url()}}
                                  .dump()),
         "fal.ai gave an address outside its queue"},
        {FakeReply::json(200, json{{"status_url", services.status_url()}, {"response_url", "https://elsewhere.example/r"}}.dump()),
         "fal.ai gave an address outside its queue"},
    };
    for (const Case& c : cases) {
        services.fal_submit_answer(c.submit);
        const std::string text = fal_error("image");
        EXPECT_TRUE(text.starts_with(c.text)) << text;
    }
    EXPECT_TRUE(services.files.requests().empty());

    services.fal_submit_answer(FakeReply::json(200, json{{"status_url", services.status_url()}, {"response_url", services.result_url()}}.dump()));
    services.fal_statuses({{{"status", "IN_PROGRESS"}}});
    const FalRhythm short_limit{std::chrono::milliseconds(5), std::chrono::milliseconds(40)};
    EXPECT_EQ(fal_error("image", json::object(), short_limit), "fal.ai took longer than 5 minutes.");
    EXPECT_EQ(fal_error("music", json::object(), short_limit), "fal.ai took longer than 25 minutes.");
    services.fal_statuses({{{"detail", "server error"}}, {{"status", "COMPLETED"}}});  // no status keeps polling
    EXPECT_EQ(fal_error("video"), "(no error)");
}

TEST(FalExtensions, FromMimeTypes) {
    struct Case {
        std::string mime, extension;
    } cases[] = {
        {"image/jpeg", "jpg"}, {"audio/mpeg", "mp3"}, {"video/mp4", "mp4"}, {"image/png; charset=utf-8", "png"},
        {"image", "bin"}, {"image/", "bin"}, {"application/octet-stream", "bin"}, {"a/b/c", "b"}, {"", "bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(fal_file_extension(c.mime), c.extension) << c.mime;
}

TEST_F(CloudMedia_, TheCloudRoad) {
    MediaConfig media;
    media.cloud["image"] = {"compatible", services.images.url(), "", "secret:images_api_key"};
    media.cloud["video"] = {"openai", "", "", "k"};
    media.cloud["music"] = {"compatible", services.images.url(), "", "k"};
    auto road = [&](const std::string& kind, json params) {
        return test::error_of([&] { run_async(make_media_in_cloud(client, media, secrets, kind, std::move(params), kQuick)); });
    };
    EXPECT_EQ(road("image", {{"prompt", "a cat"}, {"width", 512}}), "(no error)");
    const json sent = json::parse(services.images.last_request().body);
    EXPECT_EQ(sent["model"], "gpt-image-1");
    EXPECT_EQ(sent["size"], "512x1024");
    road("image", {{"prompt", "a cat"}, {"width", 512.5}, {"height", "9"}});
    EXPECT_EQ(json::parse(services.images.last_request().body)["size"], "1024x1024");
    road("image", {{"prompt", "a cat"}, {"width", -5}});
    EXPECT_EQ(json::parse(services.images.last_request().body)["size"], "-5x1024");

    const size_t asked = services.images.requests().size();
    EXPECT_EQ(road("image", {{"prompt", "   "}}), "Say what to make.");
    EXPECT_EQ(road("image", json::object()), "Say what to make.");
    EXPECT_EQ(services.images.requests().size(), asked);
    EXPECT_EQ(road("video", {{"prompt", "x"}}),
              "The OpenAI service makes pictures only; video and music need fal.ai or the engine on this computer.");
    EXPECT_EQ(road("music", {{"prompt", "x"}}),
              "The Another service service makes pictures only; video and music need fal.ai or the engine on this "
              "computer.");
    media.cloud["video"].service = "Fal";
    EXPECT_EQ(road("video", {{"prompt", "x"}}), "Unknown cloud service Fal.");
    media.cloud.erase("video");
    EXPECT_EQ(road("video", {{"prompt", "   "}}), "No cloud service is set up for video.");

    // "openai" goes to OpenAI's own address (MG_OPENAI_URL here), with the entry's model and key.
    media.cloud["image"] = {"openai", "http://127.0.0.1:1", "dall-e-3", test::kImageKey};
    EXPECT_EQ(road("image", {{"prompt", "x"}}), "(no error)");
    EXPECT_EQ(json::parse(services.images.last_request().body)["model"], "dall-e-3");

    // A music request without "prompt" is made of its tags and lyrics.
    media.cloud["music"] = {"fal", "", "", "secret:media_cloud_image_key"};
    EXPECT_EQ(road("music", {{"tags", "jazz"}, {"lyrics", "la la"}}), "(no error)");
    EXPECT_EQ(json::parse(services.fal.requests("POST", "/fal-ai/stable-audio").back().body)["prompt"], "jazz. la la");
    road("music", {{"tags", "jazz"}, {"lyrics", ""}});
    EXPECT_EQ(json::parse(services.fal.requests("POST", "/fal-ai/stable-audio").back().body)["prompt"], "jazz");
}

}  // namespace
}  // namespace corvane
