// The request bodies of the sync settings and pairing routes. Each reads with read_json_body<R>()
// (record/json_body.hpp); a member that is none leaves its setting as it is.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// POST /api/sync/config
struct SyncConfigBody {
    std::optional<bool> enabled;
    std::optional<std::string> relay_url;   // trimmed; blank removes the relay address
    std::optional<uint64_t> interval_secs;  // below 10 stored as 10
    std::optional<std::string> node_name;   // trimmed; blank leaves the name
    bool operator==(const SyncConfigBody&) const = default;
};

// PUT /api/sync/peers/:id
struct PeerBody {
    std::optional<std::string> name;                    // stored as given
    std::optional<std::vector<std::string>> addresses;  // each trimmed, blank ones left out
    bool operator==(const PeerBody&) const = default;
};

// POST /api/sync/join
struct JoinBody {
    std::string code;  // required: the other computer's pairing code, white space around it ignored
    bool operator==(const JoinBody&) const = default;
};

}  // namespace corvane
