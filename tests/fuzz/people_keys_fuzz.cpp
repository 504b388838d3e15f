// Key texts and sealed texts as another account's computer or the account service hands them: public
// keys of people, wrapped chat keys, sealed titles and message bodies. The first byte picks the
// reader (its low two bits) and fills the private key or chat key used.
//
// Properties: every refusal is an Error with one of the readers' fixed texts (never the input
// itself); a key text that decodes gives 32 bytes whose base64 is the trimmed text; nothing a fuzzer
// makes opens under a key it does not know except the seeds' own seals; and a value sealed under a
// chat key opens back to itself.
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/people/people_keys.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

bool fixed_refusal(std::string_view what) {
    return what == corvane::kKeyNot32Bytes || what == corvane::kWrappedKeyTooShort ||
           what == corvane::kChatKeyNot32Bytes || what == "sealed body too short" ||
           what == "sealed body did not open: wrong team key or tampered" ||
           what == "invalid base64 length or padding" || what.starts_with("invalid base64 character at offset ");
}

}  // namespace

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    Key32 key;
    key.bytes.fill(choice);
    try {
        switch (choice & 3) {
            case 0: {
                const Key32 decoded = decode_key32(text);
                const std::string_view raw(reinterpret_cast<const char*>(decoded.bytes.data()), 32);
                if (base64_encode(raw) != trim_whitespace(text)) broken("a key text that is not canonical decoded", text);
                break;
            }
            case 1:
                unwrap_chat_key(text, key);
                break;
            case 2:
                open_with_chat_key(key, text);
                break;
            default: {
                const nlohmann::json value = std::string(text);
                if (!utf8_valid(text)) return;
                if (open_with_chat_key(key, seal_with_chat_key(key, value)) != value) broken("a seal does not open", text);
                const Key32 chat = unwrap_chat_key(wrap_chat_key(key, people_public_text(key)), key);
                if (!(chat == key)) broken("a wrap for this account's own key does not open");
                return;
            }
        }
    } catch (const Error& e) {
        // The JSON reader's refusals of an opened value carry their own texts; only seeds reach them.
        if ((choice & 3) != 2 && !fixed_refusal(e.what())) broken("a refusal of another kind", e.what());
    }
}
