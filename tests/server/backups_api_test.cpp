// Local and cloud backups through the running node: the settings routes, a backup made now or by
// the scheduled tasks, pruning into the desktop trash, uploads in pieces to the fake account
// service, restores that keep the sign-in, and every refusal's text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <random>

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/backup/sealed_file.hpp"
#include "core/backup/cloud_backups.hpp"
#include "core/backup/local_backups.hpp"
#include "core/backup/scheduled_backups.hpp"
#include "core/common/files.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_account_service.hpp"
#include "support/scoped_env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSignInAgain = "Sign in again to turn backups on (the backup key is made from your password at sign-in).";

std::string random_bytes(size_t n) {
    std::mt19937_64 gen(7);
    std::string out(n, '\0');
    for (auto& c : out) c = char(gen());
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

boost::asio::awaitable<std::optional<std::string>> running_last_backup(std::shared_ptr<EngineState> engine) {
    auto config = co_await engine->config.read();
    co_return config->account.last_backup;
}

class Backups : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        // The loop's first pass ends with a wait for relayed requests, which the fake holds this long.
        account.set_hold(std::chrono::milliseconds(100));
        edit_config([this](AppConfig& c) {
            c.providers.clear();
            c.default_model.reset();
            c.node.name = "Study PC";
            c.account.service_url = account.service_url();
            c.account.local_backup.folder = folder.string();
            c.account.local_backup.keep = 2;
        });
        Secrets s = load_secrets(paths);
        s["account_token"] = "tok-1";
        s["backup_key"] = account_key_hex(derive_account_key("pw", "acc-1", kBackupPurpose));
        save_secrets(s, paths);
        put_file(paths.account_dir / "notes" / "plan.txt", "the first plan");
    }

    // The node's account loop makes the scheduled backups on its first pass; a test begins once that
    // pass is over, so nothing it does is raced by the loop (whose next timed jobs are minutes away).
    void start() {
        auto passes = std::make_shared<std::atomic<int>>(0);
        NodeOptions options;
        options.on_pass = [passes](std::string_view loop, const EngineState&) {
            if (loop == "account") ++*passes;
        };
        NodeFixture::start(std::move(options));
        ASSERT_TRUE(eventually([&] { return passes->load() > 0; }, 20s));
    }

    json post(const std::string& path, const json& body = json::object(), int expected = 200) {
        HttpReply reply = call("POST", path, body.dump());
        EXPECT_EQ(reply.status, expected) << path << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    json get(const std::string& path) {
        HttpReply reply = call("GET", path);
        EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    // The error text of a refused call (400 expected).
    std::string refusal(const std::string& method, const std::string& path, const json& body = json::object()) {
        HttpReply reply = call(method, path, body.dump());
        EXPECT_EQ(reply.status, 400) << path << ": " << reply.body;
        return json::parse(reply.body, nullptr, false).value("error", reply.body);
    }
    AppConfig saved() { return load_app_config(paths); }
    void forget_backup_key() {
        Secrets s = load_secrets(paths);
        s.erase("backup_key");
        save_secrets(s, paths);
    }
    std::string plan() { return read_file(paths.account_dir / "notes" / "plan.txt"); }

    // This computer signed in to another account (none for an empty id): its [account] fields as the
    // running node holds them, and secrets.toml holding `secrets` for the account's alone.
    // The wrapped key is `wrapped_key`, or "wrapped-<id>" when none is given.
    void become(const std::string& id, const std::map<std::string, std::string>& secrets,
                const std::string& wrapped_key = "") {
        auto change = [id, wrapped_key](AppConfig& c) {
            c.account.account_id = id.empty() ? OptText() : OptText(id);
            c.account.email = id.empty() ? OptText() : OptText(id + "@example.org");
            c.account.name = id.empty() ? OptText() : OptText("Person " + id);
            c.account.wrapped_key = id.empty() ? OptText() : OptText(wrapped_key.empty() ? "wrapped-" + id : wrapped_key);
            return true;
        };
        on_node(change_engine_config(current(), *node->context()->blocking, std::move(change), false));
        Secrets s = load_secrets(paths);
        for (const char* name : kAccountSecrets) s.erase(name);
        for (const auto& [name, value] : secrets) s[name] = value;
        save_secrets(s, paths);
    }
    // A restore's answer: its status, error text and whether it asks for the password.
    struct Restored {
        int status;
        std::string error;
        bool needs_password;
        bool operator==(const Restored&) const = default;
    };
    Restored restore(const std::string& path, const json& body) {
        const HttpReply reply = call("POST", path, body.dump());
        const json answer = json::parse(reply.body, nullptr, false);
        return Restored{reply.status, answer.value("error", ""), answer.value("needs_password", false)};
    }
    // The archive's size from the sealed size's own rule: the header (5 bytes, or 7 and the account
    // id's), then 32 per started MiB.
    static void expect_sealed_size(const json& made, size_t header = 5) {
        const uint64_t plain = made["plain_size"];
        EXPECT_EQ(made["size"].get<uint64_t>(), plain + header + 32 * ((plain + 1048575) / 1048576)) << made.dump();
    }

    FakeAccountService account;
    ScopedEnv service_env{"MG_ACCOUNT_URL", account.service_url()};
    TempDir elsewhere;
    fs::path folder = elsewhere / "backups";
    ScopedEnv data_home{"XDG_DATA_HOME", (elsewhere / "share").string()};
    ScopedEnv home{"HOME", (elsewhere / "home").string()};  // "~/..." folders stay in the test's own
};

TEST_F(Backups, LocalSettingsAreStoredWithinBounds) {
    start();
    struct Case {
        uint32_t every, keep, stored_every, stored_keep;
    };
    for (const Case c : {Case{0, 0, 5, 1}, Case{6, 100, 6, 100}, Case{10081, 101, 10080, 100}}) {
        json body{{"enabled", true},     {"folder", "~/nowhere yet"}, {"every_minutes", c.every}, {"include", {"agents"}},
                  {"keep", c.keep},      {"last_run", "2020-01-01T00:00:00+00:00"}, {"last_error", "made up"}};
        EXPECT_EQ(post("/api/account/backup/local", body), json({{"ok", true}}));
        const LocalBackup stored = saved().account.local_backup;
        EXPECT_EQ(stored.every_minutes, c.stored_every);
        EXPECT_EQ(stored.keep, c.stored_keep);
        EXPECT_EQ(stored.folder, "~/nowhere yet");
        EXPECT_FALSE(stored.last_run);
        EXPECT_FALSE(stored.last_error);
    }
    // A folder that cannot be read lists nothing and the rest is still there.
    const json listed = get("/api/account/backup/local");
    EXPECT_EQ(listed["files"], json::array());
    EXPECT_EQ(listed["settings"]["every_minutes"], 10080);
    EXPECT_EQ(listed["settings"]["include"], json({"agents"}));
    ASSERT_EQ(listed["parts"].size(), 6u);
    EXPECT_TRUE(listed["parts"][0].contains("id") && listed["parts"][0].contains("name"));
    EXPECT_FALSE(listed["home"].get<std::string>().empty());

    EXPECT_EQ(call("POST", "/api/account/backup/local", R"({"enabled":"yes"})").status, 422);
}

TEST_F(Backups, BackupNowPrunesIntoTheTrashAndRestores) {
    edit_config([](AppConfig& c) { c.account.local_backup.last_error = "an old failure"; });
    auto old = [&](const std::string& name, std::chrono::hours age) {
        put_file(folder / name, "old");
        fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
    };
    old("corvane-guest-2026-01-01_00-00.cvnbackup", 3h);
    old("corvane-guest-2026-01-01_00-01.cvnbackup", 2h);
    old("corvane-guest-2026-01-01_00-02.cvnbackup", 1h);
    old("corvane-guest-2-2026-01-01_00-00.cvnbackup", 5h);
    old("corvane-guest-2-2026-01-01_00-01.cvnbackup", 5h);
    start();

    const json made = post("/api/account/backup/local/now");
    ASSERT_EQ(made["ok"], true) << made.dump();
    const fs::path file = made["file"].get<std::string>();
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_TRUE(is_local_backup_of(file.filename().string(), "guest")) << file;
    EXPECT_EQ(fs::file_size(file), made["size"].get<uint64_t>());
    expect_sealed_size(made);

    std::vector<std::string> kept{file.filename().string(), "corvane-guest-2-2026-01-01_00-00.cvnbackup",
                                  "corvane-guest-2-2026-01-01_00-01.cvnbackup",
                                  "corvane-guest-2026-01-01_00-02.cvnbackup"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(folder), kept);
    EXPECT_EQ(names_in(elsewhere / "share" / "Trash" / "files"),
              (std::vector<std::string>{"corvane-guest-2026-01-01_00-00.cvnbackup",
                                        "corvane-guest-2026-01-01_00-01.cvnbackup"}));
    const LocalBackup after = saved().account.local_backup;
    EXPECT_TRUE(after.last_run && parse_rfc3339(*after.last_run)) << after.last_run.value_or("-");
    EXPECT_TRUE(after.last_run->ends_with("+00:00"));
    EXPECT_FALSE(after.last_error);

    const json listed = get("/api/account/backup/local");
    ASSERT_EQ(listed["files"].size(), 4u);
    EXPECT_EQ(listed["files"][0]["file"], file.string());
    EXPECT_EQ(listed["files"][0]["mine"], true);

    put_file(paths.account_dir / "notes" / "plan.txt", "a changed plan");
    EXPECT_EQ(post("/api/account/backup/local/restore", json{{"file", file.string()}}), json({{"ok", true}}));
    EXPECT_EQ(plan(), "the first plan");
    EXPECT_EQ(load_secrets(paths).at("account_token"), "tok-1");
}

// A backup that cannot read part of the account folder is no backup: nothing is written or pruned,
// and the scheduled one records why. A file of the kernel's that claims more bytes than it gives
// stands for a file that shrinks while it is read.
TEST_F(Backups, AFailedBuildKeepsTheOlderBackupsAndRecordsWhy) {
    const fs::path counter = "/sys/kernel/uevent_seqnum";
    struct stat st {};
    ASSERT_TRUE(::stat(counter.c_str(), &st) == 0 && st.st_size >= 64) << counter << ": a file that says it holds more than it gives";
    const fs::path link = paths.account_dir / "notes" / "counter";
    fs::create_symlink(counter, link);
    for (const char* name : {"corvane-guest-2026-01-01_00-00.cvnbackup", "corvane-guest-2026-01-01_00-01.cvnbackup",
                             "corvane-guest-2026-01-01_00-02.cvnbackup"})
        put_file(folder / name, "old");
    const std::vector<std::string> before = names_in(folder);
    start();

    const std::string cause = "could not read " + link.string() + ": it became shorter while it was being backed up";
    const std::string error = refusal("POST", "/api/account/backup/local/now");
    EXPECT_TRUE(error.starts_with(cause)) << error;
    on_node(run_local_backup_now(current(), node->context()->blocking));
    const LocalBackup after = saved().account.local_backup;
    ASSERT_TRUE(after.last_error);
    EXPECT_TRUE(after.last_error->starts_with(cause)) << *after.last_error;
    EXPECT_EQ(names_in(folder), before);
    EXPECT_TRUE(names_in(elsewhere / "share" / "Trash" / "files").empty());
}

TEST_F(Backups, LocalRefusals) {
    put_file(elsewhere / "a file", "not a folder");
    put_file(elsewhere / "not a backup.cvnbackup", "hello");
    start();
    const std::string before = saved().account.local_backup.last_run.value_or("");

    auto with_folder = [&](const std::string& f) {
        post("/api/account/backup/local", json{{"folder", f}, {"keep", 2}});
    };
    with_folder("   ");
    EXPECT_EQ(refusal("POST", "/api/account/backup/local/now"), kChooseBackupFolder);
    with_folder((elsewhere / "a file" / "below").string());
    EXPECT_TRUE(refusal("POST", "/api/account/backup/local/now").starts_with(kBackupFolderUnusable));

    EXPECT_EQ(refusal("POST", "/api/account/backup/local/restore", json{{"file", (elsewhere / "missing").string()}}),
              std::string(kBackupFileUnreadable) + "No such file or directory");
    EXPECT_EQ(refusal("POST", "/api/account/backup/local/restore",
                      json{{"file", (elsewhere / "not a backup.cvnbackup").string()}}),
              "not a Corvane backup");

    with_folder(folder.string());
    forget_backup_key();
    EXPECT_EQ(refusal("POST", "/api/account/backup/local/now"), kSignInAgain);
    EXPECT_EQ(refusal("POST", "/api/account/backup/local/restore", json{{"file", (elsewhere / "missing").string()}}),
              std::string(kBackupFileUnreadable) + "No such file or directory");
    EXPECT_EQ(saved().account.local_backup.last_run.value_or(""), before);
    EXPECT_FALSE(fs::exists(folder) && !names_in(folder).empty());
}

TEST_F(Backups, ScheduledTasksMakeBothAndRecordALocalFailure) {
    edit_config([](AppConfig& c) {
        c.account.local_backup.enabled = true;
        c.account.backup = true;
    });
    start();  // the loop's first pass makes both; each records its time once its backup is made
    ASSERT_TRUE(eventually(
        [&] {
            const AppConfig now = saved();
            return names_in(folder).size() == 1 && now.account.last_backup && now.account.local_backup.last_run;
        },
        20s));
    EXPECT_FALSE(account.stored_backup().empty());
    AppConfig c = saved();
    EXPECT_TRUE(c.account.last_backup);
    ASSERT_TRUE(c.account.local_backup.last_run);
    // Just made: not due again.
    on_node(run_local_backup(current(), node->context()->blocking));
    EXPECT_EQ(names_in(folder).size(), 1u);

    // A failing scheduled backup records its error and its time; the next good one clears it.
    put_file(elsewhere / "a file", "x");
    auto point_at = [this](std::string f) -> boost::asio::awaitable<void> {
        auto change = [f](AppConfig& config) {
            config.account.local_backup.folder = f;
            config.account.local_backup.last_run.reset();
            return true;
        };
        auto saving = change_engine_config(current(), *node->context()->blocking, std::move(change), false);
        co_await std::move(saving);
    };
    on_node(point_at((elsewhere / "a file" / "below").string()));
    on_node(run_local_backup(current(), node->context()->blocking));
    c = saved();
    ASSERT_TRUE(c.account.local_backup.last_error);
    EXPECT_TRUE(c.account.local_backup.last_error->starts_with(kBackupFolderUnusable));
    EXPECT_TRUE(c.account.local_backup.last_run);

    on_node(point_at(folder.string()));
    on_node(run_local_backup(current(), node->context()->blocking));
    EXPECT_FALSE(saved().account.local_backup.last_error);
}

TEST_F(Backups, CloudUploadInEscapedPiecesAndRestore) {
    put_file(paths.account_dir / "media" / "film.bin", random_bytes(5 * 1024 * 1024));
    start();
    account.next_upload_id("a b/c+d");
    const json done = post("/api/account/backup");
    ASSERT_EQ(done["ok"], true) << done.dump();
    const std::string stored = account.stored_backup();
    EXPECT_EQ(done["size"], stored.size());
    EXPECT_TRUE(done["updated"].is_number());
    expect_sealed_size(done);

    const json begun = account.last_body("backup_begin");
    EXPECT_EQ(begun["size"], stored.size());
    EXPECT_EQ(begun["parts"], 2);
    EXPECT_EQ(begun["sha256"], sha256_hex(stored));
    // The sealed copy went up from a file of its own, which is gone with the upload.
    EXPECT_EQ(names_in(paths.account_dir / "tmp"), std::vector<std::string>{});
    const auto pieces = account.calls("backup.php?op=part");
    ASSERT_EQ(pieces.size(), 2u);
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_TRUE(pieces[i].target.ends_with("backup.php?op=part&id=a%20b%2Fc%2Bd&i=" + std::to_string(i)))
            << pieces[i].target;
        EXPECT_EQ(pieces[i].header("authorization"), "Bearer tok-1");
        EXPECT_EQ(pieces[i].header("content-type"), "application/octet-stream");
    }
    EXPECT_EQ(pieces[0].body.size(), kUploadPieceSize);
    EXPECT_EQ(account.last_body("backup_end"), json({{"id", "a b/c+d"}, {"note", "v1.0.0 Study PC"}}));
    EXPECT_TRUE(saved().account.last_backup);

    EXPECT_EQ(get("/api/account/backup")["backup"]["size"], stored.size());

    // The archive was made before the upload ended: the restore keeps this computer's last upload,
    // so no new one is due at once, and leaves no downloaded copy behind.
    const std::optional<std::string> uploaded = saved().account.last_backup;
    put_file(paths.account_dir / "notes" / "plan.txt", "a changed plan");
    EXPECT_EQ(post("/api/account/backup/restore"), json({{"ok", true}}));
    EXPECT_EQ(plan(), "the first plan");
    EXPECT_EQ(account.calls("backup.php?op=get").back().header("authorization"), "Bearer tok-1");
    EXPECT_EQ(load_secrets(paths).at("account_token"), "tok-1");
    EXPECT_EQ(saved().account.last_backup, uploaded);
    EXPECT_EQ(on_node(running_last_backup(current())), uploaded);
    EXPECT_EQ(names_in(paths.account_dir / "tmp"), std::vector<std::string>{});

    EXPECT_EQ(call("DELETE", "/api/account/backup").status, 200);
    EXPECT_TRUE(get("/api/account/backup")["backup"].is_null());
    EXPECT_EQ(refusal("POST", "/api/account/backup/restore"), kNoBackupToRestore);
}

