/*
 * Reads a chat's stored ratings through `entries_under` and reduces each record to one integer
 * with `rating_of`.
 */
#include "core/chat/ratings.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "core/chat/chat_list.hpp"
#include "core/common/json_strict.hpp"
#include "core/store/store.hpp"

namespace corvane {

int64_t rating_of(const nlohmann::json& record) {
    if (!record.is_object()) return 0;
    auto r = record.find("rating");
    if (r == record.end() || !r->is_number_integer()) return 0;
    // Tested before the signed read, where 9223372036854775808 would turn negative.
    if (r->is_number_unsigned() && r->get<uint64_t>() > uint64_t(INT64_MAX)) return 0;
    return r->get<int64_t>();
}

nlohmann::json chat_ratings(const ChatStore& store, const std::string& chat_id) {
    nlohmann::json out = nlohmann::json::object();
    std::map<std::string, std::string> entries;
    try {
        // The closing dot keeps chat "1" from also matching the entries of chat "12".
        entries = entries_under(store, "feedback." + chat_id + ".");
    } catch (const std::exception&) {
        return out;  // no ratings can be read: none are shown
    }
    for (const auto& [message_id, text] : entries) {
        if (message_id.empty()) continue;
        out[message_id] = rating_of(try_parse_json_strict(text));
    }
    return out;
}

}  // namespace corvane
