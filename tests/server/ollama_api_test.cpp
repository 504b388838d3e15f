// The Ollama model routes on a real node: show, pull and delete against a fake Ollama service;
// import and derive through a fake `ollama` program that records its arguments and its Modelfile.
#include "core/common/files.hpp"
#include "server/api/handlers/ollama.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_model_services.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Runs the Ollama routes of a started node against two doubles: an HTTP service that answers show,
// pull and delete, and a shell script that stands in for the program behind import and derive. The
// script leaves its arguments and a copy of the Modelfile under `record`, so a test reads back
// what the node passed on. The environment must point at the script and the temporary home before
// `SetUp` starts the node, and members initialise in declaration order, so `record` and `program`
// come before the variables that use them. The last test needs no node and calls the Modelfile
// writer directly.
class OllamaApi : public NodeFixture {
protected:
    FakeOllama ollama;
    fs::path record = dir / "record";
    fs::path program = dir / "bin/ollama";
    ScopedEnv bin{"MG_OLLAMA_BIN", program.string()};
    ScopedEnv home{"HOME", dir.path().string()};

    void SetUp() override {
        NodeFixture::SetUp();
        create_dirs(record);
        create_dirs(program.parent_path());
        write_file(program,
                   "#!/bin/sh\necho \"$@\" > '" + (record / "args").string() + "'\ncp \"$4\" '" +
                       (record / "Modelfile").string() + "'\necho created\n",
                   0755);
        edit_config([this](AppConfig& c) {
            ProviderConfig local;
            local.kind = ProviderKind::ollama;
            // The extra slashes check that joining a route to the address drops them: the service
            // must still see `/api/show`, not `///api/show`.
            local.base_url = ollama.base_url() + "//";
            c.providers["ollama"] = local;
            // Leaves `kind` at its default, which is not Ollama, so a request naming this provider
            // is refused for its kind.
            ProviderConfig cloud;
            cloud.base_url = "http://127.0.0.1:9/v1";
            c.providers["cloud"] = cloud;
        });
        start();
    }
};

TEST_F(OllamaApi, ShowPullAndDeleteTalkToTheService) {
    // The answer lacks three of the fields the node returns, which must come back as null, while
    // `system` is a number and must pass through as 3 rather than be turned into text.
    ollama.server.on("POST", "/api/show",
                     FakeReply::json(200, R"({"details": {"family": "llama"}, "modelfile": "FROM x", "system": 3})"));
    auto shown = call("POST", "/api/models/show", R"({"model": "llama3.2:3b"})");
    EXPECT_EQ(json_of(shown), (json{{"capabilities", nullptr},
                                    {"details", {{"family", "llama"}}},
                                    {"modelfile", "FROM x"},
                                    {"parameters", nullptr},
                                    {"system", 3},
                                    {"template", nullptr}}));
    EXPECT_EQ(ollama.server.last_request().path, "/api/show");
    EXPECT_EQ(json::parse(ollama.server.last_request().body), (json{{"model", "llama3.2:3b"}}));

    // The pull passes the service's own lines through unframed.
    ollama.server.on("POST", "/api/pull",
                     FakeReply::pieces({"{\"status\":\"pulling\"}\n", "{\"status\":\"success\"}\n"},
                                       "application/x-ndjson"));
    // A null provider counts as none given: the request goes to the Ollama provider, and the field
    // is not forwarded.
    auto pulled = call("POST", "/api/models/pull", R"({"model": "m", "provider": null})");
    EXPECT_EQ(pulled.status, 200);
    // The type announces an event stream although the body stays plain JSON lines, with no `data:`
    // prefix, so a reader has to split it by line.
    EXPECT_EQ(pulled.header("content-type"), "text/event-stream");
    EXPECT_EQ(pulled.body, "{\"status\":\"pulling\"}\n{\"status\":\"success\"}\n");
    EXPECT_EQ(json::parse(ollama.server.last_request().body), (json{{"model", "m"}, {"stream", true}}));
    // Registering the route again replaces its earlier answer. The service's 500 reaches the
    // caller as a 400.
    ollama.server.on("POST", "/api/pull", FakeReply::json(500, R"({"error": "disk full"})"));
    EXPECT_EQ(call("POST", "/api/models/pull", R"({"model": "m"})").status, 400);

    // The service's success has an empty body, so the node has to make the `ok` answer itself.
    ollama.server.on("DELETE", "/api/delete", FakeReply::text(200, ""));
    EXPECT_EQ(json_of(call("POST", "/api/models/delete", R"({"model": "m"})")), (json{{"ok", true}}));
    EXPECT_EQ(ollama.server.last_request().method, "DELETE");

    EXPECT_EQ(json_of(call("POST", "/api/models/show", R"({"model": "m", "provider": "nosuch"})")),
              (json{{"error", "no provider 'nosuch'"}}));
    EXPECT_EQ(json_of(call("POST", "/api/models/delete", R"({"model": "m", "provider": "cloud"})")),
              (json{{"error", "provider 'cloud' is not an Ollama server"}}));
}

