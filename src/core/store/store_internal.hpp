// Inside the chat store: the shared connection, the lock discipline and the sync-log append.
// Only the store's own .cpp files include this.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "core/common/error.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

namespace corvane {

struct ChatStore::Shared {
    explicit Shared(sql::Database database) : db(std::move(database)) {}

    // A stored message as list_messages reads it: its place in the order (the stored time as
    // written, then the row number) beside the message.
    struct KeptMessage {
        std::string created_at;
        int64_t rowid = 0;
        ChatMessage message;
    };
    // The place of a kept message in the order of list_messages.
    struct Place {
        std::string created_at;
        int64_t rowid = 0;
    };
    // A chat's messages as list_messages last read them, with what tells whether the table still
    // holds exactly them: how many rows the chat has, its highest row number and that row's id, and
    // the data_version (which moves with every other connection's commit). This store never changes
    // a message once stored, so while no other connection wrote, rows with higher numbers are all
    // that a later read needs to take in. `own` is this connection's count of changed rows when the
    // kept messages were last known to be the chat's: while neither it nor the data_version moved,
    // nothing was written at all and the kept messages are the chat's as they are. add_message
    // adds its message to a kept chat that was current, so that a chat's own new messages keep it so.
    // `messages` is handed out as it is (message_snapshot): while anybody else holds it, it is never
    // changed, and a change is made to a copy that takes its place. `places` goes with it, entry by
    // entry.
    struct KeptChat {
        std::string chat_id;
        int64_t others = 0;
        int64_t own = 0;
        int64_t count = 0;
        int64_t last_rowid = 0;
        std::string last_id;
        size_t bytes = 0;
        std::vector<Place> places;
        std::shared_ptr<std::vector<ChatMessage>> messages;
    };

    std::mutex mutex;
    sql::Database db;
    // Set when an operation ended by something other than a database error (an internal failure):
    // later operations refuse to go on as if nothing had happened.
    bool broken = false;
    // Set by ChatStore::close: the connection is gone and every later operation refuses.
    bool closed = false;
    // The chats list_messages read most recently, the most recent first, and the chats it read once
    // and did not keep (a chat is kept from its second read, so that a pass over every chat keeps
    // none). Guarded by `mutex`.
    std::list<KeptChat> kept_chats;
    std::list<std::string> read_once;
};

namespace store_detail {

// Runs `work(db)` holding the store's lock for the whole of it.
template <class Work>
auto locked(ChatStore::Shared& shared, Work&& work) -> decltype(work(shared.db)) {
    std::lock_guard lock(shared.mutex);
    if (shared.closed) throw Error("the chat store is closed");
    if (shared.broken) throw Error("the chat store stopped after an internal failure; open it again");
    try {
        return work(shared.db);
    } catch (const Error&) {
        throw;
    } catch (...) {
        shared.broken = true;
        throw;
    }
}

// Whether a message with this role text and kind is one the chat search reads (and so indexes):
// kind "text", role neither "system" nor "tool".
bool searched_message(std::string_view role, std::string_view kind);

// Adds one message to the chat search's index. Called inside the operation that adds the message,
// under its lock and transaction.
void index_message(sql::Database& db, const std::string& id, std::string_view content);

// Reads a message from the columns id, session_id, role, content, model, created_at, kind, data.
ChatMessage read_message(const sql::Statement& st);

// Reads the nine columns of a `sessions` or `messages` row (in declared order) from the statement.
SessionRow read_session_row(const sql::Statement& st);
MessageRow read_message_row(const sql::Statement& st);

// A chat's stored row (none when there is no such chat) and its messages' rows, oldest first, as
// export_session and export_session_messages give them.
std::optional<SessionRow> session_row(sql::Database& db, const std::string& id);
std::vector<MessageRow> session_message_rows(sql::Database& db, const std::string& session_id);

}  // namespace store_detail
}  // namespace corvane
