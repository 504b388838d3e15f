// What a turn reads from outside: a picture handed to a model (any bytes a person or a tool gives),
// the client state a phone carrier sends back, a stored tool call record, and the account service's
// list of computers, the name a person gives an attachment, and the message a model's mail read call
// names. The first byte picks the reader; the
// rest is what it reads.
//
// Properties: a picture is prepared as Base64 of a JPEG whose sides fit the model's limit, or fails
// with Error; a client state we encoded decodes to the same value and a decoded one is a JSON value;
// a tool record that reads writes back as the same record; the computer map holds one entry per
// distinct node id with the last item's name and presence; an attachment's stored name is one plain
// name in its folder (never empty, ".", "..", a hidden name or one with a separator, NUL or line
// break, never padded with spaces) and stays as it is when made safe again; a message uid read is
// from 1 to 4294967295 and reads the same again as a number and as a text, and anything else is
// refused with Error.
#include <boost/beast/core/detail/base64.hpp>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/phone/phone_line.hpp"
#include "core/pictures/pictures.hpp"
#include "core/common/text.hpp"
#include "core/connectors/mail_tools.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/turn/node_map.hpp"
#include "core/turn/tool_event.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void picture(std::string_view bytes) {
    PreparedPicture prepared;
    try {
        prepared = prepare_picture(bytes);
    } catch (const Error& e) {
        if (std::string_view(e.what()).empty()) broken("a picture refusal without a text");
        return;
    }
    if (prepared.mime != "image/jpeg") broken("a prepared picture of another type", prepared.mime);
    std::string jpeg(boost::beast::detail::base64::decoded_size(prepared.data.size()), '\0');
    jpeg.resize(boost::beast::detail::base64::decode(jpeg.data(), prepared.data.data(), prepared.data.size()).first);
    Picture again;
    try {
        again = decode_picture(jpeg);
    } catch (const Error& e) {
        broken("a prepared picture does not decode", e.what());
    }
    if (again.width > kModelPictureSide || again.height > kModelPictureSide || again.width < 1 || again.height < 1)
        broken("a prepared picture out of the model's size", std::to_string(again.width) + "x" + std::to_string(again.height));
}

void client_state(uint8_t choice, std::string_view text) {
    const auto decoded = decode_client_state(std::string(text));
    if (decoded && decoded->is_discarded()) broken("a client state decoded to no value", text);
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        const std::string encoded = encode_client_state(value);
        const auto back = decode_client_state(encoded);
        if (!back || *back != value) broken("a client state we encoded does not decode to itself", encoded);
        if (choice & 0x80) {
            const auto from_payload = phone_client_state(std::nullopt, nlohmann::json{{"client_state", encoded}});
            if (!from_payload || *from_payload != value) broken("a payload's client state read otherwise", encoded);
        }
    }
    const auto payload = nlohmann::json::parse(text, nullptr, false);
    if (!payload.is_discarded()) {
        phone_client_state(std::string(text), payload);
        event_client_state(std::nullopt, payload);
    }
}

void tool_record(std::string_view text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    ToolEvent first;
    try {
        first = read_tool_event(value);
    } catch (const Error&) {
        return;
    }
    const auto written = tool_event_to_json(first);
    ToolEvent second;
    try {
        second = read_tool_event(nlohmann::json::parse(written.dump()));
    } catch (const Error& e) {
        broken("a tool record does not read back from its own JSON", written.dump() + "\n" + e.what());
    }
    if (!(second == first)) broken("a tool record reads back changed", written.dump());
}

void node_map(std::string_view text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_array()) return;
    const std::vector<nlohmann::json> items(value.begin(), value.end());
    NodeMap map;
    add_nodes_to_map(map, items);
    std::map<std::string, NodePresence> want;
    for (const auto& item : items) {
        auto text_of = [&](const char* name) {
            return item.is_object() && item.contains(name) && item[name].is_string() ? item[name].get<std::string>()
                                                                                     : std::string();
        };
        const bool online = item.is_object() && item.contains("online") && item["online"].is_boolean() &&
                            item["online"].get<bool>();
        want[text_of("node_id")] = NodePresence{text_of("name"), online};
    }
    if (map != want) broken("the computer map differs from the list", text);
}

void file_name(std::string_view name) {
    const std::string safe = safe_file_name(name);
    if (safe.empty() || safe == "." || safe == ".." || safe.front() == '.' ||
        safe.find_first_of(std::string_view("/\\\0\n\r", 5)) != std::string::npos)
        broken("a stored name that is no plain name", safe);
    if (trim_whitespace(safe) != safe) broken("a stored name padded with spaces", safe);
    if (safe_file_name(safe) != safe) broken("a stored name changes when made safe again", safe);
    const std::filesystem::path folder = "/chat/files";
    if ((folder / safe).lexically_normal().parent_path() != folder) broken("a stored name leaves its folder", safe);
}

void mail_uid(std::string_view text) {
    const nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded()) return;
    uint32_t uid = 0;
    try {
        uid = mail_message_uid(args);
    } catch (const Error& e) {
        if (std::string_view(e.what()).empty()) broken("a uid refusal without a text");
        return;
    }
    if (uid == 0) broken("a uid of 0 read", text);
    if (mail_message_uid(nlohmann::json{{"uid", uid}}) != uid ||
        mail_message_uid(nlohmann::json{{"uid", std::to_string(uid)}}) != uid)
        broken("a uid that does not read the same again", text);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 8) {
        case 0: picture(rest); break;
        case 1: client_state(choice, rest); break;
        case 2: tool_record(rest); break;
        case 4: file_name(rest); break;
        case 5: mail_uid(rest); break;
        default: node_map(rest); break;
    }
}
