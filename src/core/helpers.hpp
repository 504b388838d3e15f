// Small stateless helpers shared by the tool servers, the built-in tools, peer sync and the local
// models: time stamps for file names, relay addresses, and the
// per-line rules of the model runner's log and the runtime installer.
//
// This file takes no new entries. A rule is built in the folder of its subsystem when that subsystem
// arrives, and each subsystem that arrives moves the rules it owns out of here into its own folder.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/error.hpp"
#include "core/config/secrets.hpp"
#include "core/common/times.hpp"

namespace corvane {

// ---- texts ----------------------------------------------------------------------------------------

// The relay address without its trailing "/"s; nothing when it is absent or nothing else is left.
std::optional<std::string> normalise_relay_address(const std::optional<std::string>& address);

// ---- sync ------------------------------------------------------------------------------------------

using TeamKey = std::array<uint8_t, 32>;
using TeamKeyLoader = std::function<std::optional<TeamKey>(const Secrets&)>;

// Nothing when the secret store could not be loaded (`loaded` empty); otherwise what
// `load_team_key` finds in it.
std::optional<TeamKey> team_key_if_loaded(const std::optional<Secrets>& loaded, const TeamKeyLoader& load_team_key);

// ---- local models ----------------------------------------------------------------------------------

// One line of the model runner's log reduced to its message: trimmed; a leading time stamp (digits
// and dots) and a one-character level are dropped when both stand before the message.
std::string runner_log_message(std::string_view line);

struct InstallEstimate {
    size_t missing = 0;          // items not yet present
    uint64_t present_bytes = 0;  // the sizes of the items already present
    bool operator==(const InstallEstimate&) const = default;
};

// Over named items with sizes: how many are not in `present`, and the sum of the sizes of those that are.
InstallEstimate install_size_estimate(const std::vector<std::pair<std::string, uint64_t>>& items,
                                      const std::set<std::string>& present);

}  // namespace corvane
