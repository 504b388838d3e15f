#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {


unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(Secrets, MissingFileIsCreatedEmptyAndOwnerOnly) {
    TempDir tmp;
    const AppPaths a{tmp.path(), tmp.path()};
    EXPECT_TRUE(load_secrets(a).empty());
    EXPECT_EQ(read_file(tmp / "secrets.toml"), "");
    EXPECT_EQ(mode_of(tmp / "secrets.toml"), 0600u);
}

TEST(Secrets, SaveSortsQuotesAndNarrowsPermissions) {
    TempDir tmp;
    const AppPaths a{tmp.path(), tmp.path()};
    write_file(tmp / "secrets.toml", "", 0644);
    ::chmod((tmp / "secrets.toml").c_str(), 0644);
    Secrets s{{"b_key", "x\"y"}, {"a.dotted", "1"}, {"api_key_phone", "k"}};
    save_secrets(s, a);
    EXPECT_EQ(read_file(tmp / "secrets.toml"), "\"a.dotted\" = \"1\"\napi_key_phone = \"k\"\nb_key = \"x\\\"y\"\n");
    EXPECT_EQ(mode_of(tmp / "secrets.toml"), 0600u);
    EXPECT_EQ(load_secrets(a), s);
}

TEST(Secrets, AValueThatIsNotTextFailsAndNothingIsRewritten) {
    TempDir tmp;
    const AppPaths a{tmp.path(), tmp.path()};
    write_file(tmp / "secrets.toml", "x = 5\n");
    try {
        load_secrets(a);
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("invalid type: integer `5`, expected a string"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).rfind("TOML parse error at line 1, column 5", 0), 0u);
    }
    EXPECT_EQ(read_file(tmp / "secrets.toml"), "x = 5\n");
}

TEST(Secrets, LookupsReferencesAndAccessKeys) {
    const Secrets s{{"Key", "v"}, {"api_key_laptop", "k1"}, {"api_key_api_key_x", "k2"}, {"api_key_", "k3"},
                    {"apikey_no", "n"}, {"stt_api_key", "st"}};
    EXPECT_EQ(get_secret(s, "Key"), "v");
    EXPECT_EQ(get_secret(s, "key"), std::nullopt);
    EXPECT_EQ(resolve_secret_ref(s, "secret:stt_api_key"), "st");
    EXPECT_EQ(resolve_secret_ref(s, "secret:nothing"), "");
    EXPECT_EQ(resolve_secret_ref(s, "plain-key"), "plain-key");
    EXPECT_EQ(resolve_secret_ref(s, "secret"), "secret");
    // One prefix comes off: the label shown is the one that removes the key.
    const std::vector<std::pair<std::string, std::string>> keys{{"", "k3"}, {"api_key_x", "k2"}, {"laptop", "k1"}};
    EXPECT_EQ(list_api_keys(s), keys);
}

}  // namespace
}  // namespace corvane
