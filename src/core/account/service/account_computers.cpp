/*
 * Keeps what this node knows of the account's computers in memory tables and fills them from the
 * account service's "nodes" answer. list_account_nodes is the one place here that asks the
 * service, and it also carries renamed computers into the settings. find_account_node,
 * list_peer_nodes and account_node_table each look in a table of their own first, ask for the list
 * when that is too old, and store what they made of it. The tables live in the engine's account
 * memory, each under its own lock, which is held just to copy data in or out and never across a
 * co_await. Two callers that miss at the same time may therefore both ask for the list.
 */
#include "core/account/service/account_computers.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

// ---- the tables -------------------------------------------------------------------------------------

std::optional<CachedComputer> AccountComputers::cached(const std::string& node_id) const {
    std::lock_guard lock(computers_mutex_);
    auto it = computers_.find(node_id);
    if (it == computers_.end()) return std::nullopt;
    return it->second;
}

// The preferred address and the direct pause are learned by this node, not listed by the service,
// so they are taken from the former entry and whatever the caller put there is dropped. The merged
// entry is returned, so that the caller works with what was stored.
CachedComputer AccountComputers::store_computer(const std::string& node_id, CachedComputer entry) {
    entry.stale = false;
    std::lock_guard lock(computers_mutex_);
    auto it = computers_.find(node_id);
    if (it != computers_.end()) {
        entry.preferred_address = std::move(it->second.preferred_address);
        entry.direct_paused_until = it->second.direct_paused_until;
    } else {
        entry.preferred_address.reset();
        entry.direct_paused_until.reset();
    }
    computers_[node_id] = entry;
    return entry;
}

// An id without an entry is ignored: creating one here would let cached() give out a computer
// without an access key.
void AccountComputers::set_preferred_address(const std::string& node_id, std::optional<std::string> address) {
    std::lock_guard lock(computers_mutex_);
    if (auto it = computers_.find(node_id); it != computers_.end()) it->second.preferred_address = std::move(address);
}

void AccountComputers::set_direct_paused_until(const std::string& node_id, std::optional<MonoTime> until) {
    std::lock_guard lock(computers_mutex_);
    if (auto it = computers_.find(node_id); it != computers_.end()) it->second.direct_paused_until = until;
}

// The entry is kept, not erased, so that its preferred address and pause pass to the next
// store_computer. remove_computer loses both.
void AccountComputers::mark_stale(const std::string& node_id) {
    std::lock_guard lock(computers_mutex_);
    if (auto it = computers_.find(node_id); it != computers_.end()) it->second.stale = true;
}

void AccountComputers::remove_computer(const std::string& node_id) {
    std::lock_guard lock(computers_mutex_);
    computers_.erase(node_id);
}

void AccountComputers::clear_computers() {
    std::lock_guard lock(computers_mutex_);
    computers_.clear();
}

// None means that no list is kept; a kept list without peers is an answer of its own.
std::optional<AccountComputers::PeerList> AccountComputers::peer_list() const {
    std::lock_guard lock(peers_mutex_);
    return peers_;
}

void AccountComputers::store_peer_list(PeerList list) {
    std::lock_guard lock(peers_mutex_);
    peers_ = std::move(list);
}

void AccountComputers::clear_peer_list() {
    std::lock_guard lock(peers_mutex_);
    peers_.reset();
}

void AccountComputers::replace_node_kinds(std::map<std::string, std::string> kinds) {
    std::lock_guard lock(kinds_mutex_);
    kinds_ = std::move(kinds);
}

// An id whose kind is not known, for instance before the first list was read, counts as no phone.
bool AccountComputers::is_phone_node(const std::string& node_id) const {
    std::lock_guard lock(kinds_mutex_);
    auto it = kinds_.find(node_id);
    return it != kinds_.end() && it->second == "phone";
}

std::map<std::string, std::string> AccountComputers::node_kinds() const {
    std::lock_guard lock(kinds_mutex_);
    return kinds_;
}

AccountComputers::NodeTable AccountComputers::node_table() const {
    std::lock_guard lock(table_mutex_);
    return table_;
}

// Time and nodes change under one lock, so node_table() never pairs a new time with old nodes.
void AccountComputers::replace_node_table(MonoTime fetched_at, std::map<std::string, NodeSummary> nodes) {
    std::lock_guard lock(table_mutex_);
    table_.fetched_at = fetched_at;
    table_.nodes = std::move(nodes);
}

// Moves the time alone and keeps the nodes: after a failed listing the old table then counts as
// young again for a whole life.
void AccountComputers::renew_node_table(MonoTime fetched_at) {
    std::lock_guard lock(table_mutex_);
    table_.fetched_at = fetched_at;
}

