// The chat store: the account's SQLite database of chats (`mossgate.db` in the account folder).
//
// It keeps the chats, their messages, the append-only sync log of changes made on this computer, a
// small key-value table for other subsystems and the tombstones of deleted chats. A `ChatStore` is a
// cheap handle: copies share one connection behind one mutex, closed when the last copy goes. Every
// operation is short and synchronous (run it on the blocking pool), holds the mutex from start to
// end (the backup copy excepted: see copy_chat_store) and throws Error carrying the database's own
// message on a failure. An operation that writes more than one row (a change and its sync-log row, a
// deletion and its tombstone, a merge) is one transaction: after a failure or a crash nothing of it
// is left.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/store/store_records.hpp"

namespace corvane {

// The file name of the chat database inside the account folder.
inline constexpr const char* kChatDbName = "mossgate.db";

inline std::filesystem::path chat_db_path(const std::filesystem::path& account_dir) {
    return account_dir / kChatDbName;
}

// What changed after a given time: chats, messages and tombstones.
struct ChangeSet {
    std::vector<SessionRow> sessions;
    std::vector<MessageRow> messages;
    std::vector<Tombstone> tombstones;
    // Set when the messages stopped short of the newest for the byte budget: the created_at of the
    // last one taken. Every message stamped up to it is in `messages`, none stamped after it.
    std::optional<std::string> messages_cut_at;
};

// What a merge took in: chats deleted or inserted/updated, and messages inserted.
struct MergeResult {
    uint64_t sessions = 0;
    uint64_t messages = 0;

    bool operator==(const MergeResult&) const = default;
};

// Where the database stands: two equal values read from one store mean that nothing was written in
// between, by this store or by any other connection to the file (SQLite's count of the rows this
// store's connection changed, and its data_version, which moves with every other connection's
// commit). A cache of what was read keeps the value read before it read.
struct StoreVersion {
    int64_t own_changes = 0;
    int64_t others = 0;

    bool operator==(const StoreVersion&) const = default;
};

// A message for add_messages_removing: what add_message takes.
struct NewMessage {
    Role role = Role::assistant;
    std::string content;
    std::optional<std::string> model;
    std::string kind;
    std::optional<nlohmann::ordered_json> data;
};

class ChatStore {
public:
    // The node id the store writes as `origin_node` and as the sync log's `node_id`.
    const std::string& node_id() const { return node_id_; }

    // Writes the write-ahead log into the database file and closes the connection of every copy of
    // this handle: later operations throw Error("the chat store is closed"), never write. For a
    // restore that replaces the database file. Closing twice is no error. Throws the database's
    // error when the checkpoint fails (the store is closed all the same).
    void close() const;

    // ---- chats ----
    std::optional<Session> get_session(const std::string& id) const;
    // All chats, or those of one agent (exact match); the most recently changed first; at most `limit`
    // when one is given.
    std::vector<Session> list_sessions(const std::optional<std::string>& agent,
                                       std::optional<uint64_t> limit = std::nullopt) const;
    // The same chats as stored rows (times and all texts as written), in the same order.
    std::vector<SessionRow> list_session_rows(const std::optional<std::string>& agent) const;
    // A page of those rows: at most `limit`, after the chat `after` names (none: from the newest),
    // equal times by the order of adding, newest first, as the whole list has them. Reads through the
    // index that serves the order, so only the page (and one more, to know that more follow).
    struct RowPlace {
        std::string updated_at;  // as stored
        int64_t row = 0;         // the chat's row number in the file
        bool operator==(const RowPlace&) const = default;
    };
    struct RowPage {
        std::vector<SessionRow> rows;
        std::optional<RowPlace> next;  // where the page after starts; none after the last
    };
    RowPage list_session_page(const std::optional<std::string>& agent, const std::optional<RowPlace>& after,
                              int64_t limit) const;
    StoreVersion version() const;
    Session create_session(const std::string& agent, const std::optional<std::string>& project,
                           const std::string& title, const ModelRef& model) const;
    void set_session_title(const std::string& id, const std::string& title) const;
    void set_session_model(const std::string& id, const ModelRef& model) const;
    void move_session(const std::string& id, const std::string& agent, const std::optional<std::string>& project) const;
    // Removes the chat with its messages and leaves (or renews) its tombstone.
    void delete_session(const std::string& id) const;
    // The same, after handing the chat's row and messages (oldest first) to `keep`, all in one
    // transaction: no message written meanwhile, by this store or another connection, is deleted
    // without `keep` having had it. When `keep` throws, nothing is deleted and its exception goes on
    // to the caller. False, with `keep` not called and nothing deleted, when there is no such chat.
    using KeepChat = std::function<void(KeptChat chat)>;
    bool delete_session_kept(const std::string& id, const KeepChat& keep) const;
    std::optional<std::string> session_origin_node(const std::string& id) const;

