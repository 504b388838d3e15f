#include <gtest/gtest.h>

#include "core/backup/archive.hpp"
#include "core/backup/restore.hpp"
#include "core/config/secrets.hpp"
#include "server/api/node_context.hpp"
#include "server/node_fixture.hpp"
#include "support/error_of.hpp"

namespace corvane::test {
namespace {

boost::asio::awaitable<NodeConfig> running_node(std::shared_ptr<EngineState> engine) {
    auto config = co_await engine->config.read();
    co_return config->node;
}

class BackupRestore : public NodeFixture {
protected:
    // The backup of another computer of the account: its own chat, node, sign-in and secrets.
    std::string backup_of_elsewhere() {
        const AppPaths other_paths = resolve_data_folder(other.path());
        auto other_engine = load_engine(other_paths);
        other_engine->chat_store.create_session("helper", std::nullopt, "from the backup", ModelRef{});
        Secrets secrets = load_secrets(other_engine->app_paths);
        secrets["account_token"] = "token-of-the-backup";
        secrets["backup_key"] = std::string(64, 'b');
        secrets["only_in_backup"] = "kept from the backup";
        save_secrets(secrets, other_engine->app_paths);
        return write_backup_archive(other_engine->app_paths, other_engine->chat_store, {});
    }

    TempDir other;
};

TEST_F(BackupRestore, KeepsTheSignInAndShowsTheRestoredChats) {
    start();
    const auto before = current();
    Secrets mine = load_secrets(before->app_paths);
    mine["account_token"] = "token-of-this-computer";
    mine["backup_key"] = std::string(64, 'a');
    save_secrets(mine, before->app_paths);
    before->chat_store.create_session("helper", std::nullopt, "made here", ModelRef{});
    const NodeConfig node_before = load_app_config(before->app_paths).node;

    const std::string archive = backup_of_elsewhere();
    const auto after = on_node(restore_backup(node->context(), archive));

    EXPECT_EQ(current(), after);
    EXPECT_NE(after, before);
    EXPECT_TRUE(before->retired.load());
    const Secrets secrets = load_secrets(after->app_paths);
    EXPECT_EQ(secrets.at("account_token"), "token-of-this-computer");
    EXPECT_EQ(secrets.at("backup_key"), std::string(64, 'a'));
    EXPECT_EQ(secrets.at("only_in_backup"), "kept from the backup");
    EXPECT_EQ(load_app_config(after->app_paths).node, node_before);
    EXPECT_EQ(on_node(running_node(after)), node_before);

    // The running store is the restored database; the old state's store writes nothing any more.
    const auto chats = after->chat_store.list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats.front().title, "from the backup");
    EXPECT_EQ(error_of([&] { before->chat_store.create_session("helper", std::nullopt, "late", ModelRef{}); }),
              "the chat store is closed");
}

TEST_F(BackupRestore, ACutArchiveChangesNothing) {
    start();
    const auto before = current();
    before->chat_store.create_session("helper", std::nullopt, "made here", ModelRef{});
    const std::string archive = backup_of_elsewhere();
    const std::string config_before = read_file(before->app_paths.account_dir / "config.toml");

    EXPECT_EQ(error_of([&] { on_node(restore_backup(node->context(), archive.substr(0, archive.size() / 2))); }),
              "backup is cut short");
    EXPECT_EQ(current(), before);
    EXPECT_FALSE(before->retired.load());
    EXPECT_EQ(read_file(before->app_paths.account_dir / "config.toml"), config_before);
    ASSERT_EQ(before->chat_store.list_sessions(std::nullopt).size(), 1u);
    EXPECT_EQ(before->chat_store.list_sessions(std::nullopt).front().title, "made here");
}

}  // namespace
}  // namespace corvane::test
