// The chat routes of a chat this computer serves, through the running node against a local
// OpenAI-compatible stand-in: creating a chat, switching its model, its files, how full it is and
// compaction, its invited agents, interview mode and its live state.
#include <filesystem>
#include <string>

#include "core/common/files.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "server/chat_node_fixture.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Checks both sides of a request: the answer a route gives, and what the chat store or the chat's
// files folder holds afterwards. A test arranges chats and messages directly through the store,
// which lets it set up states a route would refuse, then sends requests with `call` or `upload` to
// the node that the fixture's SetUp has already started. Steps inside a test build on each other:
// later checks rely on the home entries, messages and files that earlier steps left behind, so
// moving or removing a step can change what follows it.
class ChatRoutes : public ChatNodeFixture {
protected:
    std::string files_path(const std::string& id) { return "/api/sessions/" + id + "/files"; }
    // Makes its own client because the file name travels in a header beside raw bytes. A `name` of
    // nullopt sends no x-filename header at all, while an empty string sends the header with an
    // empty value; the name table below tests both.
    HttpReply upload(const std::string& id, std::string_view bytes, std::optional<std::string> name) {
        HeaderList headers{{"content-type", "application/octet-stream"}};
        if (name) headers.emplace_back("x-filename", *name);
        HttpTestClient client(node->port());
        return client.request("POST", files_path(id), headers, bytes);
    }
};

TEST_F(ChatRoutes, ANewChatIsMadeHereOrAnsweredAway) {
    struct Case {
        json body;
        int status;
        json expect;  // members of the answer
    };
    // Built inside the test body because one row needs `own_id`, which SetUp reads from the
    // running node's config.
    const Case cases[] = {
        {{{"agent", "ada"}, {"model", "svc/gpt-4o"}},
         200, {{"agent", "ada"}, {"model", {{"provider", "svc"}, {"model", "gpt-4o"}}}, {"title", "New chat"}, {"project", nullptr}}},
        // Pinned to this computer: the pin goes; an empty title and an empty project stay so.
        {{{"agent", "ada"}, {"model", "@" + own_id + "/openai/gpt"}, {"title", ""}, {"project", ""}},
         200, {{"model", {{"provider", "openai"}, {"model", "gpt"}}}, {"title", ""}, {"project", nullptr}}},
        {{{"agent", "ada"}, {"project", "garden"}, {"model", "svc/gpt-4o"}}, 200, {{"project", "garden"}}},
        // A model offered here keeps the chat here, whatever the agent's home.
        {{{"agent", "leo"}, {"model", "svc/gpt-4o"}}, 200, {{"agent", "leo"}}},
        {{{"agent", "ghost"}}, 400, {{"error", "no such agent: ghost"}}},
        {{{"agent", "ada"}, {"project", "nope"}}, 400, {{"error", "no such project: nope"}}},
        // Not offered here and the agent lives elsewhere: that computer is out of reach.
        {{{"agent", "leo"}, {"model", "openai/gpt"}},
         409, {{"away", true}, {"home", "far-desk"}, {"home_name", "your computer"}, {"local_only", false}}},
    };
    for (const Case& c : cases) {
        const HttpReply reply = call("POST", "/api/sessions", c.body.dump());
        ASSERT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
        const json answer = json_of(reply);
        // Compares just the members a row lists, so others in the answer, such as the new id, are
        // ignored. `answer` is const, and a const json must not be indexed with a key it lacks, so
        // a row may list only members the route really sends, null ones included.
        for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(answer[key], value) << c.body.dump() << " " << key;
        if (reply.status == 200) {
            EXPECT_TRUE(store().get_session(answer["id"]).has_value());
        }
    }
    // The four rows with status 200 left one chat each; the two refusals and the away answer left
    // none.
    EXPECT_EQ(store().list_sessions(std::nullopt).size(), 4u);
}

