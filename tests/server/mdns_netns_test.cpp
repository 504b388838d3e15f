// Discovery on a real local network: two programs in network namespaces of their own, each with its
// own mDNS responder, find each other and sync over the address they found. Needs root (skipped,
// saying so, where the tests run as another user: the setup cannot give that), and `unshare`, the
// responder, a message bus and the network tools, which the setup installs (failing, naming the
// package, where one is missing).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "core/assembly/state_assembly.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/sync/team_key.hpp"
#include "support/headless_program.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

bool on_path(const std::string& tool) {
    std::string probe = "command -v " + tool + " > /dev/null 2>&1 || test -x /usr/sbin/" + tool;
    return std::system(probe.c_str()) == 0;
}

// One computer's data folder: its name, the other as a configured peer without addresses (discovery
// gives them; `other` may still be empty) and the team key both hold. Gives its node id, which the
// data folder's node-id file decides.
std::string prepare(const fs::path& data, const std::string& name, const PeerConfig& other, const std::string& key) {
    auto engine = load_engine(resolve_data_folder(data));
    AppConfig config = *engine->config.read_blocking();
    config.node.name = name;
    config.sync.enabled = true;
    config.sync.peers.clear();
    if (!other.id.empty()) config.sync.peers.push_back(other);
    save_app_config(config, engine->app_paths);
    Secrets secrets = load_secrets(engine->app_paths);
    secrets["sync_team_key"] = key;
    save_secrets(secrets, engine->app_paths);
    return config.node.id;
}

TEST(MdnsNetns, TwoComputersFindEachOtherAndSyncOverLan) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces; these tests run as another user, which the setup "
                        "cannot change";
    const std::pair<const char*, const char*> tools[] = {{"unshare", "util-linux"},     {"ip", "iproute2"},
                                                         {"avahi-daemon", "avahi-daemon"}, {"dbus-daemon", "dbus"},
                                                         {"curl", "curl"}};
    for (const auto& [tool, package] : tools)
        ASSERT_TRUE(on_path(tool)) << tool << " is not installed: install Debian's " << package
                                   << " (scripts/setup.sh)";
    const std::string program = test::HeadlessProgram::program();

    TempDir dir;
    const std::string key = new_team_key();
    const std::string a = prepare(dir.path() / "a", "Computer A", {}, key);
    const std::string b = prepare(dir.path() / "b", "Computer B", PeerConfig{a, "Computer A", {}}, key);
    prepare(dir.path() / "a", "Computer A", PeerConfig{b, "Computer B", {}}, key);
    create_dirs(dir.path() / "work");

    std::string command = "unshare -n -m -p -f --mount-proc bash " CORVANE_SOURCE_DIR "/tests/server/mdns_netns.sh '" +
                          program + "' '" + (dir.path() / "a").string() + "' '" + (dir.path() / "b").string() +
                          "' '" + (dir.path() / "work").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace corvane
