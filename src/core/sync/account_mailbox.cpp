#include "core/sync/account_mailbox.hpp"

#include <chrono>
#include <exception>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/records.hpp"
#include "core/state/state.hpp"
#include "core/sync/bundles.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/sync_records.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// mail_get and mail_put carry whole parts: the engine state's client, 120 s per request.
constexpr std::chrono::seconds kMailboxPartLimit{120};

// The digests of the parts already in the mailbox; anything but a JSON array of strings is none.
std::set<std::string> read_digests(const std::optional<std::string>& stored) {
    std::set<std::string> digests;
    if (!stored) return digests;
    nlohmann::json value = try_parse_json_strict(*stored);
    if (!value.is_array()) return digests;
    for (const auto& item : value) {
        if (!item.is_string()) return {};
        digests.insert(item.get<std::string>());
    }
    return digests;
}

std::string digests_text(const std::set<std::string>& digests) {
    nlohmann::json value = nlohmann::json::array();
    for (const auto& d : digests) value.push_back(d);
    return value.dump();
}

// The items held back from the mailbox for a computer, kept until the two meet: once its sent mark
// has moved past them, nothing else remembers that they have not gone.
std::set<std::string> held_back_items(const std::optional<std::string>& stored) { return read_digests(stored); }

// A part is known by its content alone: `from` carries a fresh time with every build, so the digest
// is taken without it, and a resumed hand-out recognises the parts it already put.
std::string part_digest(Bundle part) {
    part.from.reset();
    return sha256_hex(bundle_to_json(part));
}

// A part the service refused because the mailbox was full, kept sealed with the sent mark it was
// built from, under "sync.relay.refused.<node id>": the passes after it put that part again alone
// and build nothing until the service takes it.
struct RefusedPart {
    std::string since;
    std::string digest;
    std::string name;
    std::string data;
    std::size_t index = 0;
    std::size_t count = 0;
};

std::string refused_key(const std::string& node_id) { return "sync.relay.refused." + node_id; }

std::optional<RefusedPart> read_refused(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    nlohmann::json value = try_parse_json_strict(*stored);
    if (!value.is_object()) return std::nullopt;
    RefusedPart part;
    for (auto [field, into] : {std::pair{"since", &part.since}, std::pair{"digest", &part.digest},
                               std::pair{"name", &part.name}, std::pair{"data", &part.data}}) {
        auto it = value.find(field);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        *into = it->get<std::string>();
    }
    for (auto [field, into] : {std::pair{"index", &part.index}, std::pair{"count", &part.count}}) {
        auto it = value.find(field);
        if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
        *into = it->get<std::size_t>();
    }
    return part;
}

std::string refused_text(const RefusedPart& part) {
    nlohmann::json value = {{"since", part.since}, {"digest", part.digest}, {"name", part.name},
                            {"data", part.data},   {"index", part.index},   {"count", part.count}};
    return value.dump();
}

// Why a mail_put failed, and how the service answered it.
struct PutFailure {
    std::string text;
    // The service's status (413: the mailbox is full), 0 when no answer came; none when the part was
    // never sent (it could not be sealed, or there is no token to send it with).
    std::optional<int> answered;
};

asio::awaitable<std::optional<PutFailure>> put_part(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                    std::string to, std::string name, std::string data) {
    const std::shared_ptr<HttpClient> client = engine->http_client;
    std::optional<PutFailure> failure;
    try {
        nlohmann::json body = {{"to", std::move(to)}, {"name", std::move(name)}, {"data", std::move(data)}};
        co_await account_post(*client, engine, blocking, "mail_put", std::move(body), true, kMailboxPartLimit);
    } catch (const AccountServiceRefusal& e) {
        failure = PutFailure{e.what(), e.service_status()};
    } catch (const std::exception& e) {
        failure = PutFailure{e.what(), std::nullopt};
        if (is_account_unreachable_text(failure->text)) failure->answered = 0;
    }
    co_return failure;
}

