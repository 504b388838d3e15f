// The request-body readers: the pull reader behind every JSON record, the free-value and object
// readers, and the plain-text reader. The first byte picks the reader (its high bit: the content type
// is the text up to the first line end); the rest is the body.
//
// Properties: a reader gives a value or refuses with a plain-text Error of 400, 415 or 422, nothing
// else; a free value accepted here is accepted by nlohmann's parser with the same value, and the
// other way round within the nesting limit and without NUL bytes; a value or record read back from
// its own JSON text is the same.
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/config/records.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "fuzz/fuzz_support.hpp"
#include "core/local/installs.hpp"
#include "server/api/records/account_records.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/local_records.hpp"
#include "server/api/records/node_records.hpp"

namespace corvane::fuzz {
namespace {

constexpr std::string_view kJson = "application/json";

void check_refusal(const Error& refusal) {
    if (!refusal.plain_text()) broken("a body refusal that is not plain text", refusal.what());
    if (refusal.status() != 400 && refusal.status() != 415 && refusal.status() != 422)
        broken("a body refusal with another status", refusal.what());
    if (std::string_view(refusal.what()).empty()) broken("a body refusal without a text");
}

// The free value against nlohmann's own strict parser.
void free_value(std::optional<std::string_view> type, std::string_view body) {
    std::optional<nlohmann::json> ours;
    std::string refusal;
    try {
        ours = read_json_value_body(type, body);
    } catch (const Error& r) {
        check_refusal(r);
        refusal = r.what();
    }
    // nlohmann takes a NUL byte for the end of the text; the reader here refuses what follows it.
    if (type != kJson || body.find('\0') != std::string_view::npos) return;
    std::optional<nlohmann::json> theirs;
    try {
        theirs = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
    }
    if (ours && !theirs) broken("read a value that nlohmann refuses", body);
    if (!ours && theirs && refusal.find("recursion limit exceeded") == std::string::npos)
        broken("refused a value that nlohmann reads", refusal);
    if (!ours) return;
    if (*ours != *theirs) broken("read another value than nlohmann", ours->dump() + "\n" + theirs->dump());
    const std::string text = ours->dump();
    if (read_json_value_body(kJson, text) != *ours) broken("a value does not read back from its own text", text);
}

template <class R>
std::optional<R> record(std::optional<std::string_view> type, std::string_view body) {
    try {
        return read_json_body<R>(type, body);
    } catch (const Error& r) {
        check_refusal(r);
    }
    return std::nullopt;
}

// A record whose JSON form is written too must read back from it unchanged.
template <class R>
void record_round_trip(std::optional<std::string_view> type, std::string_view body) {
    auto first = record<R>(type, body);
    if (!first) return;
    const std::string text = record_to_json(*first).dump();
    R again;
    try {
        again = read_json_body<R>(kJson, text);
    } catch (const Error& r) {
        broken("a record does not read back from its own JSON form", text + "\n" + r.what());
    }
    if (!(again == *first)) broken("a record reads back changed from its own JSON form", text);
}

// The settings records read from JSON the same way (agents and projects come in request bodies).
template <class R>
void settings_round_trip(std::string_view body) {
    std::optional<R> first;
    try {
        first = record_from_json_text<R>(body);
    } catch (const Error&) {
        return;
    }
    const std::string text = record_to_json(*first).dump();
    std::string written_again;
    try {
        written_again = record_to_json(record_from_json_text<R>(text)).dump();
    } catch (const Error& e) {
        broken("a settings record does not read back from its own JSON form", text + "\n" + e.what());
    }
    if (written_again != text) broken("a settings record reads back changed", text + "\n" + written_again);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view input) {
    std::optional<std::string_view> type = kJson;
    std::string_view body = input;
    if (choice & 0x80) {
        const size_t nl = body.find('\n');
        type = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        if (type->empty()) type.reset();
    }
    switch (choice & 0x7F) {
        case 0: free_value(type, body); break;
        case 1:
            try {
                if (!read_json_object_body(type, body).is_object()) broken("the object reader gave no object");
            } catch (const Error& r) {
                check_refusal(r);
            }
            break;
        case 2:
            try {
                read_text_body(body);
            } catch (const Error& r) {
                check_refusal(r);
            }
            break;
        case 3: record_round_trip<SendBody>(type, body); break;
        case 4: record_round_trip<CreateSession>(type, body); break;
        case 5: record<ServerSettings>(type, body); break;
        case 6: record<SetSecret>(type, body); break;
        case 7: record<CreateAgent>(type, body); break;
        case 8: record<ImportTeamBody>(type, body); break;
        case 9: record<Participants>(type, body); break;
        case 10: settings_round_trip<AgentSpec>(body); break;
        case 11: settings_round_trip<ProjectSpec>(body); break;
        case 12: record<GetUrl>(type, body); break;
        case 13: record<LocalFile>(type, body); break;
        case 14: record<SignupBody>(type, body); break;
        case 15: record<Decide>(type, body); break;
        case 16: record<LocalBody>(type, body); break;
        default: free_value(kJson, body); break;
    }
}
