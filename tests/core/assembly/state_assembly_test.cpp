// What the state's maker hands the subsystems below it: the account client reaches this node's port
// and addresses, which peer sync keeps, through the account memory.
#include <gtest/gtest.h>

#include "core/account/service/account_memory.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/sync_shared.hpp"
#include "support/edit_config.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(EngineAssembly, TheAccountClientReachesEachStatesOwnPort) {
    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    test::edit_config(paths, [](AppConfig& c) { c.server = ServerConfig{"127.0.0.1", 9000, true}; });
    auto first = load_engine(paths);
    // Before the node listens: the configured port, as sync presents it.
    EXPECT_EQ(own_node_port(*first), 9000);
    EXPECT_EQ(own_node_port(*first), node_api_port(*first));
    first->sync_shared->bound_port.store(4321);
    EXPECT_EQ(own_node_port(*first), 4321);
    EXPECT_EQ(own_node_addresses(*first, 4321), own_addresses(4321));

    // At a switch the account memory goes on with the next state; the port read is that state's.
    auto second = load_engine(open_account_folder(paths, "other"), first);
    ASSERT_EQ(second->account_memory, first->account_memory);
    EXPECT_EQ(own_node_port(*second), 4321);
    second->sync_shared->bound_port.store(5555);
    EXPECT_EQ(own_node_port(*second), 5555);
    EXPECT_EQ(own_node_port(*first), 4321);
}

}  // namespace
}  // namespace corvane
