// Texts from outside on their way to the account service: error reports, the texts of a rated
// reply, notes to support.
//
// Properties: any bytes are scrubbed without a crash into valid UTF-8; a report never holds more
// than 4,000 characters and a note never more than 20,000.
#include <string>
#include <vector>

#include "core/account/service/personal_data.hpp"
#include "core/common/text.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

size_t characters(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    // The text's first line, when the choice asks for one, is the account's name.
    std::vector<std::string> names;
    std::string_view text = rest;
    if (choice & 1) {
        const size_t end = rest.find('\n');
        if (end != std::string_view::npos) {
            names = account_names(rest.substr(0, end));
            text = rest.substr(end + 1);
        }
    }
    switch ((choice >> 1) % 3) {
        case 0: {
            const std::string out = report_text(text, names);
            if (!utf8_valid(out)) broken("a report is not UTF-8", out);
            if (characters(out) > kReportTextLimit) broken("a report longer than its limit", out);
            break;
        }
        case 1: {
            const std::string out = support_note_text(text);
            if (!utf8_valid(out)) broken("a note is not UTF-8", out);
            if (characters(out) > kSupportTextLimit) broken("a note longer than its limit", out);
            break;
        }
        default: {
            const std::string out = scrub_keys(scrub_personal_data(text, names));
            if (!utf8_valid(out)) broken("a scrubbed text is not UTF-8", out);
            break;
        }
    }
}
