// What the chats read from files and peers: a Recently-deleted item's record (item.json), a
// tombstone file, a kept chat of an item, another computer's reply relayed as this node's answer,
// and the model's answer when a chat is turned into a skill. The first byte picks the reader; the
// rest is what it reads.
//
// Properties: a record that reads writes back as a text that reads as the same record; a
// tombstone's path that the clean-up accepts stays below the account folder, and a trash id it
// accepts names one entry directly inside trash/; a relayed
// answer keeps a status of 100 to 999 and only headers that can be sent, or is 502 with none; a
// skill file always begins with its front matter and the cleaned answer has no outer white space.
#include "core/chat/chat_skill.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/housekeeping/cleanup.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "fuzz/fuzz_support.hpp"
#include "core/store/store_records.hpp"
#include "server/api/answers.hpp"

namespace corvane::fuzz {
namespace {

template <class R>
void record(std::string_view text, std::optional<R> (*parse)(std::string_view), std::string (*write)(const R&)) {
    const auto first = parse(text);
    if (!first) return;
    const std::string again = write(*first);
    const auto second = parse(again);
    if (!second) broken("a record does not read back from its own text", again);
    if (!(*second == *first)) broken("a record reads back changed", again);
    if (write(*second) != again) broken("a record's text is not stable", again);
}

// What the clean-up and restoring accept of a tombstone never leads out of the account folder.
void tomb_places(std::string_view text) {
    const auto tomb = parse_tomb(text);
    if (!tomb) return;
    const std::filesystem::path account("/account");
    if (is_safe_relative_path(tomb->path)) {
        const std::string joined = (account / tomb->path).lexically_normal().string();
        if (!joined.starts_with("/account/")) broken("an accepted tombstone path leads out", tomb->path);
    }
    if (tomb->trash && is_trash_item_id(*tomb->trash)) {
        const auto item = (account / "trash" / *tomb->trash).lexically_normal();
        if (item.parent_path() != account / "trash") broken("an accepted trash id is no entry of trash/", *tomb->trash);
    }
}

// A kept chat that reads writes back as the same chat.
void kept_chat(std::string_view text) {
    KeptChat first;
    try {
        first = parse_kept_chat(text);
    } catch (const Error&) {
        return;
    }
    const std::string again = serialize_kept_chat(first);
    if (!(parse_kept_chat(again) == first)) broken("a kept chat reads back changed", again);
}

// The status is the first two bytes; then one header a line, "<name>:<value>".
void relayed(std::string_view input) {
    if (input.size() < 2) return;
    http::RelayedReply reply;
    reply.status = static_cast<int16_t>(static_cast<uint8_t>(input[0]) << 8 | static_cast<uint8_t>(input[1]));
    for_each_line(input.substr(2), [&](std::string_view line) {
        const size_t colon = line.find(':');
        reply.headers.emplace_back(line.substr(0, colon),
                                   colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
        return true;
    });
    const http::Response answer = http::forward_reply(std::move(reply));
    if (answer.status == 502 && answer.headers.empty()) return;
    if (answer.status < 100 || answer.status > 999) broken("a relayed status out of range", input);
    for (const auto& [name, value] : answer.headers) {
        if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos)
            broken("a relayed header name that cannot be sent", name);
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            broken("a relayed header value that cannot be sent", value);
    }
}

void skill_answer(std::string_view answer) {
    const std::string cleaned = clean_skill_answer(answer);
    if (trim_whitespace(cleaned) != cleaned) broken("a cleaned skill answer with outer white space", cleaned);
    if (cleaned.size() > answer.size()) broken("a cleaned skill answer grew", cleaned);
    const std::string file = skill_file_text(cleaned, "a-skill", "Agent");
    if (!file.starts_with("---")) broken("a skill file without its front matter", file);
    if (!file.ends_with(cleaned)) broken("a skill file without the answer at its end", file);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 5) {
        case 0: record<Item>(rest, parse_item, item_text); break;
        case 1:
            record<Tomb>(rest, parse_tomb, tomb_text);
            tomb_places(rest);
            break;
        case 2: relayed(rest); break;
        case 3: skill_answer(rest); break;
        default: kept_chat(rest); break;
    }
}
