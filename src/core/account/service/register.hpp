// Registering this computer with the account (`node_register`: its id, name, node API port and
// addresses, and its access key sealed under the wrap key), and renaming a computer of the account
// (`device_rename`). The account's other computers read what was registered from the `nodes` list
// to reach this one.
//
// Neither holds the engine state's lock across the call to the account service; the settings
// writer is taken only to adopt a new name for this computer and save config.toml.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;

// The program's version text, as registered.
inline constexpr const char* kRegisteredVersion = "1.0.0";

// The body of `node_register` for this computer (members in ascending order): addresses, name,
// node_id, platform "linux", port, version, wrapped_key ("" when none is stored).
nlohmann::json node_register_body(const std::string& node_id, const std::string& name, uint16_t port,
                                  const std::vector<std::string>& addresses, const std::string& wrapped_key);

// Registers this computer. Without an account token: nothing sent, success, link_error untouched.
// A failed call sets the sign-in state's link_error to its text and is thrown; a good one clears
// link_error and, when the answer's display_name (trimmed, not empty) differs from the name sent,
// makes it this computer's name and saves config.toml (the saving error is thrown).
boost::asio::awaitable<void> register_node(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// Gives this computer a new access key (the secret api_key_account), so that no computer that opened
// the old one from the account's list can call this one with it any more: the new key sealed under
// the wrap key becomes wrapped_key (config.toml saved), and this computer registers again. The
// account's other computers read it from the `nodes` list. False, with nothing changed, when this
// computer is not signed in, holds no wrap key, or the new key could not be stored; a failed
// registration still answers true (the link_error tells the page, the timed registration sends it
// again). Never throws.
boost::asio::awaitable<bool> renew_access_key(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking);

// Renames a computer of the account (the name sent as given) and answers the service's answer. When
// it is this computer and the trimmed name is not empty, that becomes its name in config.toml.
// Throws the call's error (nothing changed here) or the saving error.
boost::asio::awaitable<nlohmann::json> rename_device(std::shared_ptr<EngineState> engine,
                                                     std::shared_ptr<BlockingPool> blocking, std::string node_id,
                                                     std::string name);

}  // namespace corvane
