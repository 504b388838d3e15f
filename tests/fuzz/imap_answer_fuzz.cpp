// Mail servers' answers to the mailbox's commands, as libcurl hands them over. The first byte picks
// which reading runs.
//
// Properties: no reading fails or reads past the answer; a literal section never holds more bytes
// than the answer; UIDs read are never 0.
#include "core/connectors/imap_answer.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view answer) {
    switch (choice % 3) {
        case 0:
            for (uint32_t uid : imap_search_uids(answer))
                if (uid == 0) broken("a UID of 0 was read", answer);
            break;
        case 1:
            for (const ImapFetch& fetch : imap_fetches(answer)) {
                for (const auto& [name, bytes] : fetch.sections)
                    if (bytes.size() > answer.size()) broken("a section longer than the answer", answer);
                (void)fetch.seen();
            }
            break;
        default:
            if (auto text = imap_refusal_text(answer); text && text->size() > answer.size() + 16)
                broken("a refusal text longer than its line", answer);
    }
}
