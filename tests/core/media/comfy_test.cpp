#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/media/comfy.hpp"
#include "core/media/workflows.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeReply;

TEST(ComfyFill, Placeholders) {
    const json defaults = comfy_placeholder_defaults(MediaConfig{}, 12'000'000'123);
    EXPECT_EQ(defaults["seed"], 12'000'000'123 % 4'000'000'000);
    EXPECT_EQ(defaults["ckpt"], "sd_xl_base_1.0.safetensors");
    MediaConfig chosen;
    chosen.image_checkpoint = "";
    EXPECT_EQ(comfy_placeholder_defaults(chosen, 0)["ckpt"], "");  // set, even empty, wins

    struct Case {
        std::string text;
        json inputs;
        std::string filled;
    } cases[] = {
        {R"({"t": "{{prompt}}"})", {{"prompt", "say \"hi\" \\ bye"}}, R"({"t": "say \"hi\" \\ bye"})"},
        {R"({"t": "{{prompt}}"})", {{"prompt", "ends in \""}}, R"({"t": "ends in \""})"},
        {R"({"s": {{steps}}, "c": {{cfg}}})", json::object(), R"({"s": 25, "c": 6.0})"},
        {R"({"s": {{steps}}})", {{"steps", 40}}, R"({"s": 40})"},
        {R"({"w": {{width}}, "v": {{ width }}, "W": {{Width}}})", {{"width", 768}}, R"({"w": 768, "v": 768, "W": {{Width}}})"},
        {R"({"x": "{{style}}", "y": {{ style }}})", {{"style", json::array({1, "a"})}}, R"({"x": "[1,"a"]", "y": [1,"a"]})"},
        {R"({"x": "{{unknown}}"})", json::object(), R"({"x": "{{unknown}}"})"},
        // A value is put in as it is: placeholders inside it are not filled in turn.
        {R"({"t":"{{prompt}}"})", {{"prompt", "{{q}}"}, {"q", "x"}}, R"({"t":"{{q}}"})"},
        {R"({"t":"{{{q}}}{{ {{q}} }}"})", {{"q", "[{{ q }}]"}}, R"({"t":"{[{{ q }}]}{{ [{{ q }}] }}"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(fill_workflow_placeholders(c.text, c.inputs, defaults), c.filled) << c.text;
}

TEST(ComfyFill, OutputFiles) {
    const json outputs = json::parse(R"({
        "9": {"audio": [{"filename": "a.flac", "subfolder": "s", "type": "output"}]},
        "10": {"images": [{"filename": "b.png"}, {"filename": "p.png", "type": "temp"}, {"filename": ""}, 5],
               "files": [{"filename": "c.txt", "subfolder": 3}], "videos": "no"},
        "11": "odd"})");
    EXPECT_EQ(comfy_output_files(outputs), (std::vector<ComfyOutput>{
                                               {"b.png", "", "output"}, {"c.txt", "", "output"}, {"a.flac", "s", "output"}}));
    EXPECT_TRUE(comfy_output_files(json::array()).empty());
}

class ComfyRun : public ::testing::Test {
protected:
    TempDir dir;
    AppPaths paths{dir / "account", dir / "data"};
    BlockingPool blocking{2};
    test::FakeHttpServer comfy;
    MediaConfig media;
    ComfyRhythm quick{std::chrono::milliseconds(5), std::nullopt};
    std::shared_ptr<HttpClient> client = HttpClient::create();

    void SetUp() override {
        write_default_workflows(paths);
        media.comfy_url = comfy.url() + "///";
    }
    std::vector<MediaFile> run(const std::string& workflow, json inputs = json::object()) {
        return test::run_async(run_comfy_workflow(client, media, paths, workflow, std::move(inputs), blocking, quick));
    }
    std::string failure(const std::string& workflow, json inputs = json::object()) {
        try {
            run(workflow, std::move(inputs));
        } catch (const Error& e) {
            return e.what();
        }
        return "(no error)";
    }
    void history(std::string body, int status = 200) { comfy.on("GET", "/history/p-1", FakeReply::json(status, std::move(body))); }
};

TEST_F(ComfyRun, RunsTheStarterWorkflowsFilledIn) {
    comfy.on("POST", "/prompt", FakeReply::json(200, R"({"prompt_id": "p-1"})"));
    // Not finished, then a failing answer and an unreadable one (both still not finished), then done.
    history("{}");
    history("{}", 500);
    history("nope");
    history(R"({"p-1": {"status": {"status_str": "success"}, "outputs": {"10": {"images": [{"filename": "b.png"}]},
               "9": {"audio": [{"filename": "a.flac", "subfolder": "x y"}]}}}})");
    comfy.on("GET", "/view", FakeReply::text(200, "IMG"));
    comfy.on("GET", "/view", FakeReply::text(200, "FLAC"));
    const auto files = run("Image", {{"prompt", "a \"red\" fox"}, {"width", 768}});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], (MediaFile{"b.png", "IMG", "image/png"}));
    EXPECT_EQ(files[1], (MediaFile{"a.flac", "FLAC", "audio/flac"}));

    const auto submitted = comfy.requests("POST", "/prompt");
    ASSERT_EQ(submitted.size(), 1u);
    const json body = json::parse(submitted[0].body);
    const json& graph = body["prompt"];
    EXPECT_FALSE(graph.contains("_description"));
    EXPECT_EQ(graph["6"]["inputs"]["text"], "a \"red\" fox");
    EXPECT_EQ(graph["5"]["inputs"]["width"], 768);
    EXPECT_EQ(graph["5"]["inputs"]["height"], 1024);
    EXPECT_EQ(graph["3"]["inputs"]["cfg"], 6.0);
    EXPECT_EQ(graph["4"]["inputs"]["ckpt_name"], "sd_xl_base_1.0.safetensors");
    EXPECT_EQ(body["client_id"].get<std::string>().size(), 36u);
    const auto views = comfy.requests("GET", "/view");
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].target, "/view?filename=b.png&subfolder=&type=output");
    EXPECT_EQ(views[1].target, "/view?filename=a.flac&subfolder=x%20y&type=output");

    history(R"({"p-1": {"outputs": {"59": {"audio": [{"filename": "cvn_00001_.flac", "subfolder": "audio"}]}}}})");
    ASSERT_EQ(run("music", {{"tags", "jazz"}, {"lyrics", "[verse]\nla la"}}).size(), 1u);
    const json music = json::parse(comfy.requests("POST", "/prompt").back().body)["prompt"];
    EXPECT_EQ(music["14"]["inputs"]["lyrics"], "[verse]\nla la");
    EXPECT_EQ(music["17"]["inputs"]["seconds"], 60);
}

