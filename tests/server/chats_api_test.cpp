// The chat routes through the running node that work on this computer's copy of a chat: the list,
// the row and messages, renaming, moving, deleting, files-on and ratings, and a chat made into a
// skill.
#include <cctype>
#include <functional>
#include <future>
#include <string>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "server/chat_node_fixture.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

using ChatsApi = ChatNodeFixture;

TEST_F(ChatsApi, ListMarksSharedMirroredAndElsewhere) {
    // With no chats the list is an empty array, not null.
    EXPECT_EQ(call("GET", "/api/sessions").body, "[]");
    Session here = chat("ada");
    Session mirror = chat("ada");
    Session shared = chat("ada");
    Session far = chat("leo", "other/model");           // not offered here, agent lives elsewhere
    Session home_here = chat("ada", "other/model");     // its home entry names this computer
    Session pinned = chat("ada", "svc/gpt-4o");         // offered here: a home entry does not count
    // A chat marked as the mirror of a shared one is left out of the list. An empty value is no
    // mark, which is why "here" stays listed despite its entry below.
    store().kv_set("shared_mirror_of." + mirror.id, "sc1");
    store().kv_set("shared_mirror_of." + here.id, "");
    store().kv_set("shared_of." + shared.id, "sc2");
    // This key has an X where the real mark has an underscore. In an SQL LIKE pattern an
    // underscore matches any one character, so a careless lookup would take this entry for a mark
    // on "here".
    store().kv_set("sharedXof." + here.id, "not a mark");
    store().kv_set("chat.home." + home_here.id, own_id);
    store().kv_set("chat.home." + pinned.id, "far-desk");

    auto list = json_of(call("GET", "/api/sessions"));
    std::map<std::string, json> by_id;
    for (const json& c : list) by_id[c["id"]] = c;
    // Six chats were made and the mirror is hidden.
    EXPECT_EQ(list.size(), 5u);
    EXPECT_FALSE(by_id.contains(mirror.id));
    EXPECT_EQ(by_id[shared.id]["shared"], "sc2");
    EXPECT_FALSE(by_id[here.id].contains("shared"));
    // No home entry was set for this chat; its home follows from the agent, which lives on another
    // computer.
    EXPECT_EQ(by_id[far.id]["home"], "far-desk");
    EXPECT_EQ(by_id[far.id]["home_name"], "your computer");
    EXPECT_EQ(by_id[far.id]["home_online"], false);
    EXPECT_FALSE(by_id[home_here.id].contains("home"));
    EXPECT_FALSE(by_id[pinned.id].contains("home"));
    // A missing project is present as null, while "shared" and "home" are left out altogether when
    // they do not apply.
    EXPECT_EQ(by_id[here.id]["project"], nullptr);
    EXPECT_EQ(by_id[here.id]["model"]["provider"], "svc");
    EXPECT_EQ(by_id[here.id]["model"]["model"], "gpt-4o");
    EXPECT_TRUE(by_id[here.id]["created_at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(list[0]["id"], pinned.id);  // newest first
    EXPECT_EQ(json_of(call("GET", "/api/sessions?agent=leo")).size(), 1u);
    EXPECT_EQ(call("GET", "/api/sessions?agent=nobody").body, "[]");
}

// The list's exact bytes on stored rows as this computer and its peers write them: odd titles
// (quotes, controls, non-ASCII, bytes that are not UTF-8), times in every stored form (ours with
// "+00:00" and 0/3/6/9 digits, a peer's "Z", other offsets, padded fractions), marks and homes.
TEST_F(ChatsApi, ListBytesOnStoredRows) {
    // Builds a row with fixed times, which create_session would not allow. The model follows from
    // the provider, "m.gguf" for "local" and "gpt-4o" otherwise, and an empty origin stands for
    // this computer.
    auto row = [&](const char* id, const char* agent, std::optional<std::string> project, std::string title,
                   const char* provider, const char* created, const char* updated, std::string origin = {}) {
        return SessionRow{id,       agent,   std::move(project), std::move(title),
                          provider, provider == std::string("local") ? "m.gguf" : "gpt-4o",
                          created,  updated, origin.empty() ? own_id : origin};
    };
    // Fixed ids keep the expected bytes constant. The last digits count in hexadecimal, so g ends
    // in 10 and h in 11.
    const char* a = "00000000-0000-4000-8000-00000000000a";
    const char* b = "00000000-0000-4000-8000-00000000000b";
    const char* c = "00000000-0000-4000-8000-00000000000c";
    const char* d = "00000000-0000-4000-8000-00000000000d";
    const char* e = "00000000-0000-4000-8000-00000000000e";
    const char* f = "00000000-0000-4000-8000-00000000000f";
    const char* g = "00000000-0000-4000-8000-000000000010";
    const char* h = "00000000-0000-4000-8000-000000000011";
    // The rows go in the way a peer's changes do and keep their stored text. The list writes each
    // time in UTC with "Z": 12:00:00+02:00 becomes 10:00:00Z, and 12:00:00.120000-05:30 becomes
    // 17:30:00.120Z. Fractions come out with 0, 3, 6 or 9 digits, so ".000" disappears and ".5"
    // becomes ".500".
    store().apply_peer_changes(
        {row(a, "ada", std::nullopt, "Say \"hi\"\\ now\t\n\x01", "svc", "2025-03-01T09:30:00+00:00",
             "2025-03-01T09:30:00.250+00:00"),
         row(b, "ada", "Garden", "Caf\xC3\xA9 \xE2\x98\x95 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "svc",
             "2025-03-02T10:00:00.123456+00:00", "2025-03-02T10:00:00.123456789+00:00"),
         row(c, "bob", std::nullopt, "bad\xFF\xFE end", "svc", "2025-03-03T00:00:00Z", "2025-03-03T01:00:00.000+00:00"),
         row(d, "leo", std::nullopt, "far away", "other", "2025-03-04T12:00:00+02:00",
             "2025-03-04T12:00:00.120000-05:30"),
         row(e, "ada", std::nullopt, "mirror", "svc", "2025-03-05T00:00:00+00:00", "2025-03-05T00:00:00+00:00"),
         row(f, "ada", std::nullopt, "homed", "other", "2024-02-29T23:59:59.999999999+00:00",
             "2024-12-31T23:59:59.999+00:00"),
         row(g, "bob", std::nullopt, "", "local", "2025-01-01T00:00:00.5Z", "2025-01-01T00:00:00.000001+00:00",
             "peer-x"),
         row(h, "ada", "Garden", "shared", "svc", "2025-03-06T00:00:00.100+00:00", "2025-03-06T00:00:00.100+00:00")},
        {}, {});
    store().kv_set(std::string("shared_mirror_of.") + e, "sc1");
    // The quotes inside the mark check that its value is escaped like any other string.
    store().kv_set(std::string("shared_of.") + h, "sc2 \"x\"");
    store().kv_set(std::string("chat.home.") + f, "far-desk");

    const std::string all = call("GET", "/api/sessions").body;
    EXPECT_EQ(all,
              "[{\"id\":\"00000000-0000-4000-8000-000000000011\",\"agent\":\"ada\",\"project\":\"Garden\",\"tit"
              "le\":\"shared\",\"model\":{\"provider\":\"svc\",\"model\":\"gpt-4o\"},\"created_at\":\"2025-03-0"
              "6T00:00:00.100Z\",\"updated_at\":\"2025-03-06T00:00:00.100Z\",\"shared\":\"sc2 \\\"x\\\"\"},{\"i"
              "d\":\"00000000-0000-4000-8000-00000000000d\",\"agent\":\"leo\",\"project\":null,\"title\":\"far "
              "away\",\"model\":{\"provider\":\"other\",\"model\":\"gpt-4o\"},\"created_at\":\"2025-03-04T10:00"
              ":00Z\",\"updated_at\":\"2025-03-04T17:30:00.120Z\",\"home\":\"far-desk\",\"home_name\":\"your co"
              "mputer\",\"home_online\":false},{\"id\":\"00000000-0000-4000-8000-00000000000c\",\"agent\":\"bob"
              "\",\"project\":null,\"title\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD end\",\"model\":{\"provider\":\"svc\""
              ",\"model\":\"gpt-4o\"},\"created_at\":\"2025-03-03T00:00:00Z\",\"updated_at\":\"2025-03-03T01:00"
              ":00Z\"},{\"id\":\"00000000-0000-4000-8000-00000000000b\",\"agent\":\"ada\",\"project\":\"Garden\""
              ",\"title\":\"Caf\xC3\xA9 \xE2\x98\x95 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\",\"model\":{\"p"
              "rovider\":\"svc\",\"model\":\"gpt-4o\"},\"created_at\":\"2025-03-02T10:00:00.123456Z\",\"updated"
              "_at\":\"2025-03-02T10:00:00.123456789Z\"},{\"id\":\"00000000-0000-4000-8000-00000000000a\",\"age"
              "nt\":\"ada\",\"project\":null,\"title\":\"Say \\\"hi\\\"\\\\ now\\t\\n\\u0001\",\"model\":{\"pro"
              "vider\":\"svc\",\"model\":\"gpt-4o\"},\"created_at\":\"2025-03-01T09:30:00Z\",\"updated_at\":\"2"
              "025-03-01T09:30:00.250Z\"},{\"id\":\"00000000-0000-4000-8000-000000000010\",\"agent\":\"bob\",\""
              "project\":null,\"title\":\"\",\"model\":{\"provider\":\"local\",\"model\":\"m.gguf\"},\"created_"
              "at\":\"2025-01-01T00:00:00.500Z\",\"updated_at\":\"2025-01-01T00:00:00.000001Z\",\"home\":\"peer"
              "-x\",\"home_name\":\"your computer\",\"home_online\":false},{\"id\":\"00000000-0000-4000-8000-00"
              "000000000f\",\"agent\":\"ada\",\"project\":null,\"title\":\"homed\",\"model\":{\"provider\":\"ot"
              "her\",\"model\":\"gpt-4o\"},\"created_at\":\"2024-02-29T23:59:59.999999999Z\",\"updated_at\":\"2"
              "024-12-31T23:59:59.999Z\",\"home\":\"far-desk\",\"home_name\":\"your computer\",\"home_online\":"
              "false}]");
    // The filter keeps rows c and g, in the same order and with the same fields as in the full
    // list.
    EXPECT_EQ(call("GET", "/api/sessions?agent=bob").body,
              "[{\"id\":\"00000000-0000-4000-8000-00000000000c\",\"agent\":\"bob\",\"project\":null,\"title\":\""
              "bad\xEF\xBF\xBD\xEF\xBF\xBD end\",\"model\":{\"provider\":\"svc\",\"model\":\"gpt-4o\"},\"create"
              "d_at\":\"2025-03-03T00:00:00Z\",\"updated_at\":\"2025-03-03T01:00:00Z\"},{\"id\":\"00000000-0000"
              "-4000-8000-000000000010\",\"agent\":\"bob\",\"project\":null,\"title\":\"\",\"model\":{\"provide"
              "r\":\"local\",\"model\":\"m.gguf\"},\"created_at\":\"2025-01-01T00:00:00.500Z\",\"updated_at\":\""
              "2025-01-01T00:00:00.000001Z\",\"home\":\"peer-x\",\"home_name\":\"your computer\",\"home_online\""
              ":false}]");
    // Asking again gives the same bytes, so neither the first list nor the filtered one changed
    // what a later request sees.
    EXPECT_EQ(call("GET", "/api/sessions").body, all);
}

// The list in pages: each page's `next` asks the one after, and the pages join to the whole list in
// its order (equal times too, a mirror left out); a chat made between pages goes to the top and the
// pages after carry on where they were.
TEST_F(ChatsApi, ListInPages) {
    // Creation and change times are the same here, so the order of the pages rests on one time
    // and, where that ties, on a second rule.
    auto row = [&](std::string id, const char* agent, const char* updated) {
        return SessionRow{std::move(id), agent, std::nullopt, "t", "svc", "gpt-4o", updated, updated, own_id};
    };
    std::vector<SessionRow> rows;
    // Entries 1, 2 and 3 share one time, and so does bob's row added below. With small limits a
    // page ends in the middle of these ties, where a place made of the time alone would skip or
    // repeat a chat.
    const char* times[] = {"2025-03-01T00:00:00+00:00", "2025-03-02T00:00:00+00:00", "2025-03-02T00:00:00+00:00",
                           "2025-03-02T00:00:00+00:00", "2025-03-03T00:00:00+00:00", "2025-03-04T00:00:00+00:00",
                           "2025-03-05T00:00:00+00:00"};
    for (int i = 0; i < 7; ++i) rows.push_back(row("00000000-0000-4000-8000-00000000000" + std::to_string(i), "ada", times[i]));
    rows.push_back(row("00000000-0000-4000-8000-000000000010", "bob", "2025-03-02T00:00:00+00:00"));
    store().apply_peer_changes(rows, {}, {});
    // Chat 3 is hidden in the middle of the tied group, so a page must not come out short or lose
    // its place because of it.
    store().kv_set("shared_mirror_of.00000000-0000-4000-8000-000000000003", "sc1");

    auto ids = [](const json& list) {
        std::vector<std::string> out;
        for (const json& c : list) out.push_back(c["id"]);
        return out;
    };
    // Every page of `base` at `limit` a page, joined.
    auto walk = [&](const std::string& base, int limit) {
        std::vector<std::string> out;
        std::string next;
        for (int pages = 0; pages < 20; ++pages) {
            // `next` holds a time with a "+" offset, and a bare "+" in a query can be read as a
            // space, so it is encoded before it goes back.
            json page = json_of(call("GET", base + "limit=" + std::to_string(limit) +
                                                (next.empty() ? "" : "&before=" + percent_encode(next))));
            for (auto& id : ids(page["chats"])) out.push_back(id);
            if (page["next"].is_null()) return out;
            next = page["next"];
        }
        // This failure is not fatal on purpose of the return type: gtest's fatal checks need a
        // function that returns nothing, and this lambda returns the ids.
        ADD_FAILURE() << "the pages do not end";
        return out;
    };
    // Without a limit the answer is a plain array; with one it is an object with "chats" and
    // "next". The unpaged answer is the measure for the pages.
    const auto whole_ada = ids(json_of(call("GET", "/api/sessions?agent=ada")));
    const auto whole = ids(json_of(call("GET", "/api/sessions")));
    // Seven chats of ada less the mirror make six; bob's chat makes seven in the full list.
    ASSERT_EQ(whole_ada.size(), 6u);
    ASSERT_EQ(whole.size(), 7u);
    // 6 and 7 are the exact lengths of the two lists, where the last page is also full, and 1000
    // is the largest limit allowed.
    for (int limit : {1, 2, 3, 6, 7, 1000}) {
        EXPECT_EQ(walk("/api/sessions?agent=ada&", limit), whole_ada) << limit;
        EXPECT_EQ(walk("/api/sessions?", limit), whole) << limit;
    }
    // An agent without chats gets an empty page and a null `next`, not an error.
    EXPECT_EQ(json_of(call("GET", "/api/sessions?agent=nobody&limit=5")), json({{"chats", json::array()}, {"next", nullptr}}));

    // A chat made after the first page is not in the pages after it; the second page starts where
    // the first ended.
    json first = json_of(call("GET", "/api/sessions?agent=ada&limit=3"));
    // Its time is the present, later than the fixed ones, so it belongs above the first page.
    // Pages counted by offset would now repeat a chat; a place in the order does not shift.
    Session made = chat("ada");
    json second = json_of(call("GET", "/api/sessions?agent=ada&limit=10&before=" + percent_encode(first["next"].get<std::string>())));
    std::vector<std::string> joined = ids(first["chats"]);
    for (auto& id : ids(second["chats"])) joined.push_back(id);
    EXPECT_EQ(joined, whole_ada);
    EXPECT_EQ(ids(json_of(call("GET", "/api/sessions?agent=ada&limit=1"))["chats"]), std::vector<std::string>{made.id});
}

TEST_F(ChatsApi, ListPageRefusesWhatIsNotAPage) {
    struct Case {
        std::string query;
        std::string error;
    };
    const std::string limits = "limit must be a whole number from 1 to 1000";
    const std::string place = "before must be the next of an earlier page";
    // A place is a number, a colon and a time. The cases take it apart: nothing at all, no colon,
    // no time, no number, a negative number and a number with a letter after it. A well-formed
    // place is refused too when it comes without a limit.
    const std::vector<Case> cases = {
        {"limit=0", limits},
        {"limit=-3", limits},
        {"limit=1001", limits},
        {"before=1:2025-03-01T00:00:00%2B00:00", "before is the next of an earlier page and comes with a limit"},
        {"limit=2&before=", place},
        {"limit=2&before=nothing", place},
        {"limit=2&before=12:", place},
        {"limit=2&before=:2025", place},
        {"limit=2&before=-1:2025", place},
        {"limit=2&before=1x:2025", place},
    };
    for (const auto& k : cases) {
        auto answer = call("GET", "/api/sessions?" + k.query);
        EXPECT_EQ(answer.status, 400) << k.query;
        EXPECT_EQ(json_of(answer)["error"], k.error) << k.query;
    }
    // The wording is left open for a limit that is not a number; just the status is checked.
    EXPECT_EQ(call("GET", "/api/sessions?limit=many").status, 400);
}

TEST_F(ChatsApi, RowAndMessages) {
    Session c = chat("ada");
    store().add_message(c.id, Role::user, "hi", std::nullopt, "text", std::nullopt);
    store().add_message(c.id, Role::tool, "out", "svc/gpt-4o", "tool", json{{"name", "t"}});
    auto row = json_of(call("GET", "/api/sessions/" + c.id));
    // The route for one chat gives the stored row with "provider" at the top level, while the list
    // nests it under "model".
    EXPECT_EQ(row["origin_node"], own_id);
    EXPECT_EQ(row["provider"], "svc");
    // A well-formed id that is not there and a text that is no id at all get the same answer, a
    // 404 with an empty body.
    for (const std::string& id : {std::string("aaaaaaaa-0000-4000-8000-000000000000"), std::string("not-an-id")}) {
        auto missing = call("GET", "/api/sessions/" + id);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "");
    }
    auto messages = json_of(call("GET", "/api/sessions/" + c.id + "/messages"));
    ASSERT_EQ(messages.size(), 2u);
    // The data comes back as a JSON object and not as a string that holds JSON. A message without
    // data has null.
    EXPECT_EQ(messages[1]["data"].dump(), R"({"name":"t"})");
    EXPECT_EQ(messages[1]["role"], "tool");
    EXPECT_EQ(messages[0]["data"], nullptr);
    // The encoded id decodes to "..", which is refused outright. A plain unknown id is no error
    // for this route and gives an empty list.
    EXPECT_EQ(call("GET", "/api/sessions/%2e%2e/messages").status, 400);
    EXPECT_EQ(call("GET", "/api/sessions/nothing/messages").body, "[]");
}

TEST_F(ChatsApi, RenameMoveAndDelete) {
    AgentEntry leo = load_agent(paths, "leo");
    create_project(leo, "Launch", ProjectSpec{"Launch", "", std::nullopt, false});
    Session c = chat("ada");

    // The title is trimmed at both ends, including the newline that the JSON escape brings in. One
    // that is blank after trimming is refused.
    EXPECT_EQ(call("POST", "/api/sessions/" + c.id + "/title", R"({"title":"  Plans \n"})").body, R"({"ok":true})");
    EXPECT_EQ(store().get_session(c.id)->title, "Plans");
    EXPECT_EQ(json_of(call("POST", "/api/sessions/" + c.id + "/title", R"({"title":" \t "})"))["error"], "empty title");
    // Renaming an unknown chat answers ok, while moving one further down answers that it was not
    // found.
    EXPECT_EQ(call("POST", "/api/sessions/unknown/title", R"({"title":"x"})").body, R"({"ok":true})");

    // The cases run in order on one chat, each starting where the one before left it. An empty
    // project takes the chat out of "launch" and is answered as null. The project belongs to leo,
    // so naming it together with ada is refused.
    struct Case {
        json body;
        std::string answer;
    } cases[] = {
        {{{"agent", "ada"}}, R"({"ok":true,"unchanged":true})"},
        {{{"agent", "leo"}, {"project", "launch"}}, R"({"agent":"leo","ok":true,"project":"launch"})"},
        {{{"agent", "leo"}, {"project", ""}}, R"({"agent":"leo","ok":true,"project":null})"},
        {{{"agent", "ada"}, {"project", "launch"}}, R"({"error":"That project does not belong to Ada."})"},
        {{{"agent", "nobody"}}, R"({"error":"That agent was not found."})"},
    };
    for (const auto& k : cases) EXPECT_EQ(call("POST", "/api/sessions/" + c.id + "/move", k.body.dump()).body, k.answer) << k.body;
    EXPECT_EQ(call("POST", "/api/sessions/unknown/move", R"({"agent":"ada"})").body, R"({"error":"That chat was not found."})");

    write_file(paths.account_dir / "note.txt", "");
    Session kept = chat("ada");
    // Gives the chat a folder with a file, to show that deleting the chat takes the folder away as
    // well and puts the chat in the trash.
    create_dirs(paths.account_dir / "sessions" / kept.id / "files");
    write_file(paths.account_dir / "sessions" / kept.id / "files" / "a.txt", "A");
    auto trashed = json_of(call("DELETE", "/api/sessions/" + kept.id));
    EXPECT_EQ(trashed["summary"], "The chat \"New chat\" was deleted.");
    EXPECT_FALSE(exists_itself(paths.account_dir / "sessions" / kept.id));
    auto trash = json_of(call("GET", "/api/trash"));
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0]["chats"], 1);

    // Deleting for good returns an empty summary and adds nothing to the trash, which still holds
    // just the chat deleted before.
    EXPECT_EQ(call("DELETE", "/api/sessions/" + c.id + "?forever=1").body, R"({"ok":true,"summary":""})");
    EXPECT_FALSE(store().get_session(c.id));
    EXPECT_EQ(json_of(call("GET", "/api/trash")).size(), 1u);
    const std::string unknown = "bbbbbbbb-0000-4000-8000-000000000000";
    EXPECT_EQ(call("DELETE", "/api/sessions/" + unknown).body, R"({"ok":true,"summary":""})");
    // Deleting a chat this computer does not have answers ok and still records a tombstone for its
    // id, so the deletion is not lost.
    bool tombstoned = false;
    for (const auto& t : store().list_tombstones()) tombstoned = tombstoned || t.id == unknown;
    EXPECT_TRUE(tombstoned);
    // A value that is neither yes nor no is refused and not taken for "no", so a typing mistake
    // does not pick one kind of deletion.
    EXPECT_EQ(call("DELETE", "/api/sessions/" + unknown + "?forever=maybe").status, 400);
}

