// Sealed texts of the account seal: another computer's wrapped access key as the account service
// lists it, shared services' sealed keys. The first byte is the key's fill byte.
//
// Properties: a text opens or is refused with one of the seal's own errors or the base64 decoder's,
// each a fixed text (so none carries the input);
// whatever opens was sealed under that very key (a fuzzer cannot forge the tag, so nothing but the
// seeds' own seals opens); and the input's bytes sealed under the key open back to themselves.
#include "core/account/keys/account_keys.hpp"
#include "core/common/error.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    AccountKey key;
    key.fill(choice);
    try {
        (void)open_sealed(key, text);
    } catch (const Error& e) {
        // Every refusal is one of the fixed texts (an offset at most), so none can carry the input.
        const std::string_view what = e.what();
        constexpr std::string_view at_offset = "invalid base64 character at offset ";
        const bool offset_text = what.starts_with(at_offset) && what.size() > at_offset.size() &&
                                 what.substr(at_offset.size()).find_first_not_of("0123456789") == std::string_view::npos;
        if (what != "sealed data too short" && what != "the key does not open this data (wrong password?)" &&
            what != "invalid base64 length or padding" && !offset_text)
            broken("a refusal of another kind", what);
    }
    if (open_sealed(key, seal_data(key, text)) != text) broken("a seal does not open to its bytes", text);
}
