// Pairing codes as a person pastes them: the text copied from one computer becomes the PairCode that
// the other computer joins with, or a refusal that says what is wrong with it.
//
// Pure: no state, no file, no clock; any thread may call it at any time. The text itself never
// appears in a refusal.
#pragma once
#include <string_view>

#include "core/sync/sync_records.hpp"

namespace corvane {

inline constexpr const char* kNotAPairingCode = "that is not a pairing code";
inline constexpr const char* kPairingCodeDidNotParse = "pairing code did not parse";
inline constexpr const char* kPairingCodeInvalid = "pairing code version or key is not valid";

// Reads a pasted pairing code, in this order: white space (Unicode) around it is dropped; the rest
// must be URL-safe base64 without padding (kNotAPairingCode); its bytes must read as a PairCode
// (kPairingCodeDidNotParse); `v` must be 1 and `key` exactly 64 hex digits of either case
// (kPairingCodeInvalid). Throws Error with that text; the key is given as it stood in the code.
PairCode read_pairing_code(std::string_view pasted);

}  // namespace corvane