TEST_F(ChatRoutes, SwitchingTheModel) {
    const Session c = chat();
    const std::string path = "/api/sessions/" + c.id + "/model";
    // Starts from a chat marked as served elsewhere, so the switch to a plain reference has an
    // entry to clear.
    store().kv_set("chat.home." + c.id, "old-desk");
    EXPECT_EQ(json_of(call("POST", path, json{{"model", "openai/gpt"}}.dump())), (json{{"ok", true}}));
    EXPECT_EQ(store().get_session(c.id)->model, (ModelRef{"openai", "gpt"}));
    EXPECT_EQ(store().kv_get("chat.home." + c.id), "");

    // One shape per row: no slash at all, a pin with nothing after it, and a pin followed by a
    // single part where both provider and model are needed.
    const std::pair<std::string, std::string> refusals[] = {
        {"gpt", "model must be provider/model"},
        {"@far-desk", "model must be provider/model"},
        {"@far-desk/gpt", "model must be provider/model"},
    };
    for (const auto& [model, text] : refusals) {
        const HttpReply reply = call("POST", path, json{{"model", model}}.dump());
        EXPECT_EQ(reply.status, 400) << model;
        EXPECT_EQ(json_of(reply), (json{{"error", text}})) << model;
    }
    // The id has the form of a real one but no chat behind it, and the model is valid, so the
    // missing chat is the sole reason to refuse.
    EXPECT_EQ(json_of(call("POST", "/api/sessions/0f0e0d0c-0000-4000-8000-000000000002/model",
                           json{{"model", "svc/gpt-4o"}}.dump()))["error"],
              "no such session");

    // Pinned to another computer: that computer serves the chat from now on.
    EXPECT_EQ(call("POST", path, json{{"model", "@far-desk/local/x"}}.dump()).status, 200);
    EXPECT_EQ(store().kv_get("chat.home." + c.id), "far-desk");
    // The pin is split off before the model is stored: "@far-desk/local/x" gives the home entry
    // "far-desk" and the model local/x.
    EXPECT_EQ(store().get_session(c.id)->model, (ModelRef{"local", "x"}));
    // Pinned to this one: as the plain reference.
    EXPECT_EQ(call("POST", path, json{{"model", "@" + own_id + "/svc/gpt-4o"}}.dump()).status, 200);
    EXPECT_EQ(store().kv_get("chat.home." + c.id), "");

    // Where the chat lives cannot be written: the switch fails and changes nothing.
    auto db = sql::Database::open(chat_db_path(paths.account_dir));
    // Makes the next home write fail inside SQLite. The trigger fires on updates alone, so it
    // depends on the kv row that the earlier steps left; a first insert would pass. The LIKE
    // pattern lets other kv keys through, and the RAISE text is what the route hands back as its
    // error.
    db.exec("CREATE TRIGGER no_home BEFORE UPDATE ON kv WHEN NEW.k LIKE 'chat.home.%' "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const HttpReply unstored = call("POST", path, json{{"model", "@far-desk/local/x"}}.dump());
    // The trigger is part of the database file, not of this connection, so it would keep failing
    // the node's home writes until dropped.
    db.exec("DROP TRIGGER no_home");
    EXPECT_EQ(unstored.status, 400);
    EXPECT_EQ(json_of(unstored), (json{{"error", "disk full"}}));
    EXPECT_EQ(store().kv_get("chat.home." + c.id), "");
    // Still the model of the switch before, so the home entry and the model change together or not
    // at all.
    EXPECT_EQ(store().get_session(c.id)->model, (ModelRef{"svc", "gpt-4o"}));

    // An agent bound to its allowed models is refused another.
    AgentSpec strict;
    strict.name = "Sam";
    strict.allowed_models = {"svc/gpt-4o"};
    create_agent(paths, "sam", strict);
    const Session sams = chat("sam");
    const HttpReply refused = call("POST", "/api/sessions/" + sams.id + "/model", json{{"model", "openai/gpt"}}.dump());
    EXPECT_EQ(refused.status, 400);
    // The message carries the agent's display name "Sam", not its id "sam".
    EXPECT_EQ(json_of(refused)["error"], "agent 'Sam' is not allowed to use model openai/gpt");
    EXPECT_EQ(store().get_session(sams.id)->model, (ModelRef{"svc", "gpt-4o"}));
}

TEST_F(ChatRoutes, FilesAreUploadedListedAndDownloaded) {
    const Session c = chat();
    // The stored name comes from undoing the percent escapes, keeping what follows the last slash
    // or backslash, dropping leading dots, and falling back to "file" when nothing usable is left.
    // "..%2F..%2Fcaf%C3%A9.txt" becomes "../../café.txt" and then "café.txt". In "100%.txt" the
    // percent sign starts no valid escape, so it stays.
    const struct {
        std::optional<std::string> sent;
        std::string stored;
    } names[] = {
        {"..%2F..%2Fcaf%C3%A9.txt", "café.txt"},  // folder steps lose to the last part
        {"a%5Cb.md", "b.md"},
        {"...hidden", "hidden"},
        {"", "file"},
        {std::nullopt, "file"},
        {"caf\xC3\xA9.txt", "file"},  // raw bytes outside visible ASCII
        {"100%.txt", "100%.txt"},
        {"notes", "notes"},
    };
    for (const auto& n : names) {
        const HttpReply reply = upload(c.id, "bytes of " + n.stored, n.sent);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json_of(reply)["name"], n.stored);
    }
    const HttpReply empty = upload(c.id, "", "empty.txt");
    EXPECT_EQ(empty.body, R"({"name":"empty.txt","size":0,"mime":"text/plain"})");

    const json list = json_of(call("GET", files_path(c.id)));
    std::vector<std::string> listed;
    for (const json& f : list) listed.push_back(f["name"]);
    // Eight uploads gave six names, since three of them landed on "file" and replaced one another;
    // "empty.txt" makes seven. The list comes sorted by name, which the index 6 below relies on.
    EXPECT_EQ(listed, (std::vector<std::string>{"100%.txt", "b.md", "café.txt", "empty.txt", "file", "hidden", "notes"}));
    // "bytes of notes" is 14 bytes, and a name without an extension gets the general binary type.
    EXPECT_EQ(list[6], (json{{"mime", "application/octet-stream"}, {"name", "notes"}, {"size", 14}}));

    // The name in a download path is reduced like an uploaded one: "x\café.txt" finds "café.txt".
    const HttpReply got = call("GET", files_path(c.id) + "/x%5Ccaf%C3%A9.txt");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "bytes of café.txt");
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(call("GET", files_path(c.id) + "/missing.txt").status, 404);

    // A page is only ever a download; a link in the folder is never followed.
    const std::filesystem::path folder = paths.account_dir / "sessions" / c.id / "files";
    // The target lies outside the chat's files folder, so its content shows whether a read or a
    // write went through the link.
    write_file(dir.path() / "secret.txt", "secret");
    std::filesystem::create_symlink(dir.path() / "secret.txt", folder / "link.txt");
    EXPECT_EQ(call("GET", files_path(c.id) + "/link.txt").status, 404);
    EXPECT_EQ(upload(c.id, "<script>x</script>", "page.html").status, 200);
    const HttpReply page = call("GET", files_path(c.id) + "/page.html");
    EXPECT_EQ(page.header("content-disposition"), "attachment");
    EXPECT_EQ(page.header("content-security-policy"), "sandbox");
    // An upload over a link replaces the link, never writes through it.
    EXPECT_EQ(upload(c.id, "new", "link.txt").status, 200);
    EXPECT_EQ(read_file(dir.path() / "secret.txt"), "secret");
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "link.txt"));

    // Refusals.
    const HttpReply nowhere = upload("0f0e0d0c-0000-4000-8000-000000000001", "x", "a.txt");
    EXPECT_EQ(nowhere.status, 400);
    EXPECT_EQ(json_of(nowhere), (json{{"error", "no such session"}}));
    // One byte over the limit: 50 * 1024 * 1024 is 52,428,800.
    const HttpReply big = upload(c.id, std::string(52'428'801, 'x'), "big.bin");
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(json_of(big), (json{{"error", "The file is larger than 50 MB, the most a chat takes."}}));
    EXPECT_FALSE(std::filesystem::exists(folder / "big.bin"));
    // Listing an unknown chat gives an empty list, where uploading to one is an error.
    EXPECT_EQ(call("GET", files_path("no-such-chat")).body, "[]");
}