TEST(CloudDownloadLimit, GrowsWithTheCopyAtThePaceOfItsUpload) {
    using std::chrono::seconds;
    const uint64_t piece = kUploadPieceSize;
    struct Case {
        uint64_t size;
        seconds limit;
    } cases[] = {
        {0, seconds(600)},
        {1, seconds(600)},
        {5 * piece, seconds(600)},
        {5 * piece + 1, seconds(720)},
        {512 * piece, seconds(512 * 120)},        // 2 GiB
        {512 * piece + 1, seconds(513 * 120)},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud_download_limit(c.size), c.limit) << c.size;
}

// A refused piece's text is what the person reads and what the settings keep as the last backup's
// error, whatever bytes the service (or a proxy before it) answered: the settings must still read.
TEST(CloudPieceRefusal, IsTextTheSettingsReadBack) {
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {"too large", "backup upload failed on part 2: too large"},
        {"<h1>Service Unavailable</h1>\r\n", "backup upload failed on part 2: <h1>Service Unavailable</h1>\r\n"},
        {"caf\xC3\xA9 ferm\xC3\xA9", "backup upload failed on part 2: caf\xC3\xA9 ferm\xC3\xA9"},
        {"gateway \xFF\xFE closed", "backup upload failed on part 2: gateway \xEF\xBF\xBD\xEF\xBF\xBD closed"},
        {"cut \xE2\x82", "backup upload failed on part 2: cut \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string text = backup_piece_refusal_text(2, c.body);
        EXPECT_EQ(text, c.text);
        AppConfig config;
        config.account.last_backup_error = text;
        AppConfig again;
        EXPECT_NO_THROW(again = app_config_from_toml(app_config_to_toml(config))) << c.body;
        EXPECT_EQ(again.account.last_backup_error, text);
    }
}

