// Computers of one team for the relay and account mailbox tests: each an engine state on its own
// account folder, signed in at the fake account service, with one team key. None has an address, so
// a direct exchange with any of them fails and sync goes through a mailbox.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/sync/sync_records.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"
#include "support/edit_config.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {

struct SyncComputer {
    SyncComputer(const std::string& name_, const std::string& service_url) : paths(resolve_data_folder(dir.path())) {
        edit_config(paths, [&](AppConfig& c) {
            c.node.name = name_;
            c.account.service_url = service_url;
        });
        Secrets secrets = load_secrets(paths);
        secrets["account_token"] = "token-" + name_;
        save_secrets(secrets, paths);
        engine = load_engine(paths);
        id = load_app_config(paths).node.id;
        name = name_;
    }

    PeerConfig as_peer() const { return PeerConfig{id, name, {}}; }
    const ChatStore& store() const { return engine->chat_store; }
    std::optional<std::string> kv(const std::string& key) const { return store().kv_get(key); }
    PeerSyncStatus status_of(const std::string& node_id) const { return engine->sync_shared->status_of(node_id); }

    // A chat with one message, as a person makes it here.
    std::string add_chat(const std::string& title, const std::string& text) const {
        Session chat = store().create_session("assistant", std::nullopt, title, ModelRef{});
        store().add_message(chat.id, Role::user, text, std::nullopt, "text", std::nullopt);
        return chat.id;
    }
    bool has_chat(const std::string& chat_id) const { return store().get_session(chat_id).has_value(); }

    TempDir dir;
    AppPaths paths;
    std::shared_ptr<EngineState> engine;
    std::string id;
    std::string name;
};

inline TeamKey test_team_key(uint8_t fill) {
    TeamKey key;
    key.fill(fill);
    return key;
}

}  // namespace corvane::test
