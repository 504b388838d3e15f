#include "core/sync/pairing.hpp"

#include <optional>
#include <string>

#include "core/common/error.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

bool is_team_key_text(std::string_view key) {
    if (key.size() != 64) return false;
    for (char c : key)
        if (hex_value(c) < 0) return false;
    return true;
}

}  // namespace

PairCode read_pairing_code(std::string_view pasted) {
    std::optional<std::string> bytes = base64_decode(trim_whitespace(pasted), Base64::url);
    if (!bytes) throw Error(kNotAPairingCode);
    PairCode code;
    try {
        code = pair_code_from_json(*bytes);
    } catch (const Error&) {
        // The reader's detail quotes positions of the person's text, which says nothing to them.
        throw Error(kPairingCodeDidNotParse);
    }
    if (code.v != 1 || !is_team_key_text(code.key)) throw Error(kPairingCodeInvalid);
    return code;
}

}  // namespace corvane
