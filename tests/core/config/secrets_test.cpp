/*
 * Runs the secrets code against a real file in a temporary folder that serves as both paths of
 * AppPaths. Secrets are saved as TOML, loaded back into memory, and then looked up by name or by a
 * "secret:" reference. A SecretPlan swaps typed values for such references first, and file_secrets
 * writes the values afterwards, so the two steps go in that order. A SecretsKeeper holds a copy of
 * certain secrets that changes only when a call is given the keeper.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {


unsigned stored_mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits, so a regular file with mode 0600 compares equal to plain
    // 0600.
    return st.st_mode & 0777;
}

TEST(Secrets, MissingFileIsCreatedEmptyAndOwnerOnly) {
    TempDir tmp;
    const AppPaths a{tmp.path(), tmp.path()};
    EXPECT_TRUE(load_secrets(a).empty());
    EXPECT_EQ(read_file(tmp / "secrets.toml"), "");
    EXPECT_EQ(stored_mode(tmp / "secrets.toml"), 0600u);
}

TEST(Secrets, SaveSortsQuotesAndNarrowsPermissions) {
    TempDir tmp;
    const AppPaths a{tmp.path(), tmp.path()};
    // The umask can take bits off a mode given at creation, so the chmod sets 0644 outright.
    // Without a wide mode to start from, 0600 at the end would not show that saving narrows an
    // existing file.
    write_file(tmp / "secrets.toml", "", 0644);
    ::chmod((tmp / "secrets.toml").c_str(), 0644);
    Secrets s{{"b_key", "x\"y"}, {"a.dotted", "1"}, {"api_key_phone", "k"}};
    save_secrets(s, a);
    // A bare dotted key would mean a nested table in TOML, so a.dotted is quoted while the other
    // two names stay bare. The quote inside the value x"y is escaped.
    EXPECT_EQ(read_file(tmp / "secrets.toml"), "\"a.dotted\" = \"1\"\napi_key_phone = \"k\"\nb_key = \"x\\\"y\"\n");
    EXPECT_EQ(stored_mode(tmp / "secrets.toml"), 0600u);
    EXPECT_EQ(load_secrets(a), s);
}

TEST(Secrets, AFileThatDoesNotReadNamesItsPlaceAndNeverItsText) {
    TempDir tmp;
    const AppPaths a{tmp.path(), tmp.path()};
    const std::string file = (tmp / "secrets.toml").string();
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"x = 5\n", file + ": invalid type, expected a string at line 1, column 5"},
        {"pin = 424242\nok = \"v\"\n", file + ": invalid type, expected a string at line 1, column 7"},
        {"a = \"v\"\nkey = \"sk-live-4242\n", file + ": TOML parse error at line 2, column 20"},
        {"key = sk-live-4242\n", file + ": TOML parse error at line 1, column 7"},
        {"k\u00e9y = \"sk-live-4242\"\n", file + ": TOML parse error at line 1, column 2"},
    };
    for (const auto& c : cases) {
        write_file(tmp / "secrets.toml", c.text);
        try {
            load_secrets(a);
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            // Comparing the whole message, not a part of it, is what shows that no piece of a
            // secret slips into the error.
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
        EXPECT_EQ(read_file(tmp / "secrets.toml"), c.text);  // nothing is rewritten
    }
}

TEST(Secrets, LookupsReferencesAndAccessKeys) {
    const Secrets s{{"Key", "v"}, {"api_key_laptop", "k1"}, {"api_key_api_key_x", "k2"}, {"api_key_", "k3"},
                    {"apikey_no", "n"}, {"stt_api_key", "st"}};
    EXPECT_EQ(get_secret(s, "Key"), "v");
    // Names are matched with their case, so "key" does not find "Key".
    EXPECT_EQ(get_secret(s, "key"), std::nullopt);
    EXPECT_EQ(resolve_secret_ref(s, "secret:stt_api_key"), "st");
    EXPECT_EQ(resolve_secret_ref(s, "secret:nothing"), "");
    EXPECT_EQ(resolve_secret_ref(s, "plain-key"), "plain-key");
    // Without the colon the word is no reference and comes back as plain text.
    EXPECT_EQ(resolve_secret_ref(s, "secret"), "secret");
    // One prefix comes off: the label shown is the one that removes the key.
    const std::vector<std::pair<std::string, std::string>> keys{{"", "k3"}, {"api_key_x", "k2"}, {"laptop", "k1"}};
    EXPECT_EQ(list_api_keys(s), keys);
    // If both prefixes came off api_key_api_key_x, the label would be "x", and its name would lead
    // to api_key_x, which is not stored.
    for (const auto& [label, key] : keys) EXPECT_EQ(get_secret(s, access_key_name(label)), key) << label;
}

TEST(Secrets, TypedSecretsAreFiledAndOnlyReferencesStay) {
    TempDir tmp;
    const AppPaths a{tmp.path(), tmp.path()};
    SecretsKeeper keeper;
    std::string plain = "sk-typed";
    std::string reference = "secret:kept";
    std::string empty;
    std::optional<std::string> unset;
    std::optional<std::string> token = "tok";
    SecretPlan plan;
    // take rewrites its first argument in place; references, empty strings and unset optionals are
    // left alone and file nothing.
    plan.take(plain, "svc_api_key");
    plan.take(reference, "other");
    plan.take(empty, "blank");
    plan.take(unset, "none");
    plan.take(token, "mcp_x_token");
    EXPECT_EQ(plain, "secret:svc_api_key");
    EXPECT_EQ(reference, "secret:kept");
    EXPECT_EQ(empty, "");
    EXPECT_EQ(unset, std::nullopt);
    EXPECT_EQ(token, "secret:mcp_x_token");
    file_secrets(a, keeper, plan);
    const Secrets stored = load_secrets(a);
    EXPECT_EQ(stored, (Secrets{{"mcp_x_token", "tok"}, {"svc_api_key", "sk-typed"}}));
    EXPECT_EQ(find_secret_ref(stored, "secret:svc_api_key"), "sk-typed");
    EXPECT_EQ(find_secret_ref(stored, "secret:missing"), std::nullopt);
    // Unlike resolve_secret_ref, this lookup gives nullopt for plain text and for missing names,
    // so a caller can tell those from a stored value.
    EXPECT_EQ(find_secret_ref(stored, "sk-typed"), std::nullopt);
    EXPECT_EQ(shown_secret_ref(std::optional<std::string>("secret:a")), "secret:a");
    EXPECT_EQ(shown_secret_ref(std::optional<std::string>("plain")), std::nullopt);
    EXPECT_EQ(shown_secret_ref(std::nullopt), std::nullopt);
}

// The keeper's team key secrets follow every read and write made through it, and only those names.
TEST(Secrets, TheKeeperKeepsTheTeamKeySecrets) {
    TempDir tmp;
    const AppPaths a{tmp.path(), tmp.path()};
    SecretsKeeper keeper;
    EXPECT_EQ(keeper.team_key_secrets(), Secrets{});
    keeper.keep_keys_of(Secrets{{"sync_team_key", "t1"}, {"wrap_key", "w1"}, {"api_key_x", "k"}, {"other", "o"}});
    EXPECT_EQ(keeper.team_key_secrets(), (Secrets{{"sync_team_key", "t1"}, {"wrap_key", "w1"}}));

    // keep_keys_of wrote no file, so this change starts from an empty one. The keeper then takes
    // over the file's content as a whole, which is why wrap_key "w1" is gone.
    change_secrets(a, keeper, [](Secrets& secrets) { secrets["sync_team_key"] = "t2"; });
    EXPECT_EQ(keeper.team_key_secrets(), (Secrets{{"sync_team_key", "t2"}}));
    save_secrets(Secrets{{"wrap_key", "w3"}}, a);  // by hand: seen at the next read through the keeper
    EXPECT_EQ(keeper.team_key_secrets(), (Secrets{{"sync_team_key", "t2"}}));
    load_secrets_kept(a, keeper);
    EXPECT_EQ(keeper.team_key_secrets(), (Secrets{{"wrap_key", "w3"}}));
    change_secrets(a, keeper, [](Secrets& secrets) { secrets.erase("wrap_key"); });
    EXPECT_EQ(keeper.team_key_secrets(), Secrets{});
}

}  // namespace
}  // namespace corvane
