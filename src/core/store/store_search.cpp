// The chat store's side of the chat search: the folded form of texts and the look-up in the trigram
// index that narrows which messages a search reads.
#include <algorithm>
#include <tuple>

#include "core/common/text.hpp"
#include "core/store/store.hpp"
#include "core/store/store_internal.hpp"

namespace corvane {

using store_detail::locked;

std::string search_fold(std::string_view text) {
    if (utf8_valid(text)) return utf8_lower(text);
    return utf8_lower(utf8_lossy(text));
}

namespace {

// The index's query for the words: distinct trigrams covering every word, each as a quoted phrase,
// all joined by AND. Nothing when a word has fewer than three characters, or holds a NUL (the index
// reads a query only up to one, and holds none).
std::optional<std::string> trigram_query(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    std::vector<std::string> trigrams;
    for (const std::string& word : words) {
        if (word.find('\0') != std::string::npos) return std::nullopt;
        std::vector<size_t> starts;  // the byte offset of each character, and the end
        for (size_t i = 0; i < word.size();) {
            starts.push_back(i);
            size_t next = i;
            if (!utf8_decode(word, next)) next = i + utf8_invalid_length(word, i);
            i = next;
        }
        if (starts.size() < 3) return std::nullopt;
        starts.push_back(word.size());
        // Trigrams that together cover the word, side by side and the last one flush with its end:
        // they narrow about as well as all of them, and each trigram left out is a list of messages
        // the index need not read.
        const size_t last = starts.size() - 4;
        for (size_t k = 0;; k = std::min(k + 3, last)) {
            std::string trigram = word.substr(starts[k], starts[k + 3] - starts[k]);
            if (std::find(trigrams.begin(), trigrams.end(), trigram) == trigrams.end()) trigrams.push_back(std::move(trigram));
            if (k == last) break;
        }
    }
    std::string query;
    for (const std::string& trigram : trigrams) {
        if (!query.empty()) query += " AND ";
        query += '"';
        for (char c : trigram) {
            if (c == '"') query += '"';
            query += c;
        }
        query += '"';
    }
    return query;
}

}  // namespace

std::optional<std::vector<ChatMessage>> ChatStore::messages_containing(const std::vector<std::string>& words,
                                                                       size_t max_messages,
                                                                       const std::unordered_set<std::string>* chats) const {
    const std::optional<std::string> query = trigram_query(words);
    if (!query) return std::nullopt;
    return locked(*shared_, [&](sql::Database& db) -> std::optional<std::vector<ChatMessage>> {
        // The index's rows first, without their messages: too many candidates end the look-up before
        // any message is read.
        std::vector<int64_t> rows;
        {
            auto match = db.prepare("SELECT rowid FROM message_search WHERE message_search MATCH ?1");
            match.bind(1, *query);
            while (match.step()) {
                if (rows.size() == max_messages) return std::nullopt;
                rows.push_back(match.int64(0));
            }
        }
        // Then each candidate's message; one deleted meanwhile is no candidate any more.
        auto message = db.prepare(
            "SELECT m.id, m.session_id, m.role, m.content, m.model, m.created_at, m.kind, m.data, m.rowid "
            "FROM message_search_rows r JOIN messages m ON m.id = r.id WHERE r.n = ?1");
        struct Found {
            std::string created_at;  // as stored: list_messages orders by this text, then by rowid
            int64_t rowid;
            ChatMessage message;
        };
        std::vector<Found> found;
        for (const int64_t n : rows) {
            message.reset();
            message.bind(1, n);
            if (!message.step()) continue;
            if (chats && !chats->contains(std::string(message.text_view(1)))) continue;
            found.push_back(Found{message.text(5), message.int64(8), store_detail::read_message(message)});
        }
        std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
            return std::tie(a.message.session_id, a.created_at, a.rowid) < std::tie(b.message.session_id, b.created_at, b.rowid);
        });
        std::vector<ChatMessage> out;
        out.reserve(found.size());
        for (Found& f : found) out.push_back(std::move(f.message));
        return out;
    });
}

}  // namespace corvane