// Logs a text just when it differs from the last one for this node, so repeated tries with the
// same outcome give one line. Comparing and storing share one lock, so two callers with the same
// text cannot both log it; the logging itself waits until the lock is released.
void AccountComputers::note_node_reach(const std::string& node_id, const std::string& name, const std::string& text) {
    {
        std::lock_guard lock(reach_mutex_);
        auto it = reach_.find(node_id);
        if (it != reach_.end() && it->second == text) return;
        reach_[node_id] = text;
    }
    spdlog::info("{}: {}", name, text);
}

std::optional<std::string> AccountComputers::node_reach(const std::string& node_id) const {
    std::lock_guard lock(reach_mutex_);
    auto it = reach_.find(node_id);
    if (it == reach_.end()) return std::nullopt;
    return it->second;
}

// Age is cut to whole seconds before it is compared: with a life of 20 s, an age of 19.9 s counts
// as 19 and is young, while 20.0 s is not. A time later than `now` counts as young.
bool is_young(MonoTime fetched_at, MonoTime now, std::chrono::seconds life) {
    if (fetched_at > now) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at) < life;
}

void note_node_reach(AccountMemory& memory, const std::string& node_id, const std::string& name,
                     const std::string& text) {
    memory.computers.note_node_reach(node_id, name, text);
}

// Drops the kept peers and the opened access keys. The node kinds, the node table and the reach
// texts stay.
void forget_account_computers(AccountMemory& memory) {
    memory.computers.clear_peer_list();
    memory.computers.clear_computers();
}

// ---- reading the list -------------------------------------------------------------------------------