TEST_F(ChatRoutes, ContextCountsTheLiveMessages) {
    // The store takes an agent id that does not exist; the route for new chats would answer 400.
    const Session ghosts = chat("ghost");  // its agent does not load: only the messages count
    const std::string eight(8, 'x');
    std::vector<ChatMessage> added;
    for (int i = 0; i < 3; ++i) added.push_back(store().add_message(ghosts.id, Role::user, eight, std::nullopt, "text", std::nullopt));
    // The summary covers up to the second message, so the first two drop out of the live count and
    // the third stays.
    store().add_message(ghosts.id, Role::assistant, std::string(400, 's'), std::nullopt, "summary", json{{"covers", added[1].id}});
    store().add_message(ghosts.id, Role::user, eight, std::nullopt, "text", json{{"big", std::string(10'000, 'd')}});
    const json context = json_of(call("GET", "/api/sessions/" + ghosts.id + "/context"));
    EXPECT_EQ(context["compact_at"], 80);
    EXPECT_EQ(context["limit"], 32000);
    EXPECT_EQ(context["messages"], 5);
    EXPECT_EQ(context["live"], 3);  // the newest text, the summary and the message after its cover
    // This summary's data holds nothing but `covers`, so the other members come back as their
    // empty values.
    EXPECT_EQ(context["summary"]["folded"], 0);
    EXPECT_EQ(context["summary"]["made"], "");
    EXPECT_EQ(context["used"], (8 + 8 + 4000) / 4);

    // With its agent the prompt adds its share; a chat without a row is refused.
    const Session adas = chat();
    // This chat has no messages, so the whole count, above 6000 / 4 = 1500, comes from the prompt.
    EXPECT_GT(json_of(call("GET", "/api/sessions/" + adas.id + "/context"))["used"].get<uint64_t>(), 6000u / 4);
    const HttpReply missing = call("GET", "/api/sessions/nope/context");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json_of(missing), (json{{"error", "That chat was not found."}}));
}

TEST_F(ChatRoutes, CompactionFoldsTheOlderMessages) {
    const Session c = chat();
    const std::string path = "/api/sessions/" + c.id + "/compact";
    for (int i = 0; i < 5; ++i)
        store().add_message(c.id, i % 2 ? Role::assistant : Role::user, "message " + std::to_string(i), std::nullopt, "text", std::nullopt);
    const HttpReply short_one = call("POST", path);
    EXPECT_EQ(short_one.status, 400);
    EXPECT_EQ(json_of(short_one)["error"],
              "This chat is too short to summarise yet; the last few messages always stay as they are.");
    // The sixth message tips the balance: two are folded and four stay as they are, while with
    // five the route refused.
    store().add_message(c.id, Role::assistant, "message 5", std::nullopt, "text", std::nullopt);
    service.chat(openai_answer({"What was said."}));
    const HttpReply done = call("POST", path);
    ASSERT_EQ(done.status, 200) << done.body;
    const json answer = json_of(done);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["message"]["kind"], "summary");
    EXPECT_EQ(answer["message"]["data"]["folded"], 2);
    EXPECT_EQ(answer["message"]["origin_node"], own_id);
    EXPECT_EQ(json_of(call("POST", "/api/sessions/nope/compact"))["error"], "That chat was not found.");
}

TEST_F(ChatRoutes, ParticipantsInterviewAndLiveState) {
    const Session c = chat();
    const std::string base = "/api/sessions/" + c.id;
    EXPECT_EQ(json_of(call("GET", base + "/participants")), (json{{"agents", json::array()}}));
    // The chat's own agent, ada, is left out of the invited ones, and the repeated bob is kept
    // once.
    EXPECT_EQ(json_of(call("POST", base + "/participants", json{{"agents", {"ada", "bob", "bob"}}}.dump())),
              (json{{"agents", {"bob"}}, {"ok", true}}));
    const HttpReply bad = call("POST", base + "/participants", json{{"agents", {"ghost"}}}.dump());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json_of(bad), (json{{"error", "no such agent: ghost"}}));
    // The refused list changed nothing: bob is still invited.
    EXPECT_EQ(json_of(call("GET", base + "/participants")), (json{{"agents", {"bob"}}}));
    EXPECT_EQ(json_of(call("POST", "/api/sessions/nope/participants", json{{"agents", json::array()}}.dump()))["error"],
              "That chat was not found.");

    EXPECT_EQ(json_of(call("GET", base + "/interview")), (json{{"on", false}}));
    EXPECT_EQ(json_of(call("POST", base + "/interview", json{{"on", true}}.dump())), (json{{"on", true}}));
    EXPECT_EQ(json_of(call("GET", base + "/interview")), (json{{"on", true}}));

    // Compares the whole object, so a member added to the live state fails here. With no turn
    // running and nothing stored, each member has its empty value.
    EXPECT_EQ(json_of(call("GET", base + "/live")), (json{{"approvals", json::array()}, {"count", 0}, {"last", ""}, {"partial", ""}, {"running", false}}));
    ChatMessage last;
    for (int i = 0; i < 3; ++i) last = store().add_message(c.id, Role::user, "x", std::nullopt, "text", std::nullopt);
    // `last` is the id of the newest message, the third one added, and `count` covers all three.
    EXPECT_EQ(json_of(call("GET", base + "/live")), (json{{"approvals", json::array()}, {"count", 3}, {"last", last.id}, {"partial", ""}, {"running", false}}));
}

}  // namespace
}  // namespace corvane::test