// A workflow runs under the name it is listed by, whatever script, case and spaces its file name has.
TEST_F(ComfyRun, RunsAWorkflowByTheNameItIsListedUnder) {
    const fs::path folder = workflows_dir(paths);
    write_file(folder / "портрет.json", R"({"1": {"class_type": "Cyrillic"}})");
    write_file(folder / "My Portrait.json", R"({"1": {"class_type": "Spaced"}})");
    std::vector<std::string> listed;
    for (const WorkflowInfo& info : list_comfy_workflows(paths)) listed.push_back(info.name);
    comfy.on("POST", "/prompt", FakeReply::json(200, R"({"prompt_id": "p-1"})"));
    history(R"({"p-1": {"outputs": {"9": {"images": [{"filename": "b.png"}]}}}})");
    comfy.on("GET", "/view", FakeReply::text(200, "IMG"));
    const std::pair<std::string, std::string> cases[] = {{"портрет", "Cyrillic"}, {"My Portrait", "Spaced"}};
    for (const auto& [name, graph] : cases) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
        EXPECT_EQ(run(name).size(), 1u) << name;
        const json submitted = json::parse(comfy.requests("POST", "/prompt").back().body);
        EXPECT_EQ(submitted["prompt"]["1"]["class_type"], graph) << name;
    }
    // Only a file directly in the folder is a workflow.
    create_dirs(folder / "sub");
    write_file(folder / "sub" / "портрет.json", R"({"1": {"class_type": "Below"}})");
    EXPECT_EQ(failure("sub/портрет"), "no workflow named 'sub/портрет' in " + folder.string());
}

TEST_F(ComfyRun, AJobThatListsManyFilesBringsBackTheFirstOnes) {
    comfy.on("POST", "/prompt", FakeReply::json(200, R"({"prompt_id": "p-1"})"));
    json images = json::array();
    for (int i = 10; i < 60; ++i) images.push_back({{"filename", std::to_string(i) + ".png"}});
    history(json{{"p-1", {{"outputs", {{"9", {{"images", images}}}}}}}}.dump());
    comfy.on("GET", "/view", FakeReply::text(200, "IMG"));
    const auto files = run("image");
    ASSERT_EQ(files.size(), kMaxMediaFiles);
    EXPECT_EQ(files.front().name, "10.png");
    EXPECT_EQ(files.back().name, "25.png");
    EXPECT_EQ(comfy.requests("GET", "/view").size(), kMaxMediaFiles);
}

TEST_F(ComfyRun, Failures) {
    const std::string folder = (dir / "data" / "workflows").string();
    EXPECT_EQ(failure("My Flow"), "no workflow named 'My Flow' in " + folder);
    write_file(dir / "data" / "workflows" / "my-flow.json", R"({"a": {{missing}}})");
    EXPECT_TRUE(failure("My Flow").starts_with("workflow 'My Flow' is not valid JSON after filling placeholders: "));

    comfy.on("POST", "/prompt", FakeReply::json(400, R"({"error": {"message": "bad graph"}, "node_errors": {"3": "x"}})"));
    EXPECT_EQ(failure("image"), R"(ComfyUI rejected the workflow (400 Bad Request): bad graph {"3":"x"})");
    comfy.on("POST", "/prompt", FakeReply::json(200, R"({"number": 1})"));
    EXPECT_EQ(failure("image"), "ComfyUI returned no prompt_id");
    comfy.on("POST", "/prompt", FakeReply::json(200, R"({"prompt_id": "p-1"})"));

    history(R"({"p-1": {"status": {"status_str": "error", "messages": [["execution_error", {"node": "3"}]]}}})");
    EXPECT_EQ(failure("image"), R"(ComfyUI job failed: [["execution_error",{"node":"3"}]])");
    history(R"({"p-1": {"outputs": {"9": {"images": [{"filename": "preview.png", "type": "temp"}]}}}})");
    EXPECT_EQ(failure("image"), "ComfyUI finished but produced no files (does the workflow end in a Save node?)");
    history(R"({"p-1": {"outputs": {"9": {"images": [{"filename": "b.png"}]}}}})");
    comfy.on("GET", "/view", FakeReply::text(404, "gone"));
    EXPECT_EQ(failure("image"), "ComfyUI answered 404 Not Found for b.png");

    history("{}");
    media.timeout_secs = 30;
    quick.limit = std::chrono::milliseconds(50);
    EXPECT_EQ(failure("image"), "ComfyUI job p-1 did not finish within 60 s");

    media.comfy_url = "";
    EXPECT_EQ(failure("image"), "ComfyUI URL is not set (Settings › Picture, video, music)");
    media.comfy_url = "http://127.0.0.1:9";
    EXPECT_TRUE(failure("image").starts_with("ComfyUI not reachable at http://127.0.0.1:9: request to "));
}

}  // namespace
}  // namespace corvane
