// Sealed texts of the account seal: another computer's wrapped access key as the account service
// lists it, shared services' sealed keys. The first byte is the key's fill byte.
//
// Properties: a text opens or is refused with one of the seal's own errors or the base64 decoder's;
// whatever opens was sealed under that very key (a fuzzer cannot forge the tag, so nothing but the
// seeds' own seals opens); and the input's bytes sealed under the key open back to themselves.
#include "core/account/account_keys.hpp"
#include "core/common/error.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    AccountKey key;
    key.fill(choice);
    try {
        (void)open_sealed(key, text);
    } catch (const Error& e) {
        const std::string_view what = e.what();
        if (what != "sealed data too short" && what != "the key does not open this data (wrong password?)" &&
            !what.starts_with("invalid base64 "))
            broken("a refusal of another kind", what);
        if (what.find(text) != std::string_view::npos && text.size() > 8) broken("the text is in the error", what);
    }
    if (open_sealed(key, seal_data(key, text)) != text) broken("a seal does not open to its bytes", text);
}
