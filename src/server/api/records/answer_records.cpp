// The JSON forms of the chat, tool-server and automation answers.
#include "server/api/records/answer_records.hpp"

#include "core/common/text.hpp"
#include "core/config/records_codec.hpp"

namespace corvane {

// One chat of the chat list: the store's row with its times in the answers' form.
struct ChatListModel {
    std::string provider;
    std::string model;
};
struct ChatListItem {
    std::string id;
    std::string agent;
    // None is written as null, not left out, since the table marks it optional.
    std::optional<std::string> project;
    std::string title;
    ChatListModel model;
    // Both times have been through to_answer_time before they are put here.
    std::string created_at;
    std::string updated_at;
    // None leaves the member out altogether, unlike project.
    std::optional<std::string> shared;  // the chat's sharing, where it is shared
};

// The members a chat served by another computer ends with: that computer and its name and state,
// which change without the store changing.
struct ChatListHome {
    // These follow the chat's own members inside the same JSON object, in the order of the
    // ChatListHome table.
    std::string home;
    std::string home_name;
    bool home_online = false;
};

}  // namespace corvane

namespace corvane::rec {

template <>
struct RecordTraits<McpToolEntry> {
    static constexpr const char* name = "McpToolEntry";
    // The order here is the order in which the members are written.
    static constexpr auto fields =
        std::make_tuple(field("server", &McpToolEntry::server), field("name", &McpToolEntry::name),
                        field("description", &McpToolEntry::description));
};

// The text in data goes out as JSON itself, not as a quoted string, so it has to be valid JSON
// before the record is written; message_row_entry sees to that. A missing model or data is written
// as null.
CVN_RECORD(MessageRowEntry, required("id", &MessageRowEntry::id), required("session_id", &MessageRowEntry::session_id),
           required("role", &MessageRowEntry::role), required("content", &MessageRowEntry::content),
           optional("model", &MessageRowEntry::model), required("kind", &MessageRowEntry::kind),
           optional_json_text("data", &MessageRowEntry::data), required("created_at", &MessageRowEntry::created_at),
           required("origin_node", &MessageRowEntry::origin_node))

CVN_RECORD(ChatListModel, required("provider", &ChatListModel::provider), required("model", &ChatListModel::model))
CVN_RECORD(ChatListItem, required("id", &ChatListItem::id), required("agent", &ChatListItem::agent),
           optional("project", &ChatListItem::project), required("title", &ChatListItem::title),
           required("model", &ChatListItem::model), required("created_at", &ChatListItem::created_at),
           required("updated_at", &ChatListItem::updated_at), omit_in_json("shared", &ChatListItem::shared))
CVN_RECORD(ChatListHome, required("home", &ChatListHome::home), required("home_name", &ChatListHome::home_name),
           required("home_online", &ChatListHome::home_online))

CVN_RECORD(ContextSummary, required("folded", &ContextSummary::folded), required("id", &ContextSummary::id),
           required("made", &ContextSummary::made))
CVN_RECORD(ChatContext, required("compact_at", &ChatContext::compact_at), required("limit", &ChatContext::limit),
           required("live", &ChatContext::live), required("messages", &ChatContext::messages),
           optional("summary", &ChatContext::summary), required("used", &ChatContext::used))
CVN_RECORD(CompactAnswer, optional("message", &CompactAnswer::message), required("ok", &CompactAnswer::ok))
CVN_RECORD(ParticipantsAnswer, required("agents", &ParticipantsAnswer::agents),
           omit_in_json("ok", &ParticipantsAnswer::ok))
CVN_RECORD(InterviewAnswer, required("on", &InterviewAnswer::on))
CVN_RECORD(TrashedAnswer, omit_in_json("id", &TrashedAnswer::id), required("ok", &TrashedAnswer::ok),
           required("summary", &TrashedAnswer::summary))
CVN_RECORD(SavedAnswer, required("id", &SavedAnswer::id), required("ok", &SavedAnswer::ok))
CVN_RECORD(RefusedAnswer, omit_in_json("detail", &RefusedAnswer::detail), required("error", &RefusedAnswer::error),
           required("ok", &RefusedAnswer::ok))
CVN_RECORD(TestedModels, required("models", &TestedModels::models), required("ok", &TestedModels::ok))

}  // namespace corvane::rec

