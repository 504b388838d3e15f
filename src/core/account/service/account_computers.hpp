// The account's computers as the account service lists them (the `nodes` operation), and what the
// rest of the node needs of that list: this computer's name and the computer providers' labels kept
// in step with it (list_account_nodes), one computer with its access key opened (find_account_node,
// through the computer cache), the other linked computers as peers (list_peer_nodes, which also
// refills the table of node kinds), and a computer's name and online flag (account_node_table).
//
// The tables (computer cache, peer list, node kinds, node table, reach texts) are one
// AccountComputers, kept in the account memory: they live as long as the process and an account
// switch hands them on; forget_account_computers empties the computer cache and the peer list.
// Ages are taken on the account memory's monotonic clock.
//
// Locks: each table has its own mutex, held only to copy, store or replace in memory, never across
// a network call or a wait for the engine state's lock, never two at once. list_account_nodes takes
// the engine state's settings writer while it renames this computer or relabels a provider; so no
// caller may hold that writer while it calls anything here.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/providers/model_ref.hpp"  // computer_provider_id: "pc-" and the first 10 ASCII letters and digits, lower-cased

namespace corvane {

struct EngineState;
class BlockingPool;
class AccountMemory;

using MonoTime = std::chrono::steady_clock::time_point;

// The name a computer goes by when the account's list has none for it.
inline constexpr const char* kUnnamedComputer = "your computer";
// The name of a listed computer without one, as find_account_node gives it.
inline constexpr const char* kThatComputer = "That computer";
inline constexpr const char* kComputerNotOnAccount = "That computer is not on your account any more.";

// How long the tables are used without asking again.
inline constexpr std::chrono::seconds kComputerCacheLife{120};
inline constexpr std::chrono::seconds kPeerListLife{60};
inline constexpr std::chrono::seconds kNodeTableLife{60};

// One computer as find_account_node gives it.
struct ComputerEntry {
    std::string name;
    std::vector<std::string> addresses;  // host:port, in the list's order
    std::string access_key;              // that computer's node API access key, opened
    std::optional<std::string> preferred_address;  // the address that last answered a direct call
    bool direct_paused = false;                    // direct calls paused until a time still ahead
    bool online = true;
};

// One entry of the computer cache.
struct CachedComputer {
    std::string name;
    std::vector<std::string> addresses;
    std::string access_key;
    bool online = true;
    std::optional<std::string> preferred_address;
    MonoTime fetched_at{};
    std::optional<MonoTime> direct_paused_until;
    bool stale = false;  // to be read afresh at the next lookup, whatever its age
};

// A computer's name and online flag, by node id.
struct NodeSummary {
    std::string name;
    bool online = false;
    bool operator==(const NodeSummary&) const = default;
};

// The tables. Every member function locks one table for its own work only.
class AccountComputers {
public:
    // ---- the computer cache ----
    std::optional<CachedComputer> cached(const std::string& node_id) const;
    // Stores the entry, carrying over the preferred address and the direct pause of an entry that is
    // there; gives the stored entry.
    CachedComputer store_computer(const std::string& node_id, CachedComputer entry);
    // For reaching a computer: each changes one entry when it is there, and nothing otherwise.
    void set_preferred_address(const std::string& node_id, std::optional<std::string> address);
    void set_direct_paused_until(const std::string& node_id, std::optional<MonoTime> until);
    // The entry is read afresh at the next lookup; its preferred address and pause stay.
    void mark_stale(const std::string& node_id);
    void remove_computer(const std::string& node_id);
    void clear_computers();

    // ---- the peer list ----
    struct PeerList {
        MonoTime fetched_at{};
        std::vector<PeerConfig> peers;
    };
    std::optional<PeerList> peer_list() const;
    void store_peer_list(PeerList list);
    void clear_peer_list();

    // ---- the node kinds (refilled by list_peer_nodes) ----
    void replace_node_kinds(std::map<std::string, std::string> kinds);
    bool is_phone_node(const std::string& node_id) const;  // the table gives "phone"
    std::map<std::string, std::string> node_kinds() const;

