/*
 * Runs load_app_config and save_app_config on real files in a temporary folder and checks both the
 * AppConfig and the text left on disk. Loading also writes: it makes a first config.toml, brings
 * the account's node id in line with the node-id file that the accounts share, corrects older
 * media settings and moves a typed password out of the file. A load that fails must leave
 * everything as it was. Some tests therefore load a second time, or read the saved file without
 * load_app_config, to tell what was stored from what a load fills in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/config/config_file.hpp"
#include "core/config/records.hpp"
#include "core/record/record_io.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/settings.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// Keeps only the permission bits, so that the result compares directly with values such as 0600. A
// failed stat is recorded as a failure but does not end the test.
unsigned saved_mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// config.toml belongs in the account's own folder, while node-id lies in the folder above all
// accounts, given as the second path. The account folder is made here so that a test can write
// config.toml before the first load. Two calls with the same tmp give two accounts on one
// computer.
AppPaths account(const TempDir& tmp, const std::string& folder) {
    AppPaths p{tmp.path() / "accounts" / folder, tmp.path()};
    fs::create_directories(p.account_dir);
    return p;
}

TEST(ConfigFile, FirstStartWritesTheFirstConfigurationAndTheNodeId) {
    TempDir tmp;
    // A first configuration takes its node name from HOSTNAME, so the name is set here and not
    // left to the computer that runs the tests.
    ScopedEnv host("HOSTNAME", "studio");
    const AppPaths a = account(tmp, "guest");
    const AppConfig c = load_app_config(a);

    EXPECT_EQ(c.node.name, "studio");
    // 36 characters with a 4 at index 14 is the text form of a random (version 4) UUID: 8 digits,
    // a hyphen, 4 digits and a hyphen come before the version digit.
    EXPECT_EQ(c.node.id.size(), 36u);
    EXPECT_EQ(c.node.id[14], '4');
    // The whole file equals the id, so it is written without a newline at the end.
    EXPECT_EQ(read_file(tmp / "node-id"), c.node.id);
    EXPECT_EQ(saved_mode(a.account_dir / "config.toml"), 0600u);
    EXPECT_TRUE(c.media.defaults_fixed);  // a new account keeps its own media choices
    EXPECT_EQ(effective_server_config(c), ServerConfig{});
    ASSERT_TRUE(c.server.has_value());
    ASSERT_EQ(c.providers.size(), 1u);
    EXPECT_EQ(c.providers.at("ollama"), test::local_ollama_provider());
    EXPECT_EQ(c.phone, PhoneConfig::when_section_missing());
    EXPECT_EQ(load_app_config(a), c);  // read back exactly as saved

    // A second account on this computer adopts the computer's node id.
    const AppPaths b = account(tmp, "other");
    const AppConfig c2 = load_app_config(b);
    EXPECT_EQ(c2.node.id, c.node.id);
    // Parsed straight from the saved text, because load_app_config would put the computer's id in
    // place whatever the file said.
    EXPECT_EQ(app_config_from_toml(read_file(b.account_dir / "config.toml")).node.id, c.node.id);
}

TEST(ConfigFile, NodeIdFileWinsAndIsTrimmed) {
    TempDir tmp;
    const AppPaths a = account(tmp, "guest");
    // defaults_fixed is set so that there is no media correction to make, which leaves the
    // differing id as the reason for rewriting the file.
    write_file(a.account_dir / "config.toml", "[node]\nid = \"mine\"\nname = \"n\"\n[media]\ndefaults_fixed = true\n");
    write_file(tmp / "node-id", "the-computer\n");
    EXPECT_EQ(load_app_config(a).node.id, "the-computer");
    // The winning id also replaces "mine" in the account's own file, so the two files agree
    // afterwards.
    EXPECT_NE(read_file(a.account_dir / "config.toml").find("id = \"the-computer\""), std::string::npos);
}

TEST(ConfigFile, AFileWithoutANodeTableGetsTheNodeAFirstStartWouldGive) {
    struct Case {
        const char* what;
        const char* node_id_file;  // nullptr: none yet
    };
    for (const Case& c : {Case{"no node id yet", nullptr}, Case{"this computer's node id", "the-computer\n"}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        ScopedEnv host("HOSTNAME", "studio");
        const AppPaths a = account(tmp, "guest");
        // The missing [node] has to be added without losing the port that the file does hold.
        write_file(a.account_dir / "config.toml", "[server]\nport = 9123\n");
        if (c.node_id_file) write_file(tmp / "node-id", c.node_id_file);

        const AppConfig config = load_app_config(a);
        ASSERT_TRUE(config.server.has_value());
        EXPECT_EQ(config.server->port, 9123);
        EXPECT_EQ(config.node.name, "studio");
        if (c.node_id_file) EXPECT_EQ(config.node.id, "the-computer");
        else EXPECT_EQ(config.node.id.size(), 36u);
        // Wherever the id came from, made now or read from node-id, both places must hold the same
        // one after the load.
        EXPECT_EQ(read_node_id(a), config.node.id);
        const AppConfig saved = app_config_from_toml(read_file(a.account_dir / "config.toml"));
        EXPECT_EQ(saved.node, config.node);
        EXPECT_EQ(saved.server, config.server);
        // Loading again must find nothing left to fill in; a fresh id or name here would mean that
        // the first load did not save its result.
        EXPECT_EQ(load_app_config(a), config);
    }

    // A [node] that is there but broken is refused, and the file is left as it was.
    for (const std::string bad : {"[node]\nid = 5\nname = \"n\"\n[server]\nport = 9123\n", "node = \"n\"\n"}) {
        // In the first text the id has the wrong type, in the second node is a string and not a
        // table. Neither may pass for a missing [node], which would be filled in and written over
        // the person's text.
        SCOPED_TRACE(bad);
        TempDir tmp;
        const AppPaths a = account(tmp, "guest");
        write_file(a.account_dir / "config.toml", bad);
        EXPECT_THROW(load_app_config(a), Error);
        EXPECT_EQ(read_file(a.account_dir / "config.toml"), bad);
        // A failed load must not leave an id behind either, since every other account would then
        // adopt it.
        EXPECT_FALSE(fs::exists(tmp / "node-id"));
    }
}

TEST(ConfigFile, OlderMediaSettingsAreCorrectedOnce) {
    TempDir tmp;
    const AppPaths a = account(tmp, "guest");
    // Without defaults_fixed the settings count as older ones: the limit of 0 becomes 1200 and
    // share becomes true. The mark is saved along with them, which is what keeps the correction
    // from being made again.
    write_file(a.account_dir / "config.toml", "[node]\nid = \"i\"\nname = \"n\"\n[media]\ntimeout_secs = 0\nshare = false\n");
    const AppConfig c = load_app_config(a);
    EXPECT_TRUE(c.media.share);
    EXPECT_TRUE(c.media.defaults_fixed);
    EXPECT_EQ(c.media.timeout_secs, 1200u);
    // Matches the lines as one run, so a key written between them, or another order of keys, fails
    // here.
    EXPECT_NE(read_file(a.account_dir / "config.toml").find("[media]\ntimeout_secs = 1200\ncustom = []\nshare = true\ndefaults_fixed = true\n"),
              std::string::npos);

    // Once fixed, the person's choices stand, even a time limit of 0.
    write_file(a.account_dir / "config.toml",
               "[node]\nid = \"i\"\nname = \"n\"\n[media]\ntimeout_secs = 0\nshare = false\ndefaults_fixed = true\n");
    const AppConfig d = load_app_config(a);
    EXPECT_FALSE(d.media.share);
    EXPECT_EQ(d.media.timeout_secs, 0u);
}

TEST(ConfigFile, ABadFileIsLeftForThePersonToMend) {
    TempDir tmp;
    const AppPaths a = account(tmp, "guest");
    const std::string bad = "[node]\nid = \"i\"\n# no name\n";
    write_file(a.account_dir / "config.toml", bad);
    try {
        load_app_config(a);
        FAIL();
    } catch (const Error& e) {
        // The message has to name the missing field, since the person mends the file by hand.
        EXPECT_NE(std::string(e.what()).find("missing field `name`"), std::string::npos);
    }
    // Compared in full, comment line included: nothing may be written back before the whole file
    // has been read without error.
    EXPECT_EQ(read_file(a.account_dir / "config.toml"), bad);
    EXPECT_FALSE(fs::exists(tmp / "node-id"));
}

TEST(ConfigFile, SavingKeepsThePersonsPermissionsAndLeavesNoTemporaryFile) {
    TempDir tmp;
    const AppPaths a = account(tmp, "guest");
    // The first load creates config.toml as 0600, so the 0640 set next stands for a change the
    // person made.
    AppConfig c = load_app_config(a);
    ::chmod((a.account_dir / "config.toml").c_str(), 0640);
    c.default_model = "anthropic/claude";
    save_app_config(c, a);
    // A save through a temporary file puts a new file in place of the old one, so the old mode has
    // to be carried over on purpose.
    EXPECT_EQ(saved_mode(a.account_dir / "config.toml"), 0640u);
    // This is the writer's name for its temporary file; the check means something only while the
    // two agree.
    EXPECT_FALSE(fs::exists(a.account_dir / "config.toml.cvn-tmp"));
    EXPECT_EQ(load_app_config(a).default_model, "anthropic/claude");
}

// The lines of the table `header` of a written config.toml, up to the next header; empty when the
// file has no such table.
std::string table_text(const std::string& file, const std::string& header) {
    // The newlines on both sides make the header match a whole line. The first line of a file has
    // no newline before it, hence the separate starts_with below.
    const std::string at = "\n" + header + "\n";
    // Only the first match counts, so a repeated header such as [[runners]] gives its first entry.
    const size_t start = file.starts_with(header + "\n") ? 0 : file.find(at);
    if (start == std::string::npos) return "";
    // A match further down begins at the newline before the header, so the search for the end of
    // the header line starts one later. In "a = 1\n[x]\nb = 2\n" the match is at 5, the header
    // line ends at 9 and the body starts at 10.
    const size_t body = file.find('\n', start + (start == 0 ? 0 : 1)) + 1;
    const size_t end = file.find("\n[", body);
    // The + 1 keeps the newline before the next header, so that the table's last line still ends
    // in one, as the lines of the cases below do.
    return file.substr(body, end == std::string::npos ? std::string::npos : end - body + 1);
}

// A newer copy of the program writes settings this one does not know into config.toml, at the top
// and inside the tables this copy knows. A save here keeps them, while a setting this copy knows
// comes from the configuration alone: one changed is written as it now is, one taken away stays
// away with whatever a newer copy put inside it, and a value moved elsewhere at load (a secret
// typed into the file) does not come back.
TEST(ConfigFile, SavingKeepsTheSettingsOfANewerCopy) {
    TempDir tmp;
    const AppPaths a = account(tmp, "guest");
    // handshake, trust, urgent, port_hint, signature, tls and the [future] table are what this
    // copy does not know. The two runners share the id "twice" and the phone rule has none, so
    // their unknown keys cannot be tied to one entry of the configuration.
    write_file(a.account_dir / "config.toml",
               "[node]\nid = \"i\"\nname = \"n\"\n"
               "[sync]\nrelay_url = \"wss://relay\"\ninterval_secs = 99\nhandshake = \"v2\"\n"
               "[[sync.peers]]\nid = \"pc-2\"\nname = \"Desk\"\ntrust = \"full\"\n"
               "[media]\ndefaults_fixed = true\n"
               "[phone]\nenabled = false\n[[phone.rules]]\nagent = \"ada\"\nurgent = true\n"
               "[[runners]]\nid = \"twice\"\ncommand = \"a\"\nport_hint = 1\n"
               "[[runners]]\nid = \"twice\"\ncommand = \"b\"\nport_hint = 2\n"
               "[email.work]\naddress = \"a@b.c\"\nimap_host = \"imap.b.c\"\nsmtp_host = \"smtp.b.c\"\nuser = \"a\"\n"
               "password = \"hunter2\"\nsignature = \"Best\"\n"
               "[providers.gone]\nkind = \"ollama\"\nbase_url = \"http://127.0.0.1:11434\"\nlocality = \"local\"\n"
               "future = 1\n"
               "[server]\nport = 9000\ntls = true\n"
               "[future]\ndepth = 3\n");
    AppConfig config = load_app_config(a);
    // Between load and save one value is changed, one emptied, and a provider and the whole server
    // section are removed. The save has to combine these with what config.toml still holds.
    config.sync.interval_secs = 45;
    config.sync.relay_url.reset();
    config.providers.erase("gone");
    config.server.reset();
    save_app_config(config, a);
    const std::string written = read_file(a.account_dir / "config.toml");

    struct Case {
        const char* what;
        const char* table;
        const char* line;  // nullptr: the table is not written at all
        bool there;
    };
    for (const Case& c : {
             Case{"an unknown table", "[future]", "depth = 3\n", true},
             Case{"an unknown key of a known table", "[sync]", "handshake = \"v2\"\n", true},
             Case{"a known key, as the configuration now has it", "[sync]", "interval_secs = 45\n", true},
             Case{"a known key, not as the file had it", "[sync]", "interval_secs = 99\n", false},
             Case{"a known key emptied here", "[sync]", "relay_url", false},
             Case{"an unknown key of a list entry found by its id", "[[sync.peers]]", "trust = \"full\"\n", true},
             Case{"an unknown key of a list entry without an id", "[[phone.rules]]", "urgent = true\n", false},
             Case{"an unknown key of a list entry whose id another shares", "[[runners]]", "port_hint", false},
             Case{"an unknown key of a named entry", "[email.work]", "signature = \"Best\"\n", true},
             Case{"a secret moved to secrets.toml at load", "[email.work]", "password = \"hunter2\"\n", false},
             Case{"the secret's reference", "[email.work]", "password = \"secret:email_work_password\"\n", true},
             Case{"a named entry removed here", "[providers.gone]", nullptr, false},
             Case{"a known table removed here", "[server]", nullptr, false},
         }) {
        SCOPED_TRACE(c.what);
        const std::string table = table_text(written, c.table);
        // table_text also gives an empty text for a header that ends the file with nothing under
        // it, so the header itself is searched for as well.
        if (!c.line) {
            EXPECT_EQ(table, "") << written;
            EXPECT_EQ(written.find(std::string("\n") + c.table + "\n"), std::string::npos) << written;
            continue;
        }
        // A missing table would meet every expectation of an absent line, so it counts as a
        // failure of its own.
        if (table.empty()) {
            ADD_FAILURE() << c.table << " is not written:\n" << written;
            continue;
        }
        // relay_url and port_hint are given without a value, so that a line with the key fails the
        // row whatever its value is.
        EXPECT_EQ(table.find(c.line) != std::string::npos, c.there) << table;
    }
    // The kept settings change nothing this copy reads.
    EXPECT_EQ(load_app_config(a), config);
}

TEST(ConfigFile, ComputerName) {
    TempDir tmp;
    write_file(tmp / "hostname", "  box-7\n");
    EXPECT_EQ(computer_name_from(std::nullopt, tmp / "hostname"), "box-7");
    // box-7 does not come back here: a given name, even an empty one or localhost, keeps the
    // hostname file out of it, and these two lead to the fallback.
    EXPECT_EQ(computer_name_from(std::string("localhost"), tmp / "hostname"), "This computer");
    EXPECT_EQ(computer_name_from(std::string(""), tmp / "hostname"), "This computer");
    // Only text from the file is trimmed; a given name keeps its trailing space.
    EXPECT_EQ(computer_name_from(std::string("pc "), tmp / "hostname"), "pc ");
    EXPECT_EQ(computer_name_from(std::nullopt, tmp / "missing"), "This computer");
}

}  // namespace
}  // namespace corvane