TEST_F(ChatsApi, FilesOnAndRatings) {
    Session mine = chat("ada");
    EXPECT_EQ(call("GET", "/api/sessions/" + mine.id + "/files-on").body, R"({"elsewhere":false})");
    // A real exported row serves as the pattern. With another id, another origin and a later time
    // it goes in as a chat that a peer made.
    SessionRow row = store().export_session({mine.id}).at(0);
    row.id = "cccccccc-0000-4000-8000-000000000000";
    row.origin_node = "laptop";
    row.updated_at = "2030-01-01T00:00:00+00:00";
    store().apply_peer_changes({row}, {}, {});
    const std::string from_laptop = "/api/sessions/" + row.id + "/files-on";
    // Before any choice is made, the files of a chat from elsewhere are on this computer: "here"
    // is true.
    EXPECT_EQ(call("GET", from_laptop).body,
              R"({"elsewhere":true,"here":true,"here_name":")" + load_app_config(paths).node.name +
                  R"(","origin":"laptop","origin_name":"your computer"})");
    // Just the exact word "here" means this computer. Another case or an empty text counts as the
    // origin. The read after each write shows that the choice was stored, not merely echoed.
    struct Case {
        const char* where;
        bool here;
    } cases[] = {{"origin", false}, {"here", true}, {"Here", false}, {"", false}};
    for (const auto& k : cases) {
        EXPECT_EQ(json_of(call("POST", from_laptop, json{{"where", k.where}}.dump()))["here"], k.here) << k.where;
        EXPECT_EQ(json_of(call("GET", from_laptop))["here"], k.here) << k.where;
    }
    // The answer repeats the choice even for an unknown chat, but the chat is still not reported
    // as one from elsewhere.
    EXPECT_EQ(call("POST", "/api/sessions/none/files-on", R"({"where":"here"})").body, R"({"here":true,"ok":true})");
    EXPECT_EQ(call("GET", "/api/sessions/none/files-on").body, R"({"elsewhere":false})");

    EXPECT_EQ(call("GET", "/api/sessions/" + mine.id + "/ratings").body, "{}");
    // m1 is rated twice and the later rating wins. A rating of 0 stays in the answer as 0 and does
    // not remove the entry.
    call("POST", "/api/account/feedback", json{{"session", mine.id}, {"message", "m1"}, {"rating", -1}}.dump());
    call("POST", "/api/account/feedback", json{{"session", mine.id}, {"message", "m2"}, {"rating", 1}}.dump());
    call("POST", "/api/account/feedback", json{{"session", mine.id}, {"message", "m1"}, {"rating", 0}}.dump());
    // Two entries the route would not write itself: a value that does not parse counts as 0, and a
    // key without a message id is left out.
    store().kv_set("feedback." + mine.id + ".m3", "not json");
    store().kv_set("feedback." + mine.id + ".", R"({"rating":1})");
    EXPECT_EQ(call("GET", "/api/sessions/" + mine.id + "/ratings").body, R"({"m1":0,"m2":1,"m3":0})");
}