namespace corvane {

using nlohmann::json;

// The writers are instantiated here, after the tables they need, so that other units can link to
// them. An answer record that is to be written through record_to_json elsewhere needs its line
// too.
template nlohmann::ordered_json record_to_json<ChatContext>(const ChatContext&);
template nlohmann::ordered_json record_to_json<CompactAnswer>(const CompactAnswer&);
template nlohmann::ordered_json record_to_json<ParticipantsAnswer>(const ParticipantsAnswer&);
template nlohmann::ordered_json record_to_json<InterviewAnswer>(const InterviewAnswer&);
template nlohmann::ordered_json record_to_json<TrashedAnswer>(const TrashedAnswer&);
template nlohmann::ordered_json record_to_json<SavedAnswer>(const SavedAnswer&);
template nlohmann::ordered_json record_to_json<RefusedAnswer>(const RefusedAnswer&);
template nlohmann::ordered_json record_to_json<TestedModels>(const TestedModels&);
using nlohmann::ordered_json;

template nlohmann::ordered_json record_to_json<McpToolEntry>(const McpToolEntry&);

namespace {

// Builds a JSON array with one element per item, in the order given; an empty list gives [] and
// not null, because the array is made before the loop.
template <class T, class Write>
ordered_json list_json(const std::vector<T>& items, Write write) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(write(item));
    return out;
}

// The answer's text with bytes that are not UTF-8 replaced, so that it stays JSON (structure is
// ASCII, so only the texts inside change).
std::string valid_text(std::string text) { return utf8_valid(text) ? std::move(text) : utf8_lossy(text); }

}  // namespace

ordered_json session_entry_json(const SessionEntry& session) { return ordered_json(session); }

// Takes the row by value and moves its texts out, so a caller that passes an rvalue gives up the
// row's contents without copying them.
MessageRowEntry message_row_entry(MessageRow row) {
    // Going through Role and back turns a stored text that is no known role into "user".
    const Role role = role_from_text(row.role);
    // The values fill the members by position, so this order has to follow the declaration of
    // MessageRowEntry; several neighbours are strings, and a swap would still compile.
    MessageRowEntry e{std::move(row.id),
                      std::move(row.session_id),
                      std::string(role_text(role)),
                      std::move(row.content),
                      std::move(row.model),
                      row.kind.empty() ? std::string("text") : std::move(row.kind),
                      std::move(row.data),
                      std::move(row.created_at),
                      std::move(row.origin_node)};
    // Stored data that is not JSON reads as none.
    if (e.data && !json::accept(*e.data)) e.data.reset();
    return e;
}

// Writes the rows straight into one string instead of building a JSON tree, then repairs the text
// once at the end.
std::string message_rows_answer(std::vector<MessageRow> rows) {
    // The answer's size known closely beforehand: the members' names and marks are under 128 bytes a
    // row, the texts grow only where they are escaped.
    size_t size = 2;
    // The role, and a kind filled in as "text", are not counted; the 128 bytes a row leave room
    // for them. An estimate that falls short costs a reallocation, not a wrong answer.
    for (const MessageRow& row : rows)
        size += 128 + row.id.size() + row.session_id.size() + row.content.size() + row.model.value_or("").size() +
                row.kind.size() + row.data.value_or("").size() + row.created_at.size() + row.origin_node.size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (MessageRow& row : rows) {
        // Only the opening bracket makes the size 1, so the first row gets no comma and each later
        // one does.
        if (out.size() > 1) out += ',';
        rec::write_record_json(out, message_row_entry(std::move(row)));
    }
    out += ']';
    return valid_text(std::move(out));
}

