#include "core/sync/bundles.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/account/keys/shared_services.hpp"
#include "core/common/blocking.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/gather.hpp"
#include "core/common/times.hpp"
#include "core/config/config_file.hpp"
#include "core/state/state.hpp"
#include "core/record/record_codec.hpp"
#include "core/store/mirror_marks.hpp"
#include "core/store/store.hpp"
#include "core/store/store_records_codec.hpp"
#include "core/sync/bundle_files.hpp"
#include "core/sync/file_index.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// This computer's Hello, made under the read side of the configuration's lock.
asio::awaitable<Hello> fresh_hello(std::shared_ptr<EngineState> engine) {
    auto config = co_await engine->config.read();
    co_return own_hello(*engine, *config);
}

// A file note as the apply's log line shows it: in double quotes, with a backslash before a quote or
// a backslash and control characters written as escapes.
std::string quote_note(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

// The first six notes as a list, and " and N more" for the rest.
std::string notes_for_log(const std::vector<std::string>& notes) {
    constexpr std::size_t kShown = 6;
    std::string out = "[";
    for (std::size_t i = 0; i < notes.size() && i < kShown; ++i) {
        if (i) out += ", ";
        out += quote_note(notes[i]);
    }
    out += "]";
    if (notes.size() > kShown) out += fmt::format(" and {} more", notes.size() - kShown);
    return out;
}

int64_t millis_since_epoch(std::string_view time_text) {
    auto t = parse_rfc3339(time_text);
    if (!t) return 0;
    return std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// The services merge after services.json came; neither failure fails the apply.
asio::awaitable<void> take_in_services(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    bool changed = false;
    try {
        changed = co_await merge_shared_services(engine, blocking);
    } catch (const std::exception& e) {
        spdlog::warn("services from another device: {}", e.what());
        co_return;
    }
    if (!changed) co_return;
    try {
        co_await reload_engine_settings(engine, *blocking);
    } catch (const std::exception& e) {
        spdlog::warn("reload after services arrived: {}", e.what());
    }
}

// The rows of mirror chats carry the shared chat they mirror: the link itself is a local entry, and
// the other computers need it to keep the chat off their chat lists and under the mirror's rule
// that every tool asks first.
void mark_mirrors(const ChatStore& store, std::vector<SessionRow>& rows) {
    if (rows.empty()) return;
    const std::string prefix = shared_mirror_of_key("");
    std::map<std::string, std::string> mirrors;
    for (auto& [key, value] : store.kv_list_prefix(prefix))
        if (!value.empty()) mirrors.emplace(key.substr(prefix.size()), std::move(value));
    for (SessionRow& row : rows)
        if (auto it = mirrors.find(row.id); it != mirrors.end()) row.mirror_of = it->second;
}

// The links of mirror chats that came, written before their rows so that no moment shows a mirror
// as an ordinary chat (a link whose chat does not come to be is never read). A chat once a mirror
// stays one: a link already here is kept.
void take_mirror_marks(const ChatStore& store, const std::vector<SessionRow>& rows) {
    for (const SessionRow& row : rows) {
        if (!row.mirror_of || row.mirror_of->empty()) continue;
        // Read as stored: a link that cannot be read fails the bundle rather than leave its chat unmarked.
        const std::optional<std::string> here = store.kv_get(shared_mirror_of_key(row.id));
        if (here && !here->empty()) continue;
        store.kv_set(shared_mirror_of_key(row.id), *row.mirror_of);
    }
}

// Size estimates of split_bundle.
constexpr uint64_t kRowOverhead = 16;
constexpr uint64_t kFileOverhead = 64;

struct Splitter {
    uint64_t budget = 0;
    std::vector<Bundle> parts;
    Bundle current;
    uint64_t size = 0;
    std::vector<std::string> left_out;  // what was held back, by name
    std::set<std::string> chats_here;   // the ids of the chat rows in `current`

    void close_part() {
        if (!current.files.empty() || !current.sessions.empty() || !current.messages.empty() ||
            !current.tombstones.empty())
            parts.push_back(std::exchange(current, Bundle{}));
        size = 0;
        chats_here.clear();
    }
    // False when the item is held back.
    template <class T>
    bool place(std::vector<T>& into, const T& item, uint64_t estimate, std::string name) {
        if (estimate > budget) {
            left_out.push_back(std::move(name));
            return false;
        }
        if (size + estimate > budget) close_part();
        into.push_back(item);
        size += estimate;
        return true;
    }
    // A message goes with its chat's row when the bundle carries that row: parts may be taken in
    // in any order, and a message whose chat is not there yet is dropped by the apply. The row is
    // repeated in every part that holds messages of the chat; taking it in again changes nothing.
    void place_message(const MessageRow& message, const SessionRow* chat) {
        const uint64_t estimate = serialize_message_row(message).size() + kRowOverhead;
        if (!chat) {
            place(current.messages, message, estimate, "message " + message.id);
            return;
        }
        const uint64_t chat_estimate = serialize_session_row(*chat).size() + kRowOverhead;
        const bool row_here = chats_here.contains(chat->id);
        if (size + estimate + (row_here ? 0 : chat_estimate) > budget) {
            if (estimate + chat_estimate > budget) {
                left_out.push_back("message " + message.id);
                return;
            }
            close_part();
        }
        if (!chats_here.contains(chat->id)) {
            current.sessions.push_back(*chat);
            chats_here.insert(chat->id);
            size += chat_estimate;
        }
        current.messages.push_back(message);
        size += estimate;
    }
};

uint64_t file_estimate(const FileData& file) { return file.path.size() + file.content_b64.size() + kFileOverhead; }

}  // namespace

asio::awaitable<Manifest> own_manifest(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    Manifest manifest;
    manifest.node = co_await fresh_hello(engine);
    // The files and the chat store are read at the same time, each on a worker of its own.
    auto files = [account_dir = engine->app_paths.account_dir, shared = engine->sync_shared] {
        Manifest m;
        m.files = file_index(account_dir, shared->file_hashes, shared->tombstones);
        return m;
    };
    auto chats = [store = engine->chat_store] {
        Manifest m;
        m.sessions = store.session_digests();
        m.tombstones = store.list_tombstones();
        return m;
    };
    std::vector<asio::awaitable<Manifest>> steps;
    steps.push_back(run_blocking(*blocking, std::move(files)));
    steps.push_back(run_blocking(*blocking, std::move(chats)));
    std::vector<Gathered<Manifest>> listed = co_await gather_all(std::move(steps));
    for (const Gathered<Manifest>& part : listed)
        if (part.failure) std::rethrow_exception(part.failure);
    manifest.files = std::move(listed[0].value->files);
    manifest.sessions = std::move(listed[1].value->sessions);
    manifest.tombstones = std::move(listed[1].value->tombstones);
    co_return manifest;
}

asio::awaitable<Bundle> bundle_for_pull(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        PullRequest request) {
    // The chat tombstones first: no file of a deleted chat goes out.
    auto read = [account_dir = engine->app_paths.account_dir, store = engine->chat_store,
                 shared = engine->sync_shared, paths = std::move(request.files)] {
        Bundle b;
        b.tombstones = store.list_tombstones();
        b.files = read_bundle_files(account_dir, paths, deleted_chats(b.tombstones), shared->tombstones);
        return b;
    };
    Bundle bundle = co_await run_blocking(*blocking, std::move(read));
    bundle.from = co_await fresh_hello(engine);
    auto rows = [store = engine->chat_store, sessions = std::move(request.sessions),
                 messages_for = std::move(request.messages_for)] {
        Bundle b;
        b.sessions = store.export_session(sessions);
        mark_mirrors(store, b.sessions);
        for (const std::string& id : messages_for) {
            std::vector<MessageRow> of_chat = store.export_session_messages(id);
            b.messages.insert(b.messages.end(), std::make_move_iterator(of_chat.begin()),
                              std::make_move_iterator(of_chat.end()));
        }
        return b;
    };
    Bundle stored = co_await run_blocking(*blocking, std::move(rows));
    bundle.sessions = std::move(stored.sessions);
    bundle.messages = std::move(stored.messages);
    co_return bundle;
}

asio::awaitable<BundleSince> bundle_since(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                          std::string since, uint64_t budget) {
    const int64_t since_ms = millis_since_epoch(since);
    // The changed files oldest first, up to the budget and then the rest of the same mtime.
    struct ChangedFiles {
        std::vector<FileEntry> entries;
        std::optional<int64_t> cut_ms;  // set when files of a later mtime were left
    };
    auto changed_files = [account_dir = engine->app_paths.account_dir, shared = engine->sync_shared, since_ms,
                          budget] {
        std::vector<FileEntry> later;
        for (FileEntry& entry : file_index(account_dir, shared->file_hashes, shared->tombstones))
            if (entry.mtime_ms > since_ms) later.push_back(std::move(entry));
        std::stable_sort(later.begin(), later.end(),
                         [](const FileEntry& a, const FileEntry& b) { return a.mtime_ms < b.mtime_ms; });
        ChangedFiles out;
        uint64_t taken = 0;
        std::optional<int64_t> cut_ms;
        for (FileEntry& entry : later) {
            if (cut_ms && entry.mtime_ms != *cut_ms) {
                out.cut_ms = cut_ms;
                break;
            }
            taken += (entry.size + 2) / 3 * 4 + entry.path.size() + kFileOverhead;
            if (!cut_ms && taken >= budget) cut_ms = entry.mtime_ms;
            out.entries.push_back(std::move(entry));
        }
        return out;
    };
    ChangedFiles files = co_await run_blocking(*blocking, std::move(changed_files));

    auto changes = [store = engine->chat_store, since, budget] {
        ChangeSet changed = store.changes_since(since, budget);
        mark_mirrors(store, changed.sessions);
        return changed;
    };
    ChangeSet changed = co_await run_blocking(*blocking, std::move(changes));

    // The earlier of the two cuts is the one reached; what either took past it goes again next time.
    std::optional<std::string> reached = std::move(changed.messages_cut_at);
    if (files.cut_ms) {
        const SysTime file_cut{std::chrono::milliseconds(*files.cut_ms)};
        const std::optional<SysTime> message_cut = reached ? parse_rfc3339(*reached) : std::nullopt;
        if (!message_cut || file_cut < *message_cut) reached = rfc3339(file_cut);
    }
    PullRequest request;
    if (reached) {
        const int64_t reached_ms = millis_since_epoch(*reached);
        std::erase_if(changed.messages, [&](const MessageRow& m) { return m.created_at > *reached; });
        std::erase_if(files.entries, [&](const FileEntry& f) { return f.mtime_ms > reached_ms; });
    }
    for (FileEntry& entry : files.entries) request.files.push_back(std::move(entry.path));

    Bundle bundle = co_await bundle_for_pull(engine, blocking, std::move(request));
    bundle.sessions = std::move(changed.sessions);
    bundle.messages = std::move(changed.messages);
    bundle.tombstones = std::move(changed.tombstones);
    co_return BundleSince{std::move(bundle), std::move(reached)};
}

asio::awaitable<ApplyReport> apply_bundle(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                          Bundle bundle) {
    // The file job first: when it fails, nothing of the chats is applied. No file of a chat deleted
    // here, or deleted by the bundle's own tombstones, is taken in.
    auto write_files = [account_dir = engine->app_paths.account_dir, store = engine->chat_store,
                        shared = engine->sync_shared, files = std::move(bundle.files), tombstones = bundle.tombstones] {
        DeletedChats deleted = deleted_chats(store.list_tombstones());
        for (const Tombstone& t : tombstones) deleted.insert(t.id);
        return apply_bundle_files(account_dir, files, deleted, shared->tombstones);
    };
    FilesApplied files = co_await run_blocking(*blocking, std::move(write_files));

    auto merge_rows = [store = engine->chat_store, sessions = std::move(bundle.sessions),
                       messages = std::move(bundle.messages), tombstones = std::move(bundle.tombstones)] {
        take_mirror_marks(store, sessions);
        return store.apply_peer_changes(sessions, messages, tombstones);
    };
    MergeResult rows = co_await run_blocking(*blocking, std::move(merge_rows));

    bool services_came = false;
    for (const std::string& note : files.notes)
        if (note.starts_with("services.json")) services_came = true;
    if (services_came) co_await take_in_services(engine, blocking);

    if (files.count + rows.sessions + rows.messages > 0) {
        changes::raise_change_stamp();
        const std::string sender = bundle.from ? bundle.from->name : std::string("another device");
        spdlog::info("sync: took in from {}: {} file(s) {}, {} chat(s), {} message(s)", sender, files.count,
                     notes_for_log(files.notes), rows.sessions, rows.messages);
    }
    co_return ApplyReport{files.count, rows.sessions, rows.messages};
}

std::pair<std::vector<Bundle>, std::vector<std::string>> split_bundle(const Bundle& bundle, uint64_t budget) {
    if (bundle.files.empty() && bundle.sessions.empty() && bundle.messages.empty() && bundle.tombstones.empty())
        return {{}, {}};
    Splitter split;
    split.budget = budget;

    // The tombstones travel whole in the first part, whatever their size.
    std::string tombstones_json;
    rec::write_value_json(tombstones_json, bundle.tombstones);
    split.size = tombstones_json.size() + kRowOverhead;
    split.current.tombstones = bundle.tombstones;

    // Files outside sessions/, then chats with their messages, then the chats' files.
    auto in_sessions = [](const FileData& f) { return f.path.starts_with("sessions/"); };
    for (const FileData& file : bundle.files)
        if (!in_sessions(file)) split.place(split.current.files, file, file_estimate(file), file.path);
    split.close_part();
    std::map<std::string, const SessionRow*> chats;
    for (const SessionRow& row : bundle.sessions) {
        const uint64_t estimate = serialize_session_row(row).size() + kRowOverhead;
        if (estimate <= budget) chats.emplace(row.id, &row);  // a chat held back is not repeated
        if (split.place(split.current.sessions, row, estimate, "chat " + row.id)) split.chats_here.insert(row.id);
    }
    for (const MessageRow& row : bundle.messages) {
        auto chat = chats.find(row.session_id);
        split.place_message(row, chat == chats.end() ? nullptr : chat->second);
    }
    split.close_part();
    for (const FileData& file : bundle.files)
        if (in_sessions(file)) split.place(split.current.files, file, file_estimate(file), file.path);
    split.close_part();

    for (Bundle& part : split.parts) part.from = bundle.from;
    return {std::move(split.parts), std::move(split.left_out)};
}

}  // namespace corvane
