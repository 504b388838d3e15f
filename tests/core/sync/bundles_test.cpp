// Bundles on a real account folder and chat store: what a pull carries, what an apply takes in and
// says, and how a bundle is cut into mailbox parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/account/keys/account_keys.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/text.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/store/store.hpp"
#include "core/sync/bundles.hpp"
#include "core/team/services.hpp"
#include "support/captured_log.hpp"
#include "support/edit_config.hpp"
#include "support/error_of.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kTime = 1'700'000'000'000;  // a fixed file time

SessionRow chat_row(const std::string& id) {
    return SessionRow{id, "main", std::nullopt, "A chat", "openai", "gpt", "2026-01-01T00:00:00+00:00",
                      "2026-01-01T00:00:01+00:00", "laptop-1"};
}

MessageRow message_row(const std::string& id, const std::string& chat, std::string content = "hi") {
    return MessageRow{id, chat, "user", std::move(content), std::nullopt, "text", std::nullopt,
                      "2026-01-01T00:00:02+00:00", "laptop-1"};
}

// The last line logged, without its line end.
std::string last_line(const CapturedLog& log) {
    std::string line = log.lines().back();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

FileData file_of(const std::string& path, std::string_view content) {
    return FileData{path, kTime, base64_encode(content)};
}

// ---- split_bundle ----------------------------------------------------------------------------

// A file whose estimate (path + content_b64 + 64) is exactly `estimate` bytes.
FileData sized_file(const std::string& path, uint64_t estimate) {
    return FileData{path, 0, std::string(estimate - 64 - path.size(), 'A')};
}

// A part as a short text: "t<n>" for its tombstones, then its files by path, chats "c:<id>" and
// messages "m:<id>", blank-separated.
std::string describe(const Bundle& part) {
    std::string out;
    auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
    if (!part.tombstones.empty()) add("t" + std::to_string(part.tombstones.size()));
    for (const FileData& f : part.files) add(f.path);
    for (const SessionRow& s : part.sessions) add("c:" + s.id);
    for (const MessageRow& m : part.messages) add("m:" + m.id);
    return out;
}

TEST(SplitBundle, PartsFollowTheBudgetAndTheGroupOrder) {
    const uint64_t chat_size = serialize_session_row(chat_row("c1")).size() + 16;
    const uint64_t message_size = serialize_message_row(message_row("m1", "c1")).size() + 16;
    const MessageRow long_message = message_row("m1", "c1", std::string(400, 'x'));
    const uint64_t long_message_size = serialize_message_row(long_message).size() + 16;
    std::vector<Tombstone> many_tombstones(40, Tombstone{"some-deleted-chat-id", "2026-01-01T00:00:00+00:00"});
    struct Case {
        const char* what;
        Bundle bundle;
        uint64_t budget;
        std::vector<std::string> parts;
        uint64_t left_out;
    };
    const std::vector<Case> cases = {
        {"nothing to carry", Bundle{Hello{"n", "N", {}, ""}, {}, {}, {}, {}}, 1000, {}, 0},
        {"tombstones alone", Bundle{std::nullopt, {}, {}, {}, {{"c9", "2026-01-01T00:00:00Z"}}}, 1000, {"t1"}, 0},
        // The empty tombstone list counts 18: the 600-byte file brings the part to 618.
        {"first fit", Bundle{std::nullopt, {sized_file("a", 600), sized_file("b", 500)}, {}, {}, {}}, 1000,
         {"a", "b"}, 0},
        // "a" closes the part of the empty tombstone list, which is never sent on its own.
        {"exactly the budget fits alone, one more is left out",
         Bundle{std::nullopt, {sized_file("a", 1000), sized_file("b", 1001), sized_file("c", 100)}, {}, {}, {}}, 1000,
         {"a", "c"}, 1},
        {"tombstones over the budget go whole, the first file starts a part",
         Bundle{std::nullopt, {sized_file("a", 100)}, {}, {}, many_tombstones}, 1000, {"t40", "a"}, 0},
        {"everything too large",
         Bundle{std::nullopt, {sized_file("a", 2000)}, {chat_row("c1")}, {message_row("m1", "c1")}, {}}, 50, {}, 3},
        // Files outside sessions/ ("sessions" and "sessionsX/..." among them), then chats and messages
        // sharing parts, then the chats' files; no group shares a part with the next.
        {"group order",
         Bundle{std::nullopt,
                {sized_file("sessions/c1/a.png", 100), sized_file("agents/x.md", 100), sized_file("sessions", 100),
                 sized_file("sessionsX/y", 100)},
                {chat_row("c1")},
                {message_row("m1", "c1")},
                {}},
         10'000,
         {"agents/x.md sessions sessionsX/y", "c:c1 m:m1", "sessions/c1/a.png"},
         0},
        // A part with a message of a chat the bundle carries carries the chat's row too, so that
        // the parts may be taken in in any order; a message whose chat is not in the bundle goes alone.
        {"chats and messages share parts in order, each message beside its chat's row",
         Bundle{std::nullopt, {}, {chat_row("c1")}, {message_row("m1", "c1"), message_row("m2", "c1")}, {}},
         chat_size + message_size, {"c:c1 m:m1", "c:c1 m:m2"}, 0},
        {"a row is carried once per part",
         Bundle{std::nullopt,
                {},
                {chat_row("c1"), chat_row("c2")},
                {message_row("m1", "c1"), message_row("m2", "c2"), message_row("m3", "c1"), message_row("m4", "c2")},
                {}},
         2 * chat_size + 3 * message_size, {"c:c1 c:c2 m:m1 m:m2 m:m3", "c:c2 m:m4"}, 0},
        {"a message of a chat not in the bundle goes without a row",
         Bundle{std::nullopt, {}, {}, {message_row("m1", "c7"), message_row("m2", "c7")}, {}}, message_size,
         {"m:m1", "m:m2"}, 0},
        {"a message that fits only without its chat's row is left out",
         Bundle{std::nullopt, {}, {chat_row("c1")}, {long_message}, {}}, long_message_size, {"c:c1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [parts, left_out] = split_bundle(c.bundle, c.budget);
        std::vector<std::string> got;
        for (const Bundle& part : parts) {
            got.push_back(describe(part));
            EXPECT_EQ(part.from, c.bundle.from);
        }
        EXPECT_EQ(got, c.parts);
        EXPECT_EQ(left_out.size(), c.left_out);
    }
    // What is held back is named: a file by its path, a chat and a message by their ids.
    const Bundle large{std::nullopt, {sized_file("a", 2000)}, {chat_row("c1")}, {message_row("m1", "c1")}, {}};
    EXPECT_EQ(split_bundle(large, 50).second, (std::vector<std::string>{"a", "chat c1", "message m1"}));
}

// ---- on an account folder --------------------------------------------------------------------

class Bundles : public ::testing::Test {
protected:
    void SetUp() override {
        paths = resolve_data_folder(dir.path());
        edit_config(paths, [](AppConfig& c) {
            c.providers.clear();
            c.node.name = "Desk";
        });
        engine = load_engine(paths);
    }

    void write_file(const std::string& relative, std::string_view content) {
        fs::path path = paths.account_dir / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    Bundle pull(PullRequest request) { return run_async(bundle_for_pull(engine, blocking, std::move(request))); }
    ApplyReport apply(Bundle bundle) { return run_async(apply_bundle(engine, blocking, std::move(bundle))); }
    // The running configuration's providers.
    std::map<std::string, ProviderConfig> providers() { return engine->config.read_blocking()->providers; }

    TempDir dir;
    AppPaths paths;
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
};

TEST_F(Bundles, AnEmptyPullCarriesEveryTombstoneAndAFreshHello) {
    engine->chat_store.apply_peer_changes({chat_row("c1")}, {message_row("m1", "c1")},
                                          {{"gone-1", "2026-01-01T00:00:00Z"}, {"gone-2", "2026-01-02T00:00:00Z"}});
    Bundle bundle = pull(PullRequest{});
    ASSERT_TRUE(bundle.from);
    EXPECT_EQ(bundle.from->name, "Desk");
    EXPECT_FALSE(bundle.from->ts.empty());
    EXPECT_TRUE(bundle.files.empty());
    EXPECT_TRUE(bundle.sessions.empty());
    EXPECT_TRUE(bundle.messages.empty());
    EXPECT_EQ(bundle.tombstones.size(), 2u);

    // Chats in the order asked; an unknown id gives nothing.
    engine->chat_store.apply_peer_changes({chat_row("c2")}, {message_row("m2", "c2")}, {});
    bundle = pull(PullRequest{{}, {}, {"c2", "nope", "c1"}, {"nope", "c1"}});
    ASSERT_EQ(bundle.sessions.size(), 2u);
    EXPECT_EQ(bundle.sessions[0].id, "c2");
    EXPECT_EQ(bundle.sessions[1].id, "c1");
    ASSERT_EQ(bundle.messages.size(), 1u);
    EXPECT_EQ(bundle.messages[0].id, "m1");
}

TEST_F(Bundles, APullCarriesOnlyWhatCanTravel) {
    const uint64_t limit = 67'108'864;
    write_file("agents/a/notes.md", "notes");
    write_file("agents/a/exact.bin", std::string(limit, 'x'));
    write_file("agents/a/over.bin", std::string(limit + 1, 'x'));
    fs::create_directories(paths.account_dir / "agents/folder");
    const std::string outside = (paths.account_dir / "agents/a/notes.md").string();
    Bundle bundle = pull(PullRequest{{},
                                     {"agents/a/notes.md", outside, "agents/./a/notes.md", "agents/../agents/a/notes.md",
                                      "agents//a/notes.md", "agents\\a\\notes.md", "agents/folder", "agents/a/missing.md",
                                      "agents/a/over.bin", "agents/a/exact.bin", "secrets.toml"},
                                     {},
                                     {}});
    ASSERT_EQ(bundle.files.size(), 2u);
    EXPECT_EQ(bundle.files[0].path, "agents/a/notes.md");
    EXPECT_EQ(base64_decode(bundle.files[0].content_b64), "notes");
    EXPECT_EQ(bundle.files[1].path, "agents/a/exact.bin");
    EXPECT_EQ(bundle.files[1].content_b64.size(), limit / 3 * 4 + 4);
}

TEST_F(Bundles, AnEmptyBundleTakesNothingInAndSaysNothing) {
    CapturedLog log;
    const uint64_t stamp = changes::change_stamp();
    EXPECT_EQ(apply(Bundle{}), ApplyReport{});
    EXPECT_EQ(changes::change_stamp(), stamp);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("took in"), std::string::npos) << line;
}

TEST_F(Bundles, TheApplyLineNamesSenderFilesAndCounts) {
    {
        CapturedLog log;
        const uint64_t stamp = changes::change_stamp();
        Bundle bundle{std::nullopt,
                      {file_of("agents/a/1.md", "1"), file_of("agents/a/say \"hi\".md", "2"), file_of("agents/a/3.md", "3")},
                      {},
                      {},
                      {}};
        EXPECT_EQ(apply(bundle), (ApplyReport{3, 0, 0}));
        EXPECT_EQ(changes::change_stamp(), stamp + 1);
        EXPECT_EQ(last_line(log),
                  R"(info sync: took in from another device: 3 file(s) ["agents/a/1.md", "agents/a/say \"hi\".md", )"
                  R"("agents/a/3.md"], 0 chat(s), 0 message(s))");
    }
    {
        CapturedLog log;
        Bundle bundle{Hello{"laptop-1", "Laptop", {}, ""}, {}, {chat_row("c1")}, {message_row("m1", "c1")}, {}};
        for (int i = 1; i <= 8; ++i) bundle.files.push_back(file_of("skills/s/" + std::to_string(i) + ".md", "x"));
        EXPECT_EQ(apply(bundle), (ApplyReport{8, 1, 1}));
        EXPECT_EQ(last_line(log),
                  R"(info sync: took in from Laptop: 8 file(s) ["skills/s/1.md", "skills/s/2.md", "skills/s/3.md", )"
                  R"("skills/s/4.md", "skills/s/5.md", "skills/s/6.md"] and 2 more, 1 chat(s), 1 message(s))");
    }
}

TEST_F(Bundles, OnlyTheTopServicesFileTakesServicesIn) {
    store_account_keys(paths, engine->secrets, AccountKeys{});
    ProviderConfig cloud;
    cloud.base_url = "https://api.example.com/v1";
    cloud.label = "Cloud";
    const std::string services = services_to_text({{"cloud", ServiceEntry{1000, false, cloud, std::nullopt}}});

    apply(Bundle{std::nullopt, {file_of("agents/a/services.json", services)}, {}, {}, {}});
    EXPECT_FALSE(providers().contains("cloud"));

    ApplyReport report = apply(Bundle{std::nullopt, {file_of("services.json", services)}, {}, {}, {}});
    EXPECT_EQ(report.files, 1u);
    EXPECT_TRUE(providers().contains("cloud"));
}

TEST_F(Bundles, AFailedFileJobAppliesNoChat) {
    Bundle bundle{std::nullopt, {FileData{"agents/a/x.md", kTime, "not base64!"}}, {chat_row("c1")}, {}, {}};
    EXPECT_NE(error_of([&] { apply(bundle); }), "(no error)");
    EXPECT_TRUE(engine->chat_store.export_session({"c1"}).empty());
}

}  // namespace
}  // namespace corvane::test
