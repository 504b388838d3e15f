/*
 * Compares the JSON text of the node's answer records with objects built by hand, byte for byte.
 * Records go through record_to_json(), while the expected side is mostly a nlohmann::json object,
 * which sorts its members by name when dumped. Equality therefore holds only while a record also
 * writes its members in name order; a new member written elsewhere would fail here even with the
 * right value. The two answers with an order of their own are compared with literal text instead.
 * The second test applies the same method to the large node record and its nested lists.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/local/find_gguf.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/team/skills.hpp"
#include "core/chat_files/chat_files.hpp"
#include "server/api/records/node_answers.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Each answer record writes the bytes its route always answered: the members of a plain JSON
// object (sorted by name), or the declared order where the route gave one.
TEST(NodeAnswers, SameBytesAsTheAnswersBefore) {
    // The table is also a record of defaults: FeedbackAnswer{} gives local_only and ok true but
    // stored_text false, and AuthCheckAnswer{true} sets auth_required alone. Values in braces fill
    // members by position, which need not be the written order: RuntimeComponent takes id, label,
    // installed, version, path, downloading, yet is written with downloading first. Empty lists
    // are spelled json::array() on the expected side, because a bare {} would not make an empty
    // array. An absent parent is written as null, and the devices n2 and n1 come out as n1, n2.
    struct Case {
        std::string record;
        std::string before;
    } cases[] = {
        {record_to_json(OkAnswer{false}).dump(), json{{"ok", false}}.dump()},
        {record_to_json(FeedbackAnswer{}).dump(),
         json{{"local_only", true}, {"ok", true}, {"stored_text", false}}.dump()},
        {record_to_json(NoteAnswer{"bind and port apply on next start"}).dump(),
         json{{"note", "bind and port apply on next start"}, {"ok", true}}.dump()},
        {record_to_json(AuthCheckAnswer{true}).dump(), json{{"auth_required", true}, {"ok", true}, {"require_auth", false}}.dump()},
        {record_to_json(AccessKeyEntry{"cvn_...ab", "laptop"}).dump(),
         json{{"hint", "cvn_...ab"}, {"label", "laptop"}}.dump()},
        {record_to_json(AccessKeyMade{"k", "laptop"}).dump(), json{{"key", "k"}, {"label", "laptop"}, {"ok", true}}.dump()},
        {record_to_json(FoldersAnswer{{"/a", "/b"}, "/home/u"}).dump(),
         json{{"folders", {"/a", "/b"}}, {"home", "/home/u"}}.dump()},
        {record_to_json(FoldersSaved{{}}).dump(), json{{"folders", json::array()}, {"ok", true}}.dump()},
        {record_to_json(DirListing{{"d"}, {{"f.txt", 3}}, "/h", std::nullopt, "/"}).dump(),
         json{{"dirs", {"d"}},
              {"files", {{{"name", "f.txt"}, {"size", 3}}}},
              {"home", "/h"},
              {"parent", nullptr},
              {"path", "/"}}
             .dump()},
        {record_to_json(DirListing{{}, {}, "/h", "/h", "/h/x"}).dump(),
         json{{"dirs", json::array()}, {"files", json::array()}, {"home", "/h"}, {"parent", "/h"}, {"path", "/h/x"}}
             .dump()},
        {record_to_json(DefaultsAnswer{{"local/a", ""}, {{"n2", {"x"}}, {"n1", {}}}, {"local/a"}, "n1", false}).dump(),
         json{{"all", {"local/a", ""}},
              {"devices", {{"n1", json::array()}, {"n2", {"x"}}}},
              {"in_use", {"local/a"}},
              {"me", "n1"},
              {"own", false}}
             .dump()},
        {record_to_json(DefaultsAnswer{}).dump(),
         json{{"all", json::array()}, {"devices", json::object()}, {"in_use", json::array()}, {"me", ""}, {"own", false}}
             .dump()},
        {record_to_json(NameTakenAnswer{"taken", "ann"}).dump(), json{{"error", "taken"}, {"slug", "ann"}}.dump()},
        {record_to_json(SkillListEntry{{"ann"}, "d", "/s/x", "x", "shared"}).dump(),
         json{{"agents", {"ann"}}, {"description", "d"}, {"dir", "/s/x"}, {"name", "x"}, {"scope", "shared"}}.dump()},
        {record_to_json(SkillText{"n", "d", "b"}).dump(), json{{"body", "b"}, {"description", "d"}, {"name", "n"}}.dump()},
        {record_to_json(NamesAnswer{{"a"}}).dump(), json{{"names", {"a"}}, {"ok", true}}.dump()},
        {record_to_json(SkillMadeAnswer{"s", true, "/p", "t", true}).dump(),
         json{{"granted", true}, {"name", "s"}, {"ok", true}, {"path", "/p"}, {"text", "t"}}.dump()},
        {record_to_json(PathAnswer{true, "/t"}).dump(), json{{"ok", true}, {"path", "/t"}}.dump()},
        {record_to_json(FileAnswer{"m.gguf"}).dump(), json{{"file", "m.gguf"}, {"ok", true}}.dump()},
        {record_to_json(NotRemovedAnswer{{"x"}}).dump(), json{{"not_removed", {"x"}}, {"ok", true}}.dump()},
        {record_to_json(OutputAnswer{true, "done"}).dump(), json{{"ok", true}, {"output", "done"}}.dump()},
        {record_to_json(FoundGguf{"/m.gguf", 7}).dump(), json{{"path", "/m.gguf"}, {"size", 7}}.dump()},
        {record_to_json(RuntimeComponent{"llama", "Llama", true, "b1", "/r/llama", false}).dump(),
         json{{"downloading", false},
              {"id", "llama"},
              {"installed", true},
              {"label", "Llama"},
              {"path", "/r/llama"},
              {"version", "b1"}}
             .dump()},
        {record_to_json(ToolGroupsAnswer{{{"files", "No folder shared", false, {{"Reads a file", "read_file"}}}},
                                         {"fs"}})
             .dump(),
         json{{"builtin",
               {{{"group", "files"},
                 {"ready", false},
                 {"missing", "No folder shared"},
                 {"tools", {{{"name", "read_file"}, {"description", "Reads a file"}}}}}}},
              {"mcp", {"fs"}}}
             .dump()},
        {record_to_json(RuntimeAnswer{{RuntimeComponent{"uv", "uv", false, "", "/r/uv", true}}, {"core"}, true}).dump(),
         json{{"components",
               {{{"downloading", true},
                 {"id", "uv"},
                 {"installed", false},
                 {"label", "uv"},
                 {"path", "/r/uv"},
                 {"version", ""}}}},
              {"engine_parts", {"core"}},
              {"nvidia", true}}
             .dump()},
        // A runner's status and a chat's file keep their declared order.
        {record_to_json(RunnerStarted{true, RunnerStatus{true, 42, "2025-03-01T09:30:00Z", std::nullopt, {"up"}}}).dump(),
         R"({"ok":true,"status":{"running":true,"pid":42,"started_at":"2025-03-01T09:30:00Z","exit":null,"log":["up"]}})"},
        {record_to_json(AttachmentInfo{"a.png", 12, "image/png"}).dump(), R"({"name":"a.png","size":12,"mime":"image/png"})"},
    };
    // A mismatch is not fatal, so one run reports every differing answer. Cases carry no label,
    // but gtest prints both texts, which shows the record concerned.
    for (const Case& c : cases) EXPECT_EQ(c.record, c.before);
}

// GET /api/node, nested records and absent members included, as the plain object it always was.
TEST(NodeAnswers, NodeInfoAsBefore) {
    // Members not assigned below keep their defaults, and the expected object spells those out:
    // compact_at 80, version "1.0.0", an empty store and os "linux". Changing such a default
    // therefore means changing this test too.
    NodeInfo info;
    info.account_folder = "guest";
    info.data_dir = "/d/accounts/guest";
    info.default_skipped = {{"local/x", "not installed"}};
    // Filled by position in name order: description, enabled, id, kind. So "files" is the
    // description and "fs" the id.
    info.mcp = {{"files", false, "fs", "stdio"}};
    info.media_dir = "/media";
    info.node = {"n1", "vm"};
    info.port = 7789;
    // Also in name order: base_url, enabled, id, kind, label, locality, models, needs_secret,
    // service, workspace_id. The first "local" is thus the id and the second the locality. The
    // three empty optionals are label, service and workspace_id, each expected as null.
    info.providers = {{"http://127.0.0.1:1", true, "local", "openai_compat", std::nullopt, "local", {"m"}, "key",
                       std::nullopt, std::nullopt}};
    info.shared_dir = "/d";
    info.tool_roots = {"/home/u"};
    // The members stand here in no particular order, which is harmless because nlohmann::json
    // sorts them before the dump. Lists of objects need one more pair of braces than the object
    // itself; without it the pairs would be read as a single object rather than a list holding
    // one.
    const json before = {
        {"node", {{"id", "n1"}, {"name", "vm"}}},
        {"data_dir", "/d/accounts/guest"},
        {"shared_dir", "/d"},
        {"account_folder", "guest"},
        {"port", 7789},
        {"compact_at", 80},
        {"default_model", nullptr},
        {"default_skipped", {{{"choice", "local/x"}, {"why", "not installed"}}}},
        {"providers",
         {{{"id", "local"},
           {"kind", "openai_compat"},
           {"locality", "local"},
           {"enabled", true},
           {"base_url", "http://127.0.0.1:1"},
           {"needs_secret", "key"},
           {"label", nullptr},
           {"service", nullptr},
           {"workspace_id", nullptr},
           {"models", {"m"}}}}},
        {"mcp", {{{"id", "fs"}, {"kind", "stdio"}, {"enabled", false}, {"description", "files"}}}},
        {"tool_roots", {"/home/u"}},
        {"version", "1.0.0"},
        {"store", ""},
        {"os", "linux"},
        {"me_avatar", nullptr},
        {"media_dir", "/media"},
    };
    // Compared while default_model and me_avatar are still unset, which shows that both are
    // written as null and not left out.
    EXPECT_EQ(record_to_json(info).dump(), before.dump());
    // From here the two optional members get values, and the text is searched for them instead of
    // being compared whole again, as the rest was covered above.
    info.default_model = "local/m";
    info.me_avatar = 1700000000;
    const std::string text = record_to_json(info).dump();
    EXPECT_NE(text.find(R"("default_model":"local/m")"), std::string::npos) << text;
    // The number has to appear without quotes. The comma in the searched text makes sure that no
    // further digits follow it; there is one because media_dir sorts after me_avatar, the
    // underscore coming before the letter d.
    EXPECT_NE(text.find(R"("me_avatar":1700000000,)"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane
