/*
 * Pins down where the data folder is found, how an older folder is moved into per-account folders,
 * and how the small files beside the accounts are read and written. A typical test builds a tree
 * in a TempDir with put or make_single_account_layout, hands resolve_data_folder a PathsEnv, then
 * compares both the returned AppPaths and what is left on disk. Later calls for accounts, the
 * index and the node id take an AppPaths as well. Where a port matters, the LocalPort has to stay
 * alive across the call, because its socket decides what the probe meets.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "support/file_size_limit.hpp"
#include "support/fsync_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// A TCP socket on 127.0.0.1 with a port of its own: listening (the probe finds a running node) or
// only bound (the probe is refused at once).
class LocalPort {
public:
    explicit LocalPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address asks bind for port 0, so the kernel picks a free port and test runs
        // do not fight over a fixed number. getsockname below then reads back the number that was
        // chosen.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // A socket that is bound but never listens refuses connections, yet still holds the port,
        // so another program is not given it by chance during the test.
        if (listening) {
            EXPECT_EQ(::listen(fd_, 4), 0);
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~LocalPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

PathsEnv env_with_home(const fs::path& home, uint16_t probe_port) {
    PathsEnv env;
    env.home = home;
    env.probe_port = probe_port;
    return env;
}

void put(const fs::path& p, const std::string& text) {
    create_dirs(p.parent_path());
    write_file(p, text);
}

TEST(Paths, FreshDataFolderStartsAsGuest) {
    TempDir tmp;
    LocalPort closed(false);
    AppPaths p = resolve_data_folder(tmp / "data", env_with_home(tmp / "home", closed.port()));
    EXPECT_EQ(p.data_dir, tmp / "data");
    EXPECT_EQ(p.account_dir, tmp / "data" / "accounts" / "guest");
    EXPECT_TRUE(fs::is_directory(p.account_dir / "agents"));
    EXPECT_EQ(read_file(tmp / "data/accounts/current"), "guest");
    EXPECT_EQ(current_account_folder(p), "guest");

    // A later start changes nothing but what is missing.
    set_current_account(p, "acc1");
    // set_current_account writes the record but makes no folder, so the agents folder found under
    // acc1 is the work of this second resolve.
    AppPaths again = resolve_data_folder(tmp / "data", env_with_home(tmp / "home", closed.port()));
    EXPECT_EQ(again.account_dir, tmp / "data/accounts/acc1");
    EXPECT_TRUE(fs::is_directory(again.account_dir / "agents"));
}

// Order of choice, strongest first: the folder given by the caller, mg_data_dir, an absolute
// xdg_data_home, then .local/share under home. The last two get the application's folder name
// appended; the first two are used as given. The settings pile up in one env, so each step shows
// the new one beating those before it.
TEST(Paths, LocatesTheDataFolderByTheXdgRules) {
    TempDir tmp;
    LocalPort closed(false);
    PathsEnv env = env_with_home(tmp / "home", closed.port());
    env.xdg_data_home = "relative/share";
    EXPECT_EQ(resolve_data_folder(std::nullopt, env).data_dir, tmp / "home/.local/share/corvane");

    env.xdg_data_home = (tmp / "xdg").string();
    EXPECT_EQ(resolve_data_folder(std::nullopt, env).data_dir, tmp / "xdg/corvane");

    env.mg_data_dir = (tmp / "mg").string();
    EXPECT_EQ(resolve_data_folder(std::nullopt, env).data_dir, tmp / "mg");
    EXPECT_EQ(resolve_data_folder(tmp / "given", env).data_dir, tmp / "given");

    PathsEnv homeless;
    try {
        resolve_data_folder(std::nullopt, homeless);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cannot determine a data directory; set MG_DATA_DIR");
    }
}

TEST(Paths, CurrentAccountRecordIsReadButNeverRewritten) {
    struct Case {
        std::string text;
        std::string folder;
    };
    // White space around the name is trimmed, but inside it the name is refused. 64 characters
    // pass and 65 do not, and a letter outside ASCII fails too. A refused or empty name opens
    // guest.
    const Case cases[] = {
        {"  acc_1-X \n", "acc_1-X"},
        {"a b", "guest"},
        {"\xC3\xA4rger", "guest"},
        {std::string(65, 'a'), "guest"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {"", "guest"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        put(tmp / "data/accounts/current", c.text);
        AppPaths p = resolve_data_folder(tmp / "data", PathsEnv{});
        EXPECT_EQ(p.account_dir, tmp / "data/accounts" / c.folder) << c.text;
        EXPECT_EQ(read_file(tmp / "data/accounts/current"), c.text);
    }
}

TEST(Paths, UnreadableCurrentAccountRecordIsAnError) {
    TempDir tmp;
    create_dirs(tmp / "data/accounts/current");  // exists, but reading it fails
    // Failing to read is kept apart from having no record. Taking it for missing would open guest
    // and hide the person's own account, so accounts/guest must not appear.
    EXPECT_THROW(resolve_data_folder(tmp / "data", PathsEnv{}), Error);
    EXPECT_TRUE(fs::is_directory(tmp / "data/accounts/current"));
    EXPECT_FALSE(fs::exists(tmp / "data/accounts/guest"));
}

// Builds the older layout, in which one account's things lie directly in the data folder. config
// decides which account the migration finds. The files written first are account entries and move,
// except node-id, which stays behind with the shared folders.
void make_single_account_layout(const fs::path& dir, const std::string& config) {
    put(dir / "config.toml", config);
    put(dir / "secrets.toml", "");
    put(dir / "agents/helper/agent.toml", "name = \"Helper\"\n");
    put(dir / "team-memory.md", "notes\n");
    put(dir / "node-id", "node-1");
    for (const char* shared : {"logs", "models", "runtime", "scripts", "ui-pack", "hf-cache", "workflows", "tmp"})
        create_dirs(dir / shared);
}

TEST(Paths, MigratesTheSingleAccountLayoutOfAKnownAccount) {
    TempDir tmp;
    LocalPort listening(true);  // a folder given by the caller is migrated without asking the port
    make_single_account_layout(tmp / "data", "[account]\naccount_id = \"usr:42.Ab c\"\nemail = \"a@b.c\"\nname = \"\"\n");
    test::FsyncProbe probe;
    AppPaths p = resolve_data_folder(tmp / "data", env_with_home(tmp / "home", listening.port()));

    EXPECT_EQ(p.account_dir, tmp / "data/accounts/usr42Abc");
    // Both folders of the moves are flushed before accounts/current names the new one.
    const auto flushed = probe.flushed();
    const fs::path data = fs::canonical(tmp / "data");
    const auto current = std::find(flushed.begin(), flushed.end(), data / "accounts/current.cvn-tmp");
    ASSERT_NE(current, flushed.end());
    // Each search starts where the last one matched and ends at the record's flush, which demands
    // the order account folder, data folder, record. Flushing the new home of the entries first
    // avoids a power cut that keeps their removal from the old folder but loses their arrival in
    // the new one.
    const auto account_flushed = std::find(flushed.begin(), current, data / "accounts/usr42Abc");
    ASSERT_NE(account_flushed, current);
    EXPECT_NE(std::find(account_flushed, current, data), current);
    for (const char* moved : {"config.toml", "secrets.toml", "agents/helper/agent.toml", "team-memory.md"}) {
        EXPECT_TRUE(fs::exists(p.account_dir / moved)) << moved;
        EXPECT_FALSE(fs::exists(tmp / "data" / moved)) << moved;
    }
    for (const char* kept : {"node-id", "logs", "models", "runtime", "scripts", "ui-pack", "hf-cache", "workflows", "tmp"})
        EXPECT_TRUE(fs::exists(tmp / "data" / kept)) << kept;
    EXPECT_EQ(read_file(tmp / "data/accounts/current"), "usr42Abc");
    EXPECT_EQ(read_file(tmp / "data/moved-to-accounts.txt"),
              "On the first start of 0.4.9 this account's things moved into accounts/usr42Abc. Models, engines and "
              "runners stay here and are shared by every account on this computer.\n");

    auto index = read_accounts_index(p);
    ASSERT_EQ(index.size(), 1u);
    // The index keeps the id as config.toml has it, while the folder name has lost the colon, the
    // dot and the space.
    EXPECT_EQ(index[0].id, "usr:42.Ab c");
    EXPECT_EQ(index[0].email, "a@b.c");
    EXPECT_EQ(index[0].name, "");
    EXPECT_EQ(index[0].folder, "usr42Abc");
    EXPECT_EQ(index[0].last_used.substr(index[0].last_used.size() - 6), "+00:00");
}

// Three ways to have no usable id: no account section, text that is not TOML, and an id that is a
// number. None of them stops the start. The entries still move, an unreadable config included, but
// into guest, and no index is written.
TEST(Paths, MigratesAnUnknownAccountIntoGuest) {
    for (const char* config : {"[node]\nid = \"x\"\n", "not toml [[[", "[account]\naccount_id = 7\n"}) {
        TempDir data;
        make_single_account_layout(data.path(), config);
        AppPaths p = resolve_data_folder(data.path(), PathsEnv{});
        EXPECT_EQ(p.account_dir, data / "accounts/guest") << config;
        EXPECT_TRUE(fs::exists(p.account_dir / "config.toml"));
        EXPECT_FALSE(fs::exists(data / "accounts/index.json"));
        EXPECT_EQ(read_file(data / "accounts/current"), "guest");
    }
}

// A move stopped by a full disk, before anything moved or after everything did (the note then fails),
// or cut short after some entries moved (stood for by putting those back), goes on at the next start
// into the person's own account folder, never into an empty guest account.
TEST(Paths, SingleAccountLayoutMoveCutShortGoesOnAtTheNextStart) {
    struct Case {
        const char* what;
        // Limit handed to FileSizeLimit for the first start. At 32 a short file can still be
        // written, but the note is longer than that and fails.
        rlim_t disk_room;
        std::vector<std::string> not_yet_moved;
    };
    const Case cases[] = {
        {"nothing written", 0, {}},
        {"the note not written", 32, {}},
        {"cut short after some moves", 32, {"config.toml", "agents"}},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path data = tmp / "data";
        make_single_account_layout(data, "[account]\naccount_id = \"acc-7\"\nemail = \"a@b.c\"\n");
        {
            test::FileSizeLimit full_disk(c.disk_room);
            EXPECT_THROW(resolve_data_folder(data, PathsEnv{}), Error) << c.what;
        }
        // The record is written after the moves, so a failed start leaves none and nothing points
        // at a half-filled folder.
        EXPECT_FALSE(fs::exists(data / "accounts/current")) << c.what;
        for (const std::string& name : c.not_yet_moved) fs::rename(data / "accounts/acc-7" / name, data / name);

        // In the second case config.toml has already left the data folder, so the id can no longer
        // be read from its old place, and the start must still end in acc-7.
        AppPaths p = resolve_data_folder(data, PathsEnv{});
        EXPECT_EQ(p.account_dir, data / "accounts/acc-7") << c.what;
        for (const char* moved : {"config.toml", "secrets.toml", "agents/helper/agent.toml", "team-memory.md"}) {
            EXPECT_TRUE(fs::exists(p.account_dir / moved)) << c.what << ": " << moved;
            EXPECT_FALSE(fs::exists(data / moved)) << c.what << ": " << moved;
        }
        EXPECT_TRUE(fs::exists(data / "node-id")) << c.what;
        EXPECT_FALSE(fs::exists(data / "accounts/guest")) << c.what;
        EXPECT_EQ(read_file(data / "accounts/current"), "acc-7") << c.what;
        EXPECT_TRUE(fs::exists(data / "moved-to-accounts.txt")) << c.what;
        // The note lies where the account entries used to be, so a move that goes on could carry
        // it off with them. It has to stay at the top.
        EXPECT_FALSE(fs::exists(p.account_dir / "moved-to-accounts.txt")) << c.what;
        auto index = read_accounts_index(p);
        ASSERT_EQ(index.size(), 1u) << c.what;
        EXPECT_EQ(index[0].email, "a@b.c") << c.what;

        // Once moved, the next start opens the account as any other and moves nothing again.
        put(data / "stray.txt", "x");
        EXPECT_EQ(resolve_data_folder(data, PathsEnv{}).account_dir, data / "accounts/acc-7") << c.what;
        EXPECT_TRUE(fs::exists(data / "stray.txt")) << c.what;
    }
}

TEST(Paths, MovesTheLegacyFolderOnlyWhenNoNodeAnswers) {
    TempDir tmp;
    const fs::path share = tmp / "home/.local/share";
    make_single_account_layout(share / "mossgate", "[account]\naccount_id = \"acc\"\n");

    {
        LocalPort listening(true);
        AppPaths p = resolve_data_folder(std::nullopt, env_with_home(tmp / "home", listening.port()));
        EXPECT_EQ(p.data_dir, share / "mossgate");
        // Used in place, the legacy folder is both data folder and account folder.
        // current_account_folder answers guest for such a pair, although config.toml names acc,
        // and no accounts folder is made.
        EXPECT_EQ(p.account_dir, share / "mossgate");
        EXPECT_EQ(current_account_folder(p), "guest");
        EXPECT_TRUE(fs::exists(share / "mossgate/config.toml"));
        EXPECT_FALSE(fs::exists(share / "corvane"));
        EXPECT_FALSE(fs::exists(share / "mossgate/accounts"));
    }

    LocalPort closed(false);
    // With the listening socket closed, two moves run in one call: the folder takes its new name,
    // then its single-account layout goes into accounts/acc.
    AppPaths p = resolve_data_folder(std::nullopt, env_with_home(tmp / "home", closed.port()));
    EXPECT_EQ(p.data_dir, share / "corvane");
    EXPECT_EQ(p.account_dir, share / "corvane/accounts/acc");
    EXPECT_FALSE(fs::exists(share / "mossgate"));
    EXPECT_TRUE(fs::exists(p.account_dir / "config.toml"));
    // The note of the first move is an account entry like any other, so it moved on with the layout.
    EXPECT_EQ(read_file(p.account_dir / "moved-from.txt"),
              "Moved from " + (share / "mossgate").string() + " on first start of 0.4.7.\n");
}

TEST(Paths, DataFolderFromMgDataDirNeverLooksAtTheLegacyFolder) {
    TempDir tmp;
    // With a listening port the default search would settle on the legacy folder, as in the test
    // before, so ending in mg shows that the search was skipped.
    LocalPort listening(true);
    put(tmp / "home/.local/share/mossgate/config.toml", "");
    PathsEnv env = env_with_home(tmp / "home", listening.port());
    env.mg_data_dir = (tmp / "mg").string();
    make_single_account_layout(tmp / "mg", "");
    AppPaths p = resolve_data_folder(std::nullopt, env);
    EXPECT_EQ(p.account_dir, tmp / "mg/accounts/guest");
    EXPECT_TRUE(fs::exists(tmp / "home/.local/share/mossgate/config.toml"));
}

// A bad name in the current record falls back to guest, but a bad name passed in by a caller is
// refused. A separator or a parent name would lead to somewhere other than a direct child of
// accounts.
TEST(Paths, OpensAccountFoldersByValidNamesOnly) {
    TempDir tmp;
    AppPaths p = resolve_data_folder(tmp.path(), PathsEnv{});
    for (std::string bad : {std::string(), std::string("a/b"), std::string(".."), std::string(65, 'x'), std::string("a b")}) {
        try {
            open_account_folder(p, bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "bad account folder name");
        }
    }
    AppPaths other = open_account_folder(p, std::string(64, 'x'));
    EXPECT_EQ(other.account_dir, tmp / "accounts" / std::string(64, 'x'));
    EXPECT_EQ(other.data_dir, tmp.path());
    EXPECT_TRUE(fs::is_directory(other.account_dir / "agents"));
    EXPECT_EQ(read_file(tmp / "accounts/current"), "guest");
    // The name comes from the path of the opened folder, not from the record, which still says
    // guest.
    EXPECT_EQ(current_account_folder(other), std::string(64, 'x'));

    // acc-2 goes into the record without a folder being made, so the listing below does not
    // contain it.
    set_current_account(other, "acc-2");
    EXPECT_EQ(read_file(tmp / "accounts/current"), "acc-2");
    EXPECT_EQ(agent_dir(other, "scout"), other.account_dir / "agents/scout");

    auto folders = list_account_folders(p);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"guest", std::string(64, 'x')}));  // `current` is a file
}

// The first path is the account folder, the second the data folder. Equal folders give guest, and
// a trailing slash or a dot component makes no difference. Otherwise the last component is the
// name: empty for the root, and with a byte that is not UTF-8 replaced by U+FFFD.
TEST(Paths, CurrentAccountFolderComparesPathComponents) {
    EXPECT_EQ(current_account_folder({"/d/", "/d"}), "guest");
    EXPECT_EQ(current_account_folder({"/d/./", "/d"}), "guest");
    EXPECT_EQ(current_account_folder({"/d/accounts/acc/", "/d"}), "acc");
    EXPECT_EQ(current_account_folder({"/", "/d"}), "");
    EXPECT_EQ(current_account_folder({"/d/accounts/\xFFx", "/d"}), "\xEF\xBF\xBDx");
}

// Keeps ASCII letters, digits, underscore and hyphen, drops the rest, and cuts to 48 characters,
// below the 64 that open_account_folder accepts. When nothing is left the name is account.
TEST(Paths, AccountFolderName) {
    const std::pair<std::string, std::string> cases[] = {
        {"usr:1.2 3", "usr123"},
        {"A_b-C\xC3\xA9", "A_b-C"},
        {":. !", "account"},
        {"", "account"},
        {std::string(60, 'k'), std::string(48, 'k')},
    };
    for (const auto& [id, folder] : cases) EXPECT_EQ(account_folder_name(id), folder) << id;
}

TEST(Paths, AccountsIndexRoundTripsInItsFileForm) {
    TempDir tmp;
    AppPaths p{tmp / "accounts/guest", tmp.path()};
    EXPECT_TRUE(read_accounts_index(p).empty());

    write_accounts_index(p, {});
    EXPECT_EQ(read_file(tmp / "accounts/index.json"), "[]");

    std::vector<AccountEntry> entries{{"u1", "a@x.org", "Ann \"A\"", "u1", "2026-12-16T05:13:38+00:00"},
                                      {"u2", "", "Bj\xC3\xB6rn", "u2", ""}};
    write_accounts_index(p, entries);
    EXPECT_EQ(read_file(tmp / "accounts/index.json"),
              "[\n  {\n    \"id\": \"u1\",\n    \"email\": \"a@x.org\",\n    \"name\": \"Ann \\\"A\\\"\",\n"
              "    \"folder\": \"u1\",\n    \"last_used\": \"2026-12-16T05:13:38+00:00\"\n  },\n"
              "  {\n    \"id\": \"u2\",\n    \"email\": \"\",\n    \"name\": \"Bj\xC3\xB6rn\",\n"
              "    \"folder\": \"u2\",\n    \"last_used\": \"\"\n  }\n]");
    auto back = read_accounts_index(p);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "Ann \"A\"");
    EXPECT_EQ(back[1].name, "Bj\xC3\xB6rn");

    // u2, with no email and no last use, gets no card. The card of u1 leaves out id and folder.
    auto cards = known_account_cards(back);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], nlohmann::json({{"name", "Ann \"A\""}, {"email", "a@x.org"}, {"last_used", "2026-12-16T05:13:38+00:00"}}));
}

// Reading is all or nothing: one bad entry, a repeated key, a null or number where text belongs,
// or text after the array empties the whole list. Unknown keys, another key order, a missing email
// and trailing spaces are accepted.
TEST(Paths, AccountsIndexThatDoesNotReadIsEmptyAndKeptAsideOnWrite) {
    const std::pair<const char*, size_t> cases[] = {
        {R"([{"id":"u","folder":"f","extra":[1]}])", 1},
        {R"([{"folder":"f","id":"u"}])", 1},
        {R"([{"id":"u","folder":"f"},{"id":"v"}])", 0},
        {R"([{"id":"u","id":"v","folder":"f"}])", 0},
        {R"([{"id":"u","folder":"f","name":null}])", 0},
        {R"([{"id":"u","folder":"f","email":5}])", 0},
        {R"(["u"])", 0},
        {R"({"id":"u","folder":"f"})", 0},
        {R"([{"id":"u","folder":"f"}] x)", 0},
        {R"([{"id":"u","folder":"f"}]  )", 1},
        {"[", 0},
    };
    for (const auto& [text, count] : cases) {
        TempDir tmp;
        AppPaths p{tmp / "accounts/guest", tmp.path()};
        put(tmp / "accounts/index.json", text);
        auto entries = read_accounts_index(p);
        ASSERT_EQ(entries.size(), count) << text;
        if (count == 1) {
            EXPECT_EQ(entries[0].email, "");
        }

        // Writing over an unreadable index would lose it, so its exact text is kept in
        // index.json.bad; a readable one is simply replaced.
        write_accounts_index(p, {{"n", "", "", "n", ""}});
        EXPECT_EQ(read_accounts_index(p).size(), 1u) << text;
        if (count == 0) {
            EXPECT_EQ(read_file(tmp / "accounts/index.json.bad"), text);
        } else {
            EXPECT_FALSE(fs::exists(tmp / "accounts/index.json.bad")) << text;
        }
    }
}

TEST(Paths, NodeIdFile) {
    TempDir tmp;
    AppPaths p{tmp / "accounts/guest", tmp.path()};
    EXPECT_FALSE(read_node_id(p));
    put(tmp / "node-id", "  \n");
    EXPECT_FALSE(read_node_id(p));
    write_node_id(p, "0d5c2a9e-1b7f-4c35-9a62-3f0e8b1d2c44");
    EXPECT_EQ(read_file(tmp / "node-id"), "0d5c2a9e-1b7f-4c35-9a62-3f0e8b1d2c44");
    put(tmp / "node-id", "abc\n");
    EXPECT_EQ(read_node_id(p), "abc");

    write_node_id(AppPaths{tmp / "x", tmp / "missing/folder"}, "abc");  // dropped, no throw

    fs::remove(tmp / "node-id");
    create_dirs(tmp / "node-id");  // there, but cannot be read: never taken for missing
    EXPECT_THROW(read_node_id(p), Error);
}

TEST(Paths, ExpandHome) {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(expand_home("~"), fs::path("/home/ann"));
    EXPECT_EQ(expand_home("~/x"), fs::path("/home/ann/x"));
    // A tilde counts at the start of the text, alone or followed by a slash. In a shell ~x names
    // another user's home; here it is left as it is.
    for (const char* same : {"x/~/y", "~x", "", "/abs/~"}) EXPECT_EQ(expand_home(same), fs::path(same)) << same;
}

// ten.txt and five give 10 + 5 = 15. The link to the 1,000,000-byte file is not followed, nor is
// the loop link, which leads back to a folder containing dir. A path that is missing, or is itself
// a file, counts as 0.
TEST(Paths, FolderSizeCountsRegularFilesOnly) {
    TempDir tmp;
    put(tmp / "dir/ten.txt", std::string(10, 'x'));
    put(tmp / "dir/sub/deeper/five", std::string(5, 'y'));
    put(tmp / "big", std::string(1'000'000, 'z'));
    fs::create_symlink(tmp / "big", tmp / "dir/link-to-big");
    fs::create_directory_symlink(tmp.path(), tmp / "dir/sub/loop");
    EXPECT_EQ(folder_size(tmp / "dir"), 15u);
    EXPECT_EQ(folder_size(tmp / "missing"), 0u);
    EXPECT_EQ(folder_size(tmp / "big"), 0u);
    // Several workers walk the same tree to the same sum.
    for (int i = 0; i < 200; ++i) put(tmp / "dir" / ("f" + std::to_string(i % 20)) / std::to_string(i), "abc");
    // Two hundred files of 3 bytes, spread over f0 to f19, add 600 to the earlier 15.
    for (unsigned workers : {1u, 2u, 4u, 9u}) EXPECT_EQ(folder_size(tmp / "dir", workers), 615u) << workers;
    EXPECT_EQ(folder_size(tmp / "missing", 4), 0u);
}

TEST(Paths, TrashesTheOldApplicationFolders) {
    TempDir tmp;
    PathsEnv env = env_with_home(tmp / "home", 0);
    put(tmp / "home/.local/share/org.vantrel.corvane/state.json", "{}");
    put(tmp / "home/.cache/org.vantrel.corvane/blob", "x");
    trash_old_app_folder(env);

    const fs::path trash = tmp / "home/.local/share/Trash";
    EXPECT_FALSE(fs::exists(tmp / "home/.local/share/org.vantrel.corvane"));
    EXPECT_FALSE(fs::exists(tmp / "home/.cache/org.vantrel.corvane"));
    EXPECT_TRUE(fs::exists(trash / "files/org.vantrel.corvane/state.json"));
    // Both old folders have the same name, so the second gets the suffix .2. Its trashinfo has to
    // bear the same suffixed name, since the entries of files and info are paired by name.
    EXPECT_TRUE(fs::exists(trash / "files/org.vantrel.corvane.2/blob"));
    EXPECT_TRUE(fs::exists(trash / "info/org.vantrel.corvane.2.trashinfo"));

    trash_old_app_folder(PathsEnv{});  // no home folder: nothing to do
}

}  // namespace
}  // namespace corvane