TEST_F(ChatsApi, OnlyTheWholeIdFindsAChat) {
    Session mine = chat("ada");
    // Gives the chat a rating, so that an empty answer for a near miss means the id was not
    // matched and not that there was nothing to find.
    call("POST", "/api/account/feedback", json{{"session", mine.id}, {"message", "m1"}, {"rating", 1}}.dump());
    std::string upper = mine.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string wildcards = mine.id;
    // Keeps the dashes and turns the rest into underscores. As an SQL LIKE pattern this would
    // match any id of that shape, so it finds something unless ids are compared exactly.
    for (char& c : wildcards) c = c == '-' ? c : '_';
    // The near misses are the first block of 8 characters, the id less its last character, the id
    // in capitals and the underscore pattern. The routes word a missing chat differently, but none
    // may act on one.
    for (const std::string& id : {mine.id.substr(0, 8), mine.id.substr(0, mine.id.size() - 1), upper, wildcards}) {
        const std::string base = "/api/sessions/" + id;
        EXPECT_EQ(call("GET", base).status, 404) << id;
        EXPECT_EQ(call("GET", base + "/messages").body, "[]") << id;
        EXPECT_EQ(call("GET", base + "/ratings").body, "{}") << id;
        EXPECT_EQ(call("POST", base + "/move", R"({"agent":"ada"})").body, R"({"error":"That chat was not found."})") << id;
        EXPECT_EQ(call("GET", base + "/context").body, R"({"error":"That chat was not found."})") << id;
        const HttpReply sent = call("POST", base + "/send", R"({"text":"hi"})");
        EXPECT_EQ(sent.status, 400) << id;
        EXPECT_EQ(sent.body, R"({"error":"no such session"})") << id;
    }
    // The whole id still finds its rating after all the near misses.
    EXPECT_EQ(call("GET", "/api/sessions/" + mine.id + "/ratings").body, R"({"m1":1})");
}