TEST_F(Backups, CloudRefusals) {
    start();
    // A refused piece ends the upload: nothing ended at the service, last_backup as it was.
    account.answer("backup.php?op=part", FakeReply::text(413, "too large"));
    EXPECT_EQ(refusal("POST", "/api/account/backup"), "backup upload failed on part 0: too large");
    EXPECT_TRUE(account.calls("backup_end").empty());
    EXPECT_FALSE(saved().account.last_backup);
    account.clear("backup.php?op=part");

    account.answer_once("backup_begin", FakeAccountService::error(403, "Backups are full"));
    EXPECT_EQ(refusal("POST", "/api/account/backup"), "Backups are full");

    // Larger than the service keeps: the build stops there, and nothing is sent or left behind.
    account.answer_once("backup_info", FakeReply::json(200, R"({"backup":null,"max_bytes":1000})"));
    EXPECT_EQ(refusal("POST", "/api/account/backup"), "The backup is larger than the account service keeps (1 KB).");
    EXPECT_EQ(account.calls("backup_begin").size(), 2u);
    EXPECT_EQ(names_in(paths.account_dir / "tmp"), std::vector<std::string>{});

    struct Case {
        FakeReply reply;
        std::string text;
    };
    const Case downloads[] = {
        {FakeAccountService::error(404, "nothing here"), kNoBackupToRestore},
        {FakeAccountService::error(410, "gone for good"), "gone for good"},
        {FakeReply::text(502, "<html>bad gateway</html>"), kUnexpectedAccountAnswer},
        {FakeReply::json(500, "{}"), kAccountServiceError},
        {FakeReply::text(200, "CVNB0 not a backup"), "not a Corvane backup"},
    };
    for (const auto& c : downloads) {
        account.answer("backup.php?op=get", c.reply);
        EXPECT_EQ(refusal("POST", "/api/account/backup/restore"), c.text);
    }
    EXPECT_EQ(plan(), "the first plan");

    forget_backup_key();
    const size_t gets = account.calls("backup.php?op=get").size();
    EXPECT_EQ(restore("/api/account/backup/restore", json::object()), (Restored{400, kBackupNeedsPassword, true}));
    EXPECT_EQ(refusal("POST", "/api/account/backup"), kSignInAgain);
    EXPECT_EQ(account.calls("backup.php?op=get").size(), gets);
    EXPECT_TRUE(account.calls("backup_begin").size() == 2);
}