namespace {

// The caller makes sure that from + count lies within t, as the indexing is unchecked.
bool digits_at(std::string_view t, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// Expects digits that digits_at has already accepted; with at most four of them, as here, the int
// cannot overflow.
int number_at(std::string_view t, size_t from, size_t count) {
    int n = 0;
    for (size_t i = from; i < from + count; ++i) n = n * 10 + (t[i] - '0');
    return n;
}

// Whether `t` is exactly what stored_time writes: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9
// digits whose last three are not all zero (as few as the value needs), "+00:00"; a real date in
// the years a time of nanoseconds reaches whole, and no leap second.
bool in_store_form(std::string_view t) {
    constexpr size_t kWhole = 25;  // "2025-03-01T09:30:00+00:00"
    // The length test comes first, since the fixed positions read below all lie within 25
    // characters.
    if (t.size() < kWhole || !t.ends_with("+00:00")) return false;
    const size_t fraction = t.size() - kWhole;  // with its dot
    // The dot plus 3, 6 or 9 digits gives 4, 7 or 10, and 0 means no fraction at all.
    if (fraction != 0 && fraction != 4 && fraction != 7 && fraction != 10) return false;
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
    if (!digits_at(t, 0, 4) || !digits_at(t, 5, 2) || !digits_at(t, 8, 2) || !digits_at(t, 11, 2) ||
        !digits_at(t, 14, 2) || !digits_at(t, 17, 2))
        return false;
    if (fraction > 0) {
        if (t[19] != '.' || !digits_at(t, 20, fraction - 1)) return false;
        // For .500000 the fraction is 7, so the last three digits start at 23 and are 000: the
        // text is refused because .500 would do. In .500 they start at 20 and are 500, which
        // passes.
        if (t.substr(19 + fraction - 3, 3) == "000") return false;
    }
    const int year = number_at(t, 0, 4), month = number_at(t, 5, 2), day = number_at(t, 8, 2);
    // The month is checked before it indexes kDays below. Signed 64-bit nanoseconds around 1970
    // run from within 1677 to within 2262, so 1678 to 2261 are the years covered from end to end.
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year, as 400 divides it; 1900 is not.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // February has 29 in the table, so the 29th passes the first test and the leap test decides
    // it.
    if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
    return number_at(t, 11, 2) < 24 && number_at(t, 14, 2) < 60 && number_at(t, 17, 2) < 60;
}

// Repairs what was appended to `out` from `from` on when it is not UTF-8. Repairing pieces that
// begin and end at ASCII bytes gives what repairing the whole text would.
void repair_from(std::string& out, size_t from) {
    // The view points into out, so the repaired copy has to be made before out is cut back.
    const std::string_view piece = std::string_view(out).substr(from);
    if (utf8_valid(piece)) return;
    std::string repaired = utf8_lossy(piece);
    out.resize(from);
    out += repaired;
}

}  // namespace

// The quick path avoids parsing a date for each time in a long list; in_store_form has to be
// strict, because whatever it accepts is not looked at again.
void to_answer_time(std::string& stored) {
    if (in_store_form(stored)) {
        // Drops the six characters of "+00:00": 2025-03-01T09:30:00+00:00 goes from 25 characters
        // to 19, and the Z makes it 20.
        stored.resize(stored.size() - 6);
        stored += 'Z';
    } else {
        stored = json_time(read_stored_time(stored));
    }
}

// Relies on listed and served_by having an entry for each index of chats. The rows and home ids
// are moved out on the way, so the facts cannot be used for a second list.
ListText chat_list_text(ListFacts& facts) {
    ListText out;
    std::string& text = out.text;
    size_t size = 2;
    for (const SessionRow& row : facts.chats)
        size += 128 + row.id.size() + row.agent.size() + row.project.value_or("").size() + row.title.size() +
                row.provider.size() + row.model.size() + row.created_at.size() + row.updated_at.size();
    text.reserve(size);
    text += '[';
    // One item serves all chats, so each pass has to set every member, or a value of the chat
    // before would show up in the next.
    ChatListItem item;
    for (size_t i = 0; i < facts.chats.size(); ++i) {
        if (!facts.listed[i]) continue;
        SessionRow& row = facts.chats[i];
        // Tested on the text and not on i, since the first chats may have been skipped as not
        // listed.
        if (text.size() > 1) text += ',';
        const size_t start = text.size();
        // Has to come before the next line, which moves row.id away and would leave nothing to
        // look up.
        auto shared = facts.shared.find(row.id);
        item.id = std::move(row.id);
        item.agent = std::move(row.agent);
        item.project = std::move(row.project);
        item.title = std::move(row.title);
        item.model.provider = std::move(row.provider);
        item.model.model = std::move(row.model);
        to_answer_time(row.created_at);
        to_answer_time(row.updated_at);
        item.created_at = std::move(row.created_at);
        item.updated_at = std::move(row.updated_at);
        if (shared != facts.shared.end()) item.shared = shared->second;
        else item.shared.reset();
        // A chat served elsewhere stays open: chat_list_answer ends it with its home.
        if (facts.served_by[i]) rec::write_record_json_open(text, item);
        else rec::write_value_json(text, item);
        // Repairing can change the length, so it has to happen before the position of the home is
        // taken.
        repair_from(text, start);
        // The position is the end of the still open object, just where chat_list_answer inserts
        // the home's members and the closing brace.
        if (facts.served_by[i]) out.homes.push_back({text.size(), std::move(*facts.served_by[i])});
    }
    text += ']';
    return out;
}

// Needs at least as many homes as text.homes, matched by index. The kept text is only read, so it
// can serve further requests with other names and states.
std::string chat_list_answer(const ListText& text, const std::vector<HomeState>& homes) {
    size_t size = text.text.size();
    for (size_t k = 0; k < text.homes.size(); ++k) size += 64 + text.homes[k].node.size() + homes[k].name.size();
    std::string out;
    out.reserve(size);
    size_t from = 0;
    for (size_t k = 0; k < text.homes.size(); ++k) {
        const ListText::Home& home = text.homes[k];
        // Copies the stretch since the last cut. With homes at 120 and 300, the passes copy 0 to
        // 120 and 120 to 300, each followed by that home's members, and the rest comes after the
        // loop.
        out.append(text.text, from, home.at - from);
        from = home.at;
        const size_t start = out.size();
        rec::write_record_json_continued(out, ChatListHome{home.node, homes[k].name, homes[k].online});
        // The kept text was repaired when it was made, so only the newly written members need
        // checking.
        repair_from(out, start);
    }
    // Without homes this copies the whole text, as from is still 0.
    out.append(text.text, from);
    return out;
}

ordered_json session_entries_json(const std::vector<SessionEntry>& sessions) {
    return list_json(sessions, session_entry_json);
}

ordered_json message_entry_json(const MessageEntry& message) { return ordered_json(message); }

ordered_json message_entries_json(const std::vector<MessageEntry>& messages) {
    return list_json(messages, message_entry_json);
}

// Goes through chat_message_to_value and gives a plain json, so the members' order differs from
// that of message_entry_json.
json message_entry_value(const MessageEntry& message) { return chat_message_to_value(message); }

ordered_json mcp_tools_json(const std::vector<McpToolEntry>& tools) {
    return list_json(tools, [](const McpToolEntry& t) { return record_to_json(t); });
}

ordered_json triggers_json(const std::vector<TriggerConfig>& triggers) {
    return list_json(triggers, [](const TriggerConfig& t) { return record_to_json(t); });
}

}  // namespace corvane