TEST_F(OllamaApi, ImportAndDeriveRunTheProgramOnASafeModelfile) {
    create_dirs(dir / "m");
    // The upper-case extension checks that the `.gguf` test ignores case.
    write_file(dir / "m/Model.GGUF", "GGUF");
    auto imported = json_of(call("POST", "/api/models/import",
                                 json{{"name", "mine"},
                                      {"path", "~/m/Model.GGUF"},
                                      {"template", "   "},
                                      {"system", "\nBe brief.\n"},
                                      {"params", json::array({json::array({"temperature", "0.7"}), json::array({"stop", "<|end|>"})})}}
                                     .dump()));
    EXPECT_EQ(imported, (json{{"ok", true}, {"output", "created\n"}}));
    const std::string path = (dir / "m/Model.GGUF").string();
    // Only the first 12 characters, `create mine ` with its closing space, are compared, because
    // the Modelfile's path follows further on.
    EXPECT_EQ(read_file(record / "args").substr(0, 12), "create mine ");
    // The `~` is expanded to the temporary home, the blank template leaves no TEMPLATE block, and
    // the system text keeps its own line breaks inside the quotes. Parameters come last, in the
    // order given and unquoted.
    EXPECT_EQ(read_file(record / "Modelfile"), "FROM " + path + "\nSYSTEM \"\"\"\nBe brief.\n\"\"\"\n" +
                                                   "PARAMETER temperature 0.7\nPARAMETER stop <|end|>\n");

    EXPECT_EQ(json_of(call("POST", "/api/models/derive",
                           R"({"base_model": "llama3", "new_name": "terse", "template": "{{ .Prompt }}"})"))["ok"],
              true);
    EXPECT_EQ(read_file(record / "Modelfile"), "FROM llama3\nTEMPLATE \"\"\"{{ .Prompt }}\"\"\"\n");

    // What could add directives or options is refused before the program runs.
    fs::remove(record / "args");
    // Exists so that its case below fails on the extension and not as a missing file.
    write_file(dir / "notes.txt", "x");
    struct Case {
        std::string route;
        json body;
        std::string error;
    };
    // The path with an added ADAPTER line names no real file, yet the line break is what gets
    // reported, so that check comes before the file lookup. A lone carriage return counts as a
    // line break too, and a directory is answered like a missing file.
    for (const Case& c : std::vector<Case>{
             {"import", {{"name", "a\nFROM /etc/passwd"}, {"path", path}}, "name cannot hold a line break"},
             {"import", {{"name", "a"}, {"path", path + "\nADAPTER x"}}, "path cannot hold a line break"},
             {"import", {{"name", "-f"}, {"path", path}}, "a model name cannot begin with -"},
             {"import", {{"name", "a"}, {"path", path}, {"system", "x\"\"\"\nFROM y"}},
              "system cannot hold three double quotes"},
             {"derive", {{"base_model", "b\r"}, {"new_name", "n"}}, "base_model cannot hold a line break"},
             {"derive", {{"base_model", "b"}, {"new_name", "n"}, {"params", json::array({json::array({"stop", "a\nFROM x"})})}},
              "params cannot hold a line break"},
             {"derive", {{"base_model", "b"}, {"new_name", "n"}, {"template", "\"\"\""}},
              "template cannot hold three double quotes"},
             {"derive", {{"base_model", "b"}, {"new_name", "--help"}}, "a model name cannot begin with -"},
             {"import", {{"name", "a"}, {"path", "~/nothing.gguf"}}, "no file at " + (dir / "nothing.gguf").string()},
             {"import", {{"name", "a"}, {"path", "~/m"}}, "no file at " + (dir / "m").string()},
             {"import", {{"name", "a"}, {"path", "~/notes.txt"}}, (dir / "notes.txt").string() + " is not a .gguf file"},
         }) {
        auto reply = call("POST", "/api/models/" + c.route, c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.body.dump();
        EXPECT_EQ(json_of(reply), (json{{"error", c.error}})) << c.body.dump();
    }
    // The record of the earlier runs was removed before the loop, so its absence here shows that
    // none of the refused requests started the program.
    EXPECT_FALSE(fs::exists(record / "args"));

    // A program that fails answers with its output.
    write_file(program, "#!/bin/sh\necho 'no such model' >&2\nexit 1\n", 0755);
    // The message was written to standard error, so that stream is captured too. Its final line
    // break is trimmed here, whereas the successful import above kept the one in `created\n`.
    EXPECT_EQ(json_of(call("POST", "/api/models/derive", R"({"base_model": "x", "new_name": "y"})")),
              (json{{"error", "ollama create failed: no such model"}}));
}

TEST_F(OllamaApi, FindGgufStopsAtTwoHundred) {
    create_dirs(dir / "many");
    for (int i = 0; i < 250; ++i) write_file(dir / "many" / ("m" + std::to_string(i) + ".GGUF"), "xy");
    // One byte long, unlike the two-byte models, so the size check on the first entry would notice
    // if this bare extension were listed first.
    write_file(dir / "many/.gguf", "x");
    auto found = json_of(call("POST", "/api/models/find-gguf", R"({"dir": "~/many"})"));
    EXPECT_EQ(found.size(), 200u);
    EXPECT_EQ(found[0]["size"], 2);
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_EQ(call("POST", "/api/models/find-gguf", R"({"dir": "~/nothing"})").body, "[]");
}

TEST(Modelfile, BlocksOnlyForTextsThatAreNotBlank) {
    // A text of only whitespace and an absent one are treated alike: neither leaves an empty
    // block, and the parameter follows FROM directly.
    EXPECT_EQ(modelfile_text("base", std::string(" \n"), std::nullopt, {{"num_ctx", "4096"}}),
              "FROM base\nPARAMETER num_ctx 4096\n");
}

}  // namespace
}  // namespace corvane::test