TEST_F(ChatsApi, AChatBecomesASkill) {
    Session c = chat("ada");
    store().add_message(c.id, Role::user, "How do I report?", std::nullopt, "text", std::nullopt);
    // The model wraps its text in a markdown code fence. The saved skill must hold the text
    // without the fence.
    service.chat(FakeReply::sse({openai_text("```markdown\nSteps: write it\n```"), openai_finish("stop"), "[DONE]"}));

    auto made = call("POST", "/api/sessions/" + c.id + "/skill", R"({"name":"Weekly Report!","notes":"short"})");
    ASSERT_EQ(made.status, 200) << made.body;
    auto answer = json_of(made);
    // "Weekly Report!" is lower-cased, its space becomes a dash and the "!" is dropped.
    EXPECT_EQ(answer["name"], "weekly-report");
    // The model gave no header, so the name and description at the top are added when the skill is
    // saved.
    EXPECT_EQ(answer["text"], "---\nname: weekly-report\ndescription: Procedure distilled from a chat with Ada.\n---\n\nSteps: write it");
    const fs::path file = paths.account_dir / "agents/ada/skills/weekly-report/SKILL.md";
    EXPECT_EQ(answer["path"], file.string());
    EXPECT_EQ(read_file(file), answer["text"]);
    // Making the skill also grants it to the agent, as an entry in its tools.
    EXPECT_EQ(load_agent(paths, "ada").spec.tools, Texts{"skill:weekly-report"});
    auto sent = json::parse(service.chat_requests().back().body);
    EXPECT_EQ(sent["max_tokens"], 4096);
    EXPECT_NE(sent.dump().find("[USER] How do I report?"), std::string::npos);

    // A skill already there is kept; nothing is asked of the model.
    const size_t asked = service.chat_requests().size();
    // "weekly report" comes to the same name as before. The clash is found before the model is
    // asked, so the count of requests stays as it was.
    auto again = call("POST", "/api/sessions/" + c.id + "/skill", R"({"name":"weekly report"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json_of(again)["error"], "A skill folder named weekly-report already exists.");
    EXPECT_EQ(service.chat_requests().size(), asked);

    // A shared skill goes in the account's own skills folder, so it does not clash with the
    // agent's skill of the same name. The grant is already there and is not added twice.
    auto shared = json_of(call("POST", "/api/sessions/" + c.id + "/skill", R"({"name":"Weekly report","shared":true})"));
    EXPECT_EQ(shared["path"], (paths.account_dir / "skills/weekly-report/SKILL.md").string());
    EXPECT_EQ(load_agent(paths, "ada").spec.tools, Texts{"skill:weekly-report"});

    // A name in another script keeps its letters; its folder is the first free "skill-<n>", and the
    // same name again is refused.
    create_dirs(paths.account_dir / "agents/ada/skills/skill");
    auto other = json_of(call("POST", "/api/sessions/" + c.id + "/skill", R"({"name":"Отчёт за неделю"})"));
    EXPECT_EQ(other["name"], "отчёт-за-неделю");
    EXPECT_EQ(other["path"], (paths.account_dir / "agents/ada/skills/skill-2/SKILL.md").string());
    EXPECT_TRUE(other["text"].get<std::string>().starts_with("---\nname: отчёт-за-неделю\n")) << other["text"];
    EXPECT_EQ(load_agent(paths, "ada").spec.tools, (Texts{"skill:weekly-report", "skill:отчёт-за-неделю"}));
    // The name differs in case and punctuation but comes to the same skill. Its folder would not
    // clash, as "skill-3" is free, so the refusal has to come from comparing names.
    auto twice = call("POST", "/api/sessions/" + c.id + "/skill", R"({"name":"отчёт за неделю!"})");
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(json_of(twice)["error"], "A skill named отчёт-за-неделю already exists.");

    // A long name is kept whole; its folder is cut at a word within the bound.
    std::string long_name = "Step", long_slug = "step";
    for (int i = 1; i < 60; ++i) long_name += " Step";
    // Thirteen words make 13 * 4 letters and 12 dashes, 64 characters; a fourteenth would make 69.
    // The name itself has sixty words.
    for (int i = 1; i < 13; ++i) long_slug += "-step";
    auto long_made = call("POST", "/api/sessions/" + c.id + "/skill", json{{"name", long_name}}.dump());
    ASSERT_EQ(long_made.status, 200) << long_made.body;
    EXPECT_EQ(json_of(long_made)["path"], (paths.account_dir / "agents/ada/skills" / long_slug / "SKILL.md").string());

    struct Case {
        std::string id;
        const char* body;
        const char* error;
    } cases[] = {{c.id, R"({"name":"?!"})", "skill name is empty"},
                 {"nothing", R"({"name":"x"})", "no such chat"},
                 {chat("ada", "gone/model").id, R"({"name":"x"})", "provider 'gone' is not enabled"}};
    for (const auto& k : cases) EXPECT_EQ(json_of(call("POST", "/api/sessions/" + k.id + "/skill", k.body))["error"], k.error);
    // The service reports its error inside the stream. The route must notice it and leave no
    // folder behind, or the next try with this name would be refused as a clash.
    service.chat(FakeReply::sse({openai_error("overloaded"), "[DONE]"}));
    auto failed = call("POST", "/api/sessions/" + c.id + "/skill", R"({"name":"other"})");
    EXPECT_EQ(failed.status, 400);
    EXPECT_FALSE(exists_itself(paths.account_dir / "agents/ada/skills/other"));
}

// While the model writes the skill the agent may be edited or deleted: the skill goes to the agent as
// it is by then, and a deleted agent is not made again.
TEST_F(ChatsApi, AChatBecomesASkillOfTheAgentAsItIsWhenTheModelAnswers) {
    AgentSpec spec;
    spec.name = "Cy";
    create_agent(paths, "cy", spec);
    // The skill route's answer, with `meanwhile` done while the model's answer is held.
    auto held = [&](const Session& c, const std::string& body, const std::function<void()>& meanwhile) {
        // Shared with the handler, which stays registered after this function returns. It can be
        // set just once, so each use of `held` allows for a single model request.
        auto asked = std::make_shared<std::promise<void>>();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        service.server.on("POST", "/v1/chat/completions", [asked, released](const RecordedRequest&) {
            asked->set_value();
            released.wait();
            return openai_answer({"Steps: do it"});
        });
        auto reply = std::async(std::launch::async, [&] { return call("POST", "/api/sessions/" + c.id + "/skill", body); });
        // Lets the model answer on the way out, also when `meanwhile` throws. It is declared after
        // `reply` and so destroyed before it; the other way round, the future's destructor would
        // wait for a call that is itself waiting for this release.
        struct Release {
            std::promise<void>& promise;
            ~Release() { promise.set_value(); }
        } release_at_end{release};
        // Once this returns, the route has read the chat and asked the model, so the edit falls in
        // the gap between asking and saving.
        asked->get_future().wait();
        meanwhile();
        return reply;
    };

    // Renamed meanwhile (as a synced change would): the new name stays, and Ada has the skill.
    const Session ada = chat("ada");
    auto renamed = held(ada, R"({"name":"notes"})", [&] {
        // The rename is written while the route may still hold the spec it read before. Saving
        // that older spec together with the grant would bring the name "Ada" back.
        AgentSpec now = load_agent(paths, "ada").spec;
        now.name = "Ada Lovelace";
        create_agent(paths, "ada", now);
    }).get();
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(json_of(renamed)["granted"], true);
    EXPECT_EQ(load_agent(paths, "ada").spec.name, "Ada Lovelace");
    EXPECT_EQ(load_agent(paths, "ada").spec.tools, Texts{"skill:notes"});

    // Deleted meanwhile: the agent stays deleted, with no folder of its own made again.
    struct Case {
        const char* agent;
        const char* body;
        int status;
        json answer;  // its fields checked
    } cases[] = {
        {"bob", R"({"name":"notes"})", 409,
         {{"error", "Bob was deleted while the skill was being made, so the skill is not saved."}}},
        {"cy", R"({"name":"tips","shared":true})", 200, {{"granted", false}, {"name", "tips"}}},
    };
    for (const Case& k : cases) {
        const Session c = chat(k.agent);
        auto reply = held(c, k.body, [&] { trash_agent(paths, store(), k.agent, {}); }).get();
        EXPECT_EQ(reply.status, k.status) << k.agent << " " << reply.body;
        json answer = json_of(reply);
        // Compares just the fields a case lists, so the answer may carry others, such as the path.
        for (const auto& [key, value] : k.answer.items()) EXPECT_EQ(answer[key], value) << k.agent << " " << key;
        EXPECT_FALSE(agent_if_loads(paths, k.agent)) << k.agent;
        // Writing the skill's file with its parent folders would be enough to bring the agent's
        // folder back, so its absence is checked apart from whether the agent loads.
        EXPECT_FALSE(exists_itself(paths.account_dir / "agents" / k.agent)) << k.agent;
    }
    // The shared skill stays even though the agent whose chat it came from is gone.
    EXPECT_TRUE(exists_itself(paths.account_dir / "skills/tips/SKILL.md"));
}

}  // namespace
}  // namespace corvane::test
