// What the VR office line reads from outside: an agent's reply (its "```office" blocks and the
// spoken line), an office's ask (its message), the office address and error texts, the office
// settings bodies, and the routing rules' clock texts. The first byte picks the part (its low three
// bits).
//
// Properties: nothing throws; every block object is a JSON object; the spoken line has no star or
// backquote and no white space at its ends or twice in a row; an ask's message ends in its
// bracket line; an office name holds only a-z and 0-9; a spoken error is the generic sentence or a
// short line without "{"; a clock text that parses gives hours × 60 + minutes of its sides.
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/office/office_line.hpp"
#include "core/office/office_turn.hpp"
#include "core/phone/routing.hpp"
#include "core/record/json_body.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/records/office_records.hpp"

namespace corvane::fuzz {
namespace {

void reply(std::string_view text) {
    const OfficeBlocks blocks = split_office_blocks(text);
    for (const auto& object : blocks.objects)
        if (!object.is_object()) broken("a block value that is no object", text);
    if (blocks.text.size() > text.size()) broken("more text than the reply", text);
    if (!utf8_valid(text)) return;
    const std::string spoken = office_speech_text(blocks.text);
    if (spoken.find('*') != std::string::npos || spoken.find('`') != std::string::npos)
        broken("marks left in the spoken line", spoken);
    if (!spoken.empty() && (whitespace_length_at(spoken, 0) > 0 || trim_whitespace(spoken).size() != spoken.size()))
        broken("white space at an end of the spoken line", spoken);
    if (spoken.find("  ") != std::string::npos) broken("white space twice in the spoken line", spoken);
}

void ask(std::string_view text) {
    nlohmann::json value;
    try {
        value = parse_json_strict(text);
    } catch (const std::exception&) {
        return;
    }
    const std::string message = office_ask_text(value);
    if (!message.ends_with(".)") || message.find("\n(") == std::string::npos) broken("an ask message without its bracket line", message);
}

void words(std::string_view text) {
    (void)office_address_is_local(text);
    const std::string name = normalize_office_name(utf8_lossy(text));
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) broken("an office name with other characters", name);
    const std::string spoken = office_spoken_error(utf8_lossy(text));
    if (spoken != "My model is not answering right now." &&
        (spoken.size() > 160 || spoken.find('{') != std::string::npos || spoken.find('\n') != std::string::npos))
        broken("a technical error spoken", spoken);
}

void bodies(std::string_view text) {
    try {
        (void)read_json_body<OfficeBody>(std::string_view("application/json"), text);
    } catch (const Error&) {
    }
    try {
        (void)read_json_body<NotifyBody>(std::string_view("application/json"), text);
    } catch (const Error&) {
    }
}

void clock(std::string_view text) {
    const std::optional<uint32_t> minutes = parse_clock_minutes(text);
    if (!minutes) return;
    const std::string_view trimmed = trim_whitespace(text);
    const size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) broken("a clock text without a colon parsed", text);
    PhoneRule rule;
    rule.agent = "a";
    rule.hours = std::string(text) + "-" + std::string(text);
    // Any moment will do: one taken from the input, so that a finding reads the same on every run.
    const SysTime at = SysTime{} +
                    std::chrono::minutes(std::hash<std::string_view>{}(text) % (60 * 24 * 366 * 60));
    if (phone_rule_matches(rule, "calls", "+1", "+2", at)) broken("a window that starts where it ends matched", text);
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 5) {
        case 0: reply(rest); break;
        case 1: ask(rest); break;
        case 2: words(rest); break;
        case 3: bodies(rest); break;
        default: clock(rest); break;
    }
}

}  // namespace corvane::fuzz