// The outcome of a put on the pause of the puts to the mailbox at `service`: a refusal or no answer
// starts or grows it, with one warning; a put taken ends it.
void note_put(EngineState& engine, const std::string& service, const std::optional<PutFailure>& failed) {
    KeptPutPause& pause = engine.sync_shared->mailbox_pause;
    if (!failed) {
        pause.note_taken();
        return;
    }
    if (!failed->answered) return;
    const std::optional<std::chrono::seconds> grown =
        pause.note_refused(service, *failed->answered, failed->text, engine.account_memory->clock());
    if (grown)
        spdlog::warn("the account mailbox at {} refused a part ({}); the next one waits {} s", service, failed->text,
                     grown->count());
}

// The take-in: every item waiting for this computer. Gives the note: the last failure's text.
asio::awaitable<std::optional<std::string>> take_in(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, TeamKey key,
                                                    std::string own_id) {
    std::vector<std::string> names;
    std::optional<std::string> note;
    try {
        nlohmann::json body = {{"node_id", own_id}};
        nlohmann::json answer = co_await account_call(engine, blocking, "mail_list", std::move(body), true);
        names = mail_list_names(answer);
    } catch (const std::exception& e) {
        note = e.what();
    }
    if (note) co_return note;

    const std::shared_ptr<HttpClient> client = engine->http_client;
    for (const std::string& name : names) {
        if (!is_mailbox_item_name(name)) continue;
        std::optional<std::string> sealed;
        try {
            nlohmann::json body = {{"node_id", own_id}, {"name", name}};
            nlohmann::json answer =
                co_await account_post(*client, engine, *blocking, "mail_get", std::move(body), true, kMailboxPartLimit);
            sealed = mail_item_sealed(answer);
        } catch (const std::exception& e) {
            note = e.what();
            continue;  // left in the mailbox for the next pass
        }

        std::optional<Bundle> bundle;
        try {
            bundle = bundle_from_json(open_sealed_body(key, *sealed));
        } catch (const std::exception& e) {
            // It will never open or read, on any pass: deleted below so that it stops coming back.
            spdlog::warn("mailbox item {} is unusable and is deleted: {}", name, e.what());
        }
        if (bundle) {
            std::optional<std::string> failed;
            try {
                co_await apply_bundle(engine, blocking, std::move(*bundle));
            } catch (const std::exception& e) {
                failed = e.what();
            }
            if (failed) {
                note = std::move(failed);
                continue;  // kept: a later pass may apply it
            }
        }

        try {
            nlohmann::json body = {{"node_id", own_id}, {"name", name}};
            co_await account_call(engine, blocking, "mail_del", std::move(body), true);
        } catch (const std::exception& e) {
            // The item comes again next pass and applies to no effect; nothing is lost.
            spdlog::warn("mailbox item {} could not be deleted: {}", name, e.what());
        }
    }
    co_return note;
}