namespace {

// None stands for a missing member and for one of another type, such as 1 or "true", so each
// caller picks its own default.
std::optional<bool> bool_member(const json& element, const char* name) {
    if (!element.is_object()) return std::nullopt;
    auto it = element.find(name);
    if (it == element.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::vector<std::string> address_texts(const json& element) {
    std::vector<std::string> out;
    if (!element.is_object()) return out;
    auto it = element.find("addresses");
    if (it == element.end() || !it->is_array()) return out;
    for (const json& a : *it)
        if (a.is_string()) out.push_back(a.get<std::string>());
    return out;
}

// The answer's `nodes` array, or an empty one.
json nodes_of(const json& answer) {
    if (answer.is_object())
        if (auto it = answer.find("nodes"); it != answer.end() && it->is_array()) return *it;
    return json::array();
}

// Stored times and the times they are compared with must come from this one clock.
MonoTime now_of(const EngineState& engine) { return engine.account_memory->clock(); }

}  // namespace

// Leaves out this node and those without a wrapped key. An entry that has a key but no node_id
// cannot be compared with own_id, so it stays in with an empty id.
std::vector<PeerConfig> other_keyed_nodes(const json& nodes, std::string_view own_id) {
    std::vector<PeerConfig> peers;
    if (!nodes.is_array()) return peers;
    for (const json& element : nodes) {
        const std::string* wrapped = json_text(element, "wrapped_key");
        if (!wrapped || wrapped->empty()) continue;  // not linked yet
        const std::string* id = json_text(element, "node_id");
        if (id && *id == own_id) continue;
        peers.push_back(PeerConfig{id ? *id : std::string(), member_text(element, "name"), address_texts(element)});
    }
    return peers;
}

// Judges one element of a list the caller holds, without the stored kinds; both the id and the
// kind must be there and match.
bool is_phone_entry(const json& element, std::string_view node_id) {
    const std::string* id = json_text(element, "node_id");
    const std::string* kind = json_text(element, "kind");
    return id && *id == node_id && kind && *kind == "phone";
}

// Gives the service's answer unchanged; bringing the names into the settings is a side effect.
// Nothing is caught here, so a failed call or a failed save reaches the caller.
asio::awaitable<json> list_account_nodes(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    auto call = account_call(engine, blocking, "nodes", json::object(), true);
    json answer = co_await std::move(call);
    // Runs up to twice, first as a trial on a copy and then on the settings being changed, so it
    // must depend on nothing but its argument and its own copy of the nodes. A listed name " Desk
    // " becomes "Desk", and that computer's provider is labelled "On Desk". The result says
    // whether anything differed.
    auto change = [nodes = nodes_of(answer)](AppConfig& config) {
        bool changed = false;
        for (const json& element : nodes) {
            const std::string* id = json_text(element, "node_id");
            const std::string* raw_name = json_text(element, "name");
            if (!id || !raw_name) continue;
            const std::string name(trim_whitespace(*raw_name));
            // A blank name must not wipe this node's name or leave a label of "On " alone.
            if (name.empty()) continue;
            // A rename made on another device reaches this computer here.
            if (*id == config.node.id && name != config.node.name) {
                config.node.name = name;
                changed = true;
            }
            auto provider = config.providers.find(computer_provider_id(*id));
            if (provider != config.providers.end()) {
                const std::string wanted = "On " + name;
                if (provider->second.label != wanted) {
                    provider->second.label = wanted;
                    changed = true;
                }
            }
        }
        return changed;
    };
    // Mostly the list changes nothing: then the settings writer is not taken, so that this read
    // neither waits for a change nor is refused on a state being replaced (a restore's swap).
    bool wanted = false;
    {
        // The trial writes to what it is given, hence the copy. The read handle ends with this
        // block, before change_engine_config starts.
        auto config = co_await engine->config.read();
        AppConfig copy = *config;
        wanted = change(copy);
    }
    if (!wanted) co_return answer;
    auto saving = change_engine_config(engine, *blocking, std::move(change));
    co_await std::move(saving);
    co_return answer;
}

// Gives a computer's addresses and opened access key, from the table while its entry is young and
// not marked stale, else from a new listing. An entry that is too old stays in the table
// meanwhile: store_computer needs its learned fields, and a failure on the way leaves it as it
// was.
asio::awaitable<ComputerEntry> find_account_node(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking, std::string node_id) {
    AccountComputers& tables = engine->account_memory->computers;
    // Turns the end of the pause into a yes or no as of `now`; a pause that ends exactly at `now`
    // is over.
    auto entry_of = [&](const CachedComputer& c, MonoTime now) {
        return ComputerEntry{c.name, c.addresses, c.access_key, c.preferred_address,
                             c.direct_paused_until && *c.direct_paused_until > now, c.online};
    };
    if (auto cached = tables.cached(node_id)) {
        const MonoTime now = now_of(*engine);
        if (!cached->stale && is_young(cached->fetched_at, now, kComputerCacheLife)) co_return entry_of(*cached, now);
    }

    // Loaded before the listing, so that without a usable wrap key the call fails before the
    // service is asked.
    auto load = [paths = engine->app_paths] { return load_wrap_key(paths); };
    const WrapKey wrap = co_await run_blocking(*blocking, std::move(load));
    auto listing = list_account_nodes(engine, blocking);
    const json answer = co_await std::move(listing);

    const json nodes = nodes_of(answer);
    // Points into `nodes`, which must outlive every use of it below. Of two elements with the same
    // id the first is taken.
    const json* found = nullptr;
    for (const json& element : nodes) {
        const std::string* id = json_text(element, "node_id");
        if (id && *id == node_id) {
            found = &element;
            break;
        }
    }
    if (!found) throw Error(kComputerNotOnAccount);

    const std::string* listed_name = json_text(*found, "name");
    const std::string name = listed_name ? *listed_name : std::string(kThatComputer);
    const std::string* wrapped = json_text(*found, "wrapped_key");
    if (!wrapped || wrapped->empty())
        throw Error(name + " is not linked to your account yet. On " + name +
                    ", open Corvane and enter your password when it asks (or Settings \u203a Your devices, 'Link this "
                    "computer to your account').");
    std::string access_key;
    try {
        access_key = open_sealed(wrap, *wrapped);
    } catch (const std::exception&) {
        throw Error("locked", 423);  // another password, or a damaged text: the opening's own text says no more
    }
    // Checked before anything is stored, so a key that opens to bytes that are not text never
    // enters the table.
    if (!utf8_valid(access_key)) throw Error("the opened access key of " + name + " is not valid UTF-8 text");

    CachedComputer fresh;
    fresh.name = name;
    fresh.addresses = address_texts(*found);
    fresh.access_key = std::move(access_key);
    // A list that does not say counts the computer as online here, while account_node_table takes
    // the same gap as offline.
    fresh.online = bool_member(*found, "online").value_or(true);
    // Read after the listing, so the time spent waiting for the service does not count towards the
    // entry's age.
    const MonoTime now = now_of(*engine);
    fresh.fetched_at = now;
    // The answer is built from the stored entry, since `fresh` lacks the preferred address and the
    // pause carried over from the former one.
    const CachedComputer stored = tables.store_computer(node_id, std::move(fresh));
    co_return entry_of(stored, now);
}

// None means that no peers can be had: no token, no usable wrap key, an account still pending, or
// any failure. An empty list means that the account has no other linked computer. The first three
// are checked before the kept list, so a list kept from earlier is not given out once one of them
// holds.
asio::awaitable<std::optional<std::vector<PeerConfig>>> list_peer_nodes(std::shared_ptr<EngineState> engine,
                                                                        std::shared_ptr<BlockingPool> blocking) {
    using Peers = std::optional<std::vector<PeerConfig>>;
    AccountComputers& tables = engine->account_memory->computers;
    Peers result;
    try {
        std::optional<std::string> token = co_await read_account_token(engine, *blocking);
        if (!token) co_return Peers();
        auto load = [paths = engine->app_paths] {
            try {
                // The key itself is dropped; what counts is whether loading it throws.
                load_wrap_key(paths);
                return true;
            } catch (const std::exception&) {
                // no usable wrap key: this computer lists no peers
                return false;
            }
        };
        const bool has_wrap_key = co_await run_blocking(*blocking, std::move(load));
        if (!has_wrap_key) co_return Peers();
        // Copied out so that the settings' read handle is gone before list_account_nodes, which
        // reads the settings itself and may change them.
        std::string own_id;
        {
            auto config = co_await engine->config.read();
            if (config->account.pending) co_return Peers();
            own_id = config->node.id;
        }
        if (auto kept = tables.peer_list(); kept && is_young(kept->fetched_at, now_of(*engine), kPeerListLife))
            co_return kept->peers;

        auto listing = list_account_nodes(engine, blocking);
        const json answer = co_await std::move(listing);
        const json nodes = nodes_of(answer);

        // Taken from the whole list, so it also covers this node and computers not linked yet,
        // which other_keyed_nodes leaves out. The kinds are stored before the peers, so whoever
        // sees the new peer list finds the kinds that belong to it.
        std::map<std::string, std::string> kinds;
        for (const json& element : nodes) {
            const std::string* id = json_text(element, "node_id");
            const std::string* kind = json_text(element, "kind");
            if (id && kind) kinds[*id] = *kind;
        }
        tables.replace_node_kinds(std::move(kinds));

        std::vector<PeerConfig> peers = other_keyed_nodes(nodes, own_id);
        // Stores a copy of the peers; the next line moves the original into the result, so the
        // order matters.
        tables.store_peer_list(AccountComputers::PeerList{now_of(*engine), peers});
        result = std::move(peers);
    } catch (const std::exception&) {
        // The callers treat every reason alike: no peers to be had now.
    }
    co_return result;
}

// A failed listing does not throw: the caller gets the last good table, or an empty one when no
// listing has succeeded yet.
asio::awaitable<std::map<std::string, NodeSummary>> account_node_table(std::shared_ptr<EngineState> engine,
                                                                       std::shared_ptr<BlockingPool> blocking) {
    AccountComputers& tables = engine->account_memory->computers;
    const auto kept = tables.node_table();
    // Before the first try there is no time at all, which forces a listing.
    if (kept.fetched_at && is_young(*kept.fetched_at, now_of(*engine), kNodeTableLife)) co_return kept.nodes;
    // Tells a failure from an answer without nodes: the latter empties the table, the former must
    // leave it alone.
    bool listed = false;
    json answer;
    try {
        auto listing = list_account_nodes(engine, blocking);
        answer = co_await std::move(listing);
        listed = true;
    } catch (const std::exception&) {
        // The old table stays; a failing service is asked at most once a minute from here.
    }
    if (listed) {
        std::map<std::string, NodeSummary> nodes;
        // Of two elements with the same id the last one stays, and a missing `online` counts as
        // offline.
        for (const json& element : nodes_of(answer))
            nodes[member_text(element, "node_id")] =
                NodeSummary{member_text(element, "name"), bool_member(element, "online").value_or(false)};
        tables.replace_node_table(now_of(*engine), std::move(nodes));
    } else {
        tables.renew_node_table(now_of(*engine));
    }
    // Read back from the table, so that both branches end alike and a failure gives the old nodes.
    co_return tables.node_table().nodes;
}

// An id not in the table and a listed computer with an empty name both give kUnnamedComputer.
asio::awaitable<std::string> account_node_name(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                               std::string node_id) {
    auto reading = account_node_table(std::move(engine), std::move(blocking));
    const auto table = co_await std::move(reading);
    auto it = table.find(node_id);
    if (it == table.end() || it->second.name.empty()) co_return std::string(kUnnamedComputer);
    co_return it->second.name;
}

// Tells what the table last held, not a live check: the answer can be as old as kNodeTableLife, or
// older while listings fail. An unknown id counts as offline.
asio::awaitable<bool> is_node_online(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                     std::string node_id) {
    auto reading = account_node_table(std::move(engine), std::move(blocking));
    const auto table = co_await std::move(reading);
    auto it = table.find(node_id);
    co_return it != table.end() && it->second.online;
}

}  // namespace corvane