// A computer lost with its own accounts: a backup of account X, with X's password, restores onto a
// computer of another account or of none. Without a password the page is asked to ask for it, a
// wrong one opens nothing, and the right one brings the agents and chats back while this computer
// stays signed in to its own account (or to none) with its own keys.
TEST_F(Backups, ABackupOfAnotherAccountOpensWithItsPassword) {
    start();
    const std::map<std::string, std::string> x_secrets{
        {"account_token", "tok-x"},
        {"wrap_key", "wrap-x"},
        {"backup_key", account_key_hex(derive_account_key("pass X", "acc-x", kBackupPurpose))},
        {"people_private_key", "people-x"}};
    become("acc-x", x_secrets);
    const Session chat = current()->chat_store.create_session("helper", std::nullopt, "Trip plan", ModelRef{});
    const json made = post("/api/account/backup/local/now");
    ASSERT_EQ(made["ok"], true) << made.dump();
    expect_sealed_size(made, 7 + 5);
    const std::string file = made["file"];
    EXPECT_EQ(read_file(file).substr(0, 12), std::string("CVNB2\x05\0acc-x", 12));

    const std::map<std::string, std::string> y_secrets{
        {"account_token", "tok-y"},
        {"wrap_key", "wrap-y"},
        {"backup_key", account_key_hex(derive_account_key("pass Y", "acc-y", kBackupPurpose))}};
    for (const std::string& here : {std::string("acc-y"), std::string()}) {
        become(here, here.empty() ? std::map<std::string, std::string>() : y_secrets);
        ASSERT_EQ(call("DELETE", "/api/sessions/" + chat.id).status, 200);
        put_file(paths.account_dir / "notes" / "plan.txt", "a changed plan");
        const std::string path = "/api/account/backup/local/restore";
        EXPECT_EQ(restore(path, json{{"file", file}}), (Restored{400, kBackupNeedsPassword, true})) << here;
        EXPECT_EQ(restore(path, json{{"file", file}, {"password", "pass Y"}}), (Restored{400, kBackupKeyDoesNotOpen, true}))
            << here;
        EXPECT_EQ(plan(), "a changed plan");
        EXPECT_EQ(restore(path, json{{"file", file}, {"password", "pass X"}}), (Restored{200, "", false})) << here;
        EXPECT_EQ(plan(), "the first plan");
        const json chats = get("/api/sessions");
        ASSERT_EQ(chats.size(), 1u) << chats.dump();
        EXPECT_EQ(chats[0]["id"], chat.id);

        const AccountConfig account = saved().account;
        EXPECT_EQ(account.account_id.value_or(""), here);
        EXPECT_EQ(account.email, here.empty() ? OptText() : OptText(here + "@example.org"));
        EXPECT_EQ(account.name, here.empty() ? OptText() : OptText("Person " + here));
        EXPECT_EQ(account.wrapped_key, here.empty() ? OptText() : OptText("wrapped-" + here));
        Secrets kept = load_secrets(paths);
        std::map<std::string, std::string> account_secrets;
        for (const char* name : kAccountSecrets)
            if (kept.count(name)) account_secrets[name] = kept[name];
        const std::map<std::string, std::string> none;
        EXPECT_EQ(account_secrets, here.empty() ? none : y_secrets) << here;
    }
}