// The hand-out to one computer whose direct exchange failed with `direct_error`, through the mailbox
// of the account service at `service`: fills `status`.
asio::awaitable<void> hand_out(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                               const TeamKey& key, const PeerConfig& computer, const std::string& own_id,
                               const std::string& service, const std::string& direct_error, uint64_t pass_budget,
                               PeerSyncStatus& status) {
    // While the mailbox is paused after a refused put, nothing is built or put; the take-in goes on.
    if (const auto at = engine->account_memory->clock();
        const std::optional<PutPause> held = engine->sync_shared->mailbox_pause.holding(service, at)) {
        status.last_error = paused_put_text(direct_error, *held, at);
        co_return;
    }
    std::optional<std::string> stored = co_await sync_kv_get(engine, *blocking, sent_mark_key(computer.id));
    const std::string since = stored.value_or(kNoSentMark);
    const std::string parts_key = mailbox_parts_key(computer.id);

    // While the mailbox is full, the part it refused is tried alone, and nothing is built or sealed.
    const std::string kept_key = refused_key(computer.id);
    const std::optional<RefusedPart> refused = read_refused(co_await sync_kv_get(engine, *blocking, kept_key));
    if (refused && refused->since == since) {
        std::optional<PutFailure> failed =
            co_await put_part(engine, *blocking, computer.id, refused->name, refused->data);
        note_put(*engine, service, failed);
        if (failed) {
            status.last_error = fmt::format("{}; mailbox: part {} of {}: {}", direct_error, refused->index + 1,
                                            refused->count, failed->text);
            co_return;
        }
        std::set<std::string> done = read_digests(co_await sync_kv_get(engine, *blocking, parts_key));
        done.insert(refused->digest);
        co_await sync_kv_set(engine, *blocking, parts_key, digests_text(done));
    }
    // Taken in, or from an older mark (the two computers met since): no longer kept.
    if (refused) co_await sync_kv_set(engine, *blocking, kept_key, "");

    // Taken before the bundle is built: a change made meanwhile travels with the next hand-out.
    const std::string now_mark = rfc3339(now());
    std::vector<Bundle> parts;
    std::vector<std::string> held_back;
    std::optional<std::string> reached;
    {
        BundleSince built = co_await bundle_since(engine, blocking, since, pass_budget);
        reached = std::move(built.reached);
        std::tie(parts, held_back) = split_bundle(built.bundle, kMailboxPartBudget);
    }
    // A hand-out cut short by the budget reaches that far; the passes after it carry the rest.
    const std::string mark = reached.value_or(now_mark);
    const std::size_t waiting = co_await note_held_back(engine, *blocking, computer.id, std::move(held_back));
    status.waiting_large = waiting;
    if (parts.empty()) {
        status.route = "mailbox";
        status.last_error = fmt::format("not reachable directly ({}); nothing new to leave", direct_error);
        co_return;
    }

    std::optional<std::string> stored_parts = co_await sync_kv_get(engine, *blocking, parts_key);
    std::set<std::string> done = read_digests(stored_parts);

    std::optional<std::string> part_error;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string digest = part_digest(parts[i]);
        if (done.contains(digest)) continue;
        std::string name = mailbox_item_name(own_id, now_millis(), i);
        std::string data;
        std::optional<PutFailure> failed;
        try {
            data = base64_encode(seal_body(key, bundle_to_json(parts[i])));
        } catch (const std::exception& e) {
            failed = PutFailure{e.what(), std::nullopt};
        }
        if (!failed) {
            failed = co_await put_part(engine, *blocking, computer.id, name, data);
            note_put(*engine, service, failed);
        }
        if (failed) {
            part_error = fmt::format("part {} of {}: {}", i + 1, parts.size(), failed->text);
            if (failed->answered == 413) {
                RefusedPart kept{since, digest, std::move(name), std::move(data), i, parts.size()};
                co_await sync_kv_set(engine, *blocking, kept_key, refused_text(kept));
            }
            break;
        }
        done.insert(digest);
        co_await sync_kv_set(engine, *blocking, parts_key, digests_text(done));
    }

    if (part_error) {
        // The sent mark stays: the next pass builds the same hand-out and skips the parts put.
        status.last_error = fmt::format("{}; mailbox: {}", direct_error, *part_error);
        co_return;
    }
    co_await sync_kv_set(engine, *blocking, sent_mark_key(computer.id), mark);
    co_await sync_kv_set(engine, *blocking, parts_key, "[]");
    status.route = "mailbox";
    status.last_ok = rfc3339(now());
    status.last_error = fmt::format("not reachable directly ({}); left in the mailbox{}", direct_error,
                                    reached ? ", more to follow" : "");
}

}  // namespace

std::string mailbox_parts_key(const std::string& node_id) { return "sync.relay.parts." + node_id; }

std::string mailbox_held_back_key(const std::string& node_id) { return "sync.relay.large." + node_id; }

bool is_mailbox_item_name(std::string_view name) {
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> mail_list_names(const nlohmann::json& answer) {
    std::vector<std::string> names;
    if (answer.is_object() && answer.contains("items") && answer["items"].is_array())
        for (const auto& item : answer["items"])
            if (item.is_string()) names.push_back(item.get<std::string>());
    return names;
}

std::string mail_item_sealed(const nlohmann::json& answer) {
    std::string data;
    if (answer.is_object() && answer.contains("data") && answer["data"].is_string()) data = answer["data"].get<std::string>();
    return base64_decode_checked(data);
}

std::string mailbox_item_name(const std::string& own_node_id, int64_t unix_ms, std::size_t index) {
    std::string prefix;
    for (char c : own_node_id) {
        if (prefix.size() == 12) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) prefix.push_back(c);
    }
    return fmt::format("{}-{}-{:03}.bundle", prefix, unix_ms, index);
}

