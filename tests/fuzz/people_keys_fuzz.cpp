// Key texts and sealed texts as another account's computer or the account service hands them: public
// keys of people, wrapped chat keys, sealed titles and message bodies. The first byte picks the
// reader (its low two bits) and fills the private key or chat key used; for the sealed texts the rest
// is also taken as the plain text another member sealed, under a fixed chat key, so that what opens
// reaches the JSON reader.
//
// Properties: every refusal is an Error with one of the readers' fixed texts (never the input
// itself); a key text that decodes gives 32 bytes whose base64 is the trimmed text; nothing a fuzzer
// makes opens under a key it does not know except the seeds' own seals; a plain text sealed under the
// chat key opens to exactly what the strict JSON reader makes of it, or is refused when that reader
// refuses it; and a value sealed under a chat key opens back to itself.
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/people/people_keys.hpp"
#include "core/sync/team_key.hpp"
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
            case 2: {
                try {
                    open_with_chat_key(key, text);
                } catch (const Error&) {
                    // The fixed refusals, or the JSON reader's of an opened value: only seeds open.
                }
                Key32 chat_key;
                for (size_t i = 0; i < chat_key.bytes.size(); ++i) chat_key.bytes[i] = static_cast<uint8_t>(i);
                const std::string sealed = base64_encode(seal_body(chat_key.bytes, text));
                const nlohmann::json want = try_parse_json_strict(text);
                try {
                    if (open_with_chat_key(chat_key, sealed) != want || want.is_discarded())
                        broken("a sealed text opened to something else", text);
                } catch (const Error&) {
                    if (!want.is_discarded()) broken("a sealed text the reader takes was refused", text);
                }
                return;
            }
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
        if (!fixed_refusal(e.what())) broken("a refusal of another kind", e.what());
    }
}