    // ---- the node table ----
    struct NodeTable {
        std::optional<MonoTime> fetched_at;
        std::map<std::string, NodeSummary> nodes;
    };
    NodeTable node_table() const;
    void replace_node_table(MonoTime fetched_at, std::map<std::string, NodeSummary> nodes);
    void renew_node_table(MonoTime fetched_at);  // a failed listing: only the time

    // ---- the reach texts ----
    // Keeps the latest reach text of a computer; logs "<name>: <text>" at info when it differs
    // from the one kept. Never fails.
    void note_node_reach(const std::string& node_id, const std::string& name, const std::string& text);
    std::optional<std::string> node_reach(const std::string& node_id) const;

private:
    mutable std::mutex computers_mutex_;
    std::map<std::string, CachedComputer> computers_;
    mutable std::mutex peers_mutex_;
    std::optional<PeerList> peers_;
    mutable std::mutex kinds_mutex_;
    std::map<std::string, std::string> kinds_;
    mutable std::mutex table_mutex_;
    NodeTable table_;
    mutable std::mutex reach_mutex_;
    std::map<std::string, std::string> reach_;
};

// Whether a cached time lies under `life` behind now (whole seconds, fractions dropped; a time ahead
// of now counts as young).
bool is_young(MonoTime fetched_at, MonoTime now, std::chrono::seconds life);

// Sends `nodes` (a cacheable signed-in read) and gives the whole answer. On the way, under the
// settings writer: this computer's name follows the list (trimmed), and each computer provider's
// label becomes "On <name>"; config.toml is saved when anything changed. Throws the call's error
// (nothing changed) or the saving error.
boost::asio::awaitable<nlohmann::json> list_account_nodes(std::shared_ptr<EngineState> engine,
                                                          std::shared_ptr<BlockingPool> blocking);

// One computer with its access key opened: from the computer cache while the entry is under 120 s
// old, else from a new listing. Throws Error "locked" with 423 (no wrap key, or its wrapped_key does not
// open), kComputerNotOnAccount, "<name> is not linked to your account yet. ...", or the listing's.
boost::asio::awaitable<ComputerEntry> find_account_node(std::shared_ptr<EngineState> engine,
                                                        std::shared_ptr<BlockingPool> blocking, std::string node_id);

// The account's other linked computers as peers (a copy at most 60 s old), or none when they cannot
// be listed now: signed out, locked, waiting for approval, or the listing failed. Never throws.
boost::asio::awaitable<std::optional<std::vector<PeerConfig>>> list_peer_nodes(std::shared_ptr<EngineState> engine,
                                                                               std::shared_ptr<BlockingPool> blocking);

// Every listed computer's name and online flag (refreshed at most once a minute, also while the
// listing fails). Never throws.
boost::asio::awaitable<std::map<std::string, NodeSummary>> account_node_table(std::shared_ptr<EngineState> engine,
                                                                              std::shared_ptr<BlockingPool> blocking);
// The computer's listed name; "your computer" when it is not listed or has an empty name.
boost::asio::awaitable<std::string> account_node_name(std::shared_ptr<EngineState> engine,
                                                      std::shared_ptr<BlockingPool> blocking, std::string node_id);
// The computer's listed online flag; false when it is not listed.
boost::asio::awaitable<bool> is_node_online(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                            std::string node_id);

// The account's other computers that hold the account key: of the service's `nodes` list, in order,
// every entry with a non-empty text `wrapped_key` whose text `node_id` is not `own_id` (one without a
// node id passes), as {node_id, name, the string elements of `addresses`}.
std::vector<PeerConfig> other_keyed_nodes(const nlohmann::json& nodes, std::string_view own_id);

// Whether one element of the `nodes` list is that computer and a phone.
bool is_phone_entry(const nlohmann::json& element, std::string_view node_id);

// Keeps the latest reach text of a computer (the account memory's table).
void note_node_reach(AccountMemory& memory, const std::string& node_id, const std::string& name,
                     const std::string& text);

// Empties the computer cache and sets the peer list back to nothing.
void forget_account_computers(AccountMemory& memory);

}  // namespace corvane