    // ---- messages ----
    // The chat's messages, oldest first (equal times in the order of adding).
    std::vector<ChatMessage> list_messages(const std::string& session_id) const;
    // The same messages, shared instead of copied: a chat the store keeps is handed out as the kept
    // list itself, which never changes once handed out (a later change to the chat is kept in a new
    // list), so it may be held and read on any thread without the store's lock.
    std::shared_ptr<const std::vector<ChatMessage>> message_snapshot(const std::string& session_id) const;
    // The number of the chat's messages and the id of its newest ("" when it has none).
    std::pair<int64_t, std::string> message_count_and_last(const std::string& session_id) const;
    // Stores a message and renews its chat's `updated_at` to the message's time. `data` is stored
    // with its members in the order given (a record's declared order stays as written).
    ChatMessage add_message(const std::string& session_id, Role role, const std::string& content,
                            const std::optional<std::string>& model, const std::string& kind,
                            const std::optional<nlohmann::ordered_json>& data) const;
    // Stores the messages in order, each as add_message does, and removes the key-value entries
    // `keys`, in one transaction. When there is no such chat, only the entries are removed; false then.
    bool add_messages_removing(const std::string& session_id, const std::vector<NewMessage>& messages,
                               const std::vector<std::string>& keys) const;

    // ---- chat search ----
    // The messages a chat search reads (kind "text", role neither "system" nor "tool") that may hold
    // every one of `words` (each already in search_fold form): every message that does is among them,
    // and so may be some that do not, so the caller checks each one itself. Within a chat they come in
    // the order of list_messages; chats follow each other in no set order. Nothing when the index
    // cannot narrow the search: no word, a word of fewer than 3 characters, or more than
    // `max_messages` candidates in the whole store. With `chats`, only the candidates of those chats
    // are given. Messages are indexed only when added through this store.
    std::optional<std::vector<ChatMessage>> messages_containing(const std::vector<std::string>& words,
                                                                size_t max_messages,
                                                                const std::unordered_set<std::string>* chats = nullptr) const;

    // ---- key-value table ----
    std::optional<std::string> kv_get(const std::string& k) const;
    void kv_set(const std::string& k, const std::string& v) const;
    // Stores the entry only when the key has none yet; gives whether it did. Of two callers at once
    // with the same key, exactly one is told yes.
    bool kv_add(const std::string& k, const std::string& v) const;
    // Removes the entry, if there is one.
    void kv_remove(const std::string& k) const;
    // Entries whose key begins with exactly `prefix`, byte for byte.
    std::vector<std::pair<std::string, std::string>> kv_list_prefix(const std::string& prefix) const;

    // ---- sync log ----
    // Up to `limit` rows with `seq` greater than `after`, in `seq` order, each as an object with
    // "seq", "node_id", "ts", "entity", "entity_id", "op" and "payload" (null when not JSON).
    std::vector<nlohmann::json> read_sync_log(int64_t after, int64_t limit) const;
    // The same rows as the JSON text of one array, byte for byte what writing read_sync_log's values
    // compactly gives (members by name, invalid UTF-8 replaced): a stored payload already in that
    // form (as this store writes them) is copied as it is, any other read and written again.
    std::string sync_log_json(int64_t after, int64_t limit) const;

    // ---- peers ----
    std::vector<SessionDigest> session_digests() const;
    std::vector<Tombstone> list_tombstones() const;
    // Chats, messages (oldest first) and tombstones stamped strictly after `since` (compared as text).
    // The messages stop once their texts reach `message_budget` bytes, after the last one stamped
    // with the same time as the one that reached it (messages_cut_at tells where).
    ChangeSet changes_since(const std::string& since,
                            uint64_t message_budget = std::numeric_limits<uint64_t>::max()) const;
    // The chats among `ids` that exist, in the order of `ids`.
    std::vector<SessionRow> export_session(const std::vector<std::string>& ids) const;
    std::vector<MessageRow> export_session_messages(const std::string& session_id) const;
    // Stores a chat brought back from Recently deleted, with its messages, and their upsert rows of
    // the sync log, in one transaction, so the other computers follow. The ids must be new here:
    // an id already stored fails the whole call, and nothing of it is kept.
    void restore_chat(const SessionRow& chat, const std::vector<MessageRow>& messages) const;
    // Merges what another computer sent: tombstones first (they delete), then chats (newer wins,
    // tombstoned ones never come back), then messages (only new ones, only into chats that exist).
    // Writes no sync-log row.
    MergeResult apply_peer_changes(const std::vector<SessionRow>& sessions, const std::vector<MessageRow>& messages,
                                   const std::vector<Tombstone>& tombstones) const;

    struct Shared;  // the connection and its mutex

private:
    friend ChatStore open_chat_store(const std::filesystem::path& path, const std::string& node_id);
    friend void copy_chat_store(const ChatStore& store, const std::filesystem::path& dest,
                                const std::function<void()>& while_reading);
    ChatStore(std::string node_id, std::shared_ptr<Shared> shared)
        : node_id_(std::move(node_id)), shared_(std::move(shared)) {}

    std::string node_id_;
    std::shared_ptr<Shared> shared_;
};

// The form in which the chat search compares texts: invalid UTF-8 repaired (one U+FFFD per maximal
// invalid subpart), then full Unicode lower case.
std::string search_fold(std::string_view text);

// Opens (creating when missing; the folder must exist) the chat database at `path`, brings its schema
// up to date and returns the store.
ChatStore open_chat_store(const std::filesystem::path& path, const std::string& node_id);

// Writes a consistent copy of the whole database to `dest`: one snapshot, read through a connection
// of its own, so the store's operations go on meanwhile (what they commit after the snapshot is not
// in the copy). `while_reading`, when given, runs once the snapshot is taken and before any page is
// copied.
void copy_chat_store(const ChatStore& store, const std::filesystem::path& dest,
                     const std::function<void()>& while_reading = {});

}  // namespace corvane