// A password changed since: the backups made before open with the old one, locally and from the
// account service (whose restore takes no body from the settings page, {} after a sign-in).
TEST_F(Backups, BackupsMadeBeforeAPasswordChangeOpenWithTheOldPassword) {
    start();
    // The password change makes the account's keys anew.
    become("acc-x",
           {{"account_token", "tok-1"},
            {"wrap_key", "wrap-old"},
            {"backup_key", account_key_hex(derive_account_key("old pass", "acc-x", kBackupPurpose))}},
           "wrapped-old");
    const json made = post("/api/account/backup/local/now");
    ASSERT_EQ(made["ok"], true) << made.dump();
    ASSERT_EQ(post("/api/account/backup")["ok"], true);
    const std::string new_key = account_key_hex(derive_account_key("new pass", "acc-x", kBackupPurpose));
    become("acc-x", {{"account_token", "tok-1"}, {"wrap_key", "wrap-new"}, {"backup_key", new_key}}, "wrapped-new");

    struct Case {
        std::string path;
        json body;
    };
    for (const Case& c : {Case{"/api/account/backup/local/restore", json{{"file", made["file"]}}},
                          Case{"/api/account/backup/restore", json::object()}}) {
        put_file(paths.account_dir / "notes" / "plan.txt", "a changed plan");
        EXPECT_EQ(restore(c.path, c.body), (Restored{400, kBackupNeedsPassword, true})) << c.path;
        json with_password = c.body;
        with_password["password"] = "old pass";
        EXPECT_EQ(restore(c.path, with_password), (Restored{200, "", false})) << c.path;
        EXPECT_EQ(plan(), "the first plan") << c.path;
        const Secrets kept = load_secrets(paths);
        EXPECT_EQ(kept.at("backup_key"), new_key) << c.path;
        EXPECT_EQ(kept.at("wrap_key"), "wrap-new") << c.path;
        EXPECT_EQ(saved().account.wrapped_key, OptText("wrapped-new")) << c.path;
    }
    const HttpReply bare = call("POST", "/api/account/backup/restore", "");
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(json::parse(bare.body, nullptr, false).value("needs_password", false), true) << bare.body;
}

TEST_F(Backups, ARestoreTakesTheChatsItBringsBackOutOfRecentlyDeleted) {
    start();
    const Session kept = current()->chat_store.create_session("helper", std::nullopt, "Trip plan", ModelRef{});
    const json made = post("/api/account/backup/local/now");
    ASSERT_EQ(made["ok"], true) << made.dump();
    ASSERT_EQ(call("DELETE", "/api/sessions/" + kept.id).status, 200);
    ASSERT_EQ(get("/api/trash").size(), 1u);

    EXPECT_EQ(post("/api/account/backup/local/restore", json{{"file", made["file"]}}), json({{"ok", true}}));
    EXPECT_EQ(get("/api/trash"), json::array());
    const json chats = get("/api/sessions");
    ASSERT_EQ(chats.size(), 1u) << chats.dump();
    EXPECT_EQ(chats[0]["id"], kept.id);
}

}  // namespace
}  // namespace corvane::test