asio::awaitable<std::optional<std::string>> sync_kv_get(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                        std::string key) {
    auto job = [engine, key = std::move(key)] { return engine->chat_store.kv_get(key); };
    std::optional<std::string> value = co_await run_blocking(blocking, std::move(job));
    co_return value;
}

asio::awaitable<void> sync_kv_set(std::shared_ptr<EngineState> engine, BlockingPool& blocking, std::string key,
                                  std::string value) {
    auto job = [engine, key = std::move(key), value = std::move(value)] { engine->chat_store.kv_set(key, value); };
    co_await run_blocking(blocking, std::move(job));
}

asio::awaitable<std::size_t> note_held_back(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                            std::string node_id, std::vector<std::string> held_back) {
    const std::string waiting_key = mailbox_held_back_key(node_id);
    const std::optional<std::string> stored_waiting = co_await sync_kv_get(engine, blocking, waiting_key);
    std::set<std::string> waiting = held_back_items(stored_waiting);
    const size_t known = waiting.size();
    waiting.insert(held_back.begin(), held_back.end());
    if (waiting.size() != known) co_await sync_kv_set(engine, blocking, waiting_key, digests_text(waiting));
    co_return waiting.size();
}

asio::awaitable<void> note_direct_meeting(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                         std::string node_id, std::string mark) {
    auto job = [engine, node_id, mark] {
        const ChatStore& store = engine->chat_store;
        // A later mark stays: an exchange that began earlier must not take back what a later one did.
        const std::optional<std::string> stored = store.kv_get(sent_mark_key(node_id));
        const std::optional<SysTime> stored_time = stored ? parse_rfc3339(*stored) : std::nullopt;
        const std::optional<SysTime> mark_time = parse_rfc3339(mark);
        if (!stored_time || (mark_time && *mark_time > *stored_time)) store.kv_set(sent_mark_key(node_id), mark);
        // The exchange compared the two computers' files and chats whole: what the mailbox held back went.
        const std::string waiting_key = mailbox_held_back_key(node_id);
        if (!held_back_items(store.kv_get(waiting_key)).empty()) store.kv_set(waiting_key, "[]");
    };
    try {
        co_await run_blocking(blocking, std::move(job));
    } catch (const std::exception& e) {
        // The next hand-out then starts from the older mark: more is sent, nothing is lost.
        spdlog::warn("sent mark for {} not stored: {}", node_id, e.what());
    }
}

asio::awaitable<void> sync_via_account_mailbox(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking, TeamKey key,
                                               std::vector<PeerConfig> computers, std::string own_node_id,
                                               uint64_t pass_budget) {
    std::optional<std::string> note = co_await take_in(engine, blocking, key, own_node_id);
    engine->sync_shared->set_relay_note(std::move(note));
    const std::string service = co_await account_service_base(engine);

    for (const PeerConfig& computer : computers) {
        engine->sync_shared->set_learned(computer.id, computer.addresses);
        PeerSyncStatus status = engine->sync_shared->status_of(computer.id);
        status.name = computer.name;
        status.last_attempt = rfc3339(now());

        // Taken before the exchange builds its manifest: a change made meanwhile is not marked sent.
        const std::string mark = rfc3339(now());
        std::optional<ExchangeOutcome> outcome;
        std::string direct_error;
        try {
            PeerConfig direct{computer.id, computer.name, {}};
            outcome = co_await sync_with_peer(engine, blocking, key, std::move(direct));
        } catch (const std::exception& e) {
            direct_error = e.what();
        }

        if (outcome) {
            note_direct_success(status, *outcome);
            co_await note_direct_meeting(engine, *blocking, computer.id, mark);
        } else {
            co_await hand_out(engine, blocking, key, computer, own_node_id, service, direct_error, pass_budget,
                              status);
        }
        engine->sync_shared->set_status(computer.id, std::move(status));
    }
}

}  // namespace corvane
