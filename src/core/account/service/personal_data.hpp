// Personal data and keys taken out of texts before they leave this computer for the account
// service: error reports, the texts of a rated reply, notes to support.
//
// The personal-data pass replaces, in this order and each on the result of the one before, every
// e-mail address with "[email]", every run of ten or more digits (single blanks or hyphens between
// them allowed) with "[number]", every phone number with "[phone]", and then each of the given names
// (whole words, any letter case) with "[name]". \b, \d and \s have their Unicode meanings, so a name
// ending in "ë" is a word like any other. The key pass replaces bearer tokens, the values of
// key-like query parameters and words that look like service keys with "[key]".
//
// The fixed expressions are compiled once, on first use, and shared read-only by every thread.
// Every match runs under a match limit; where a text defeats it, the rest of that text from there
// on is dropped rather than sent unscrubbed. Input that is not UTF-8 is repaired first (one U+FFFD
// per bad sequence). Nothing here throws for any input.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// How many characters (code points) of an error report are sent.
inline constexpr std::size_t kReportTextLimit = 4000;
// How many characters of a note to support are sent.
inline constexpr std::size_t kSupportTextLimit = 20000;

// The personal-data pass. A name is trimmed first and skipped when it is shorter than three
// characters; names are tried in the order given.
std::string scrub_personal_data(std::string_view text, const std::vector<std::string>& names);

// The key pass: the token after "Bearer ", the value after "<name>=" for the names key, token,
// secret, password, sig, api_key and access_token, and whole words that begin with cvn_, sk-, pk-,
// hf_, gsk_ or AIza followed by at least 16 letters, digits, "-" or "_", each become "[key]".
std::string scrub_keys(std::string_view text);

// The names of an account to take out of its texts: the whole name trimmed (when not empty), then
// each of its words split at white space.
std::vector<std::string> account_names(std::string_view name);

// An error report's text as it is sent: the personal-data pass with `names`, the key pass, then at
// most kReportTextLimit characters. Only the first four times that many characters are scrubbed at
// all, so that the work stays bounded whatever the length of the text.
std::string report_text(std::string_view text, const std::vector<std::string>& names);

// A note to support as it is sent: the key pass, then at most kSupportTextLimit characters (of the
// first four times that many, as above). The person writes it to be answered, so names and
// addresses stay.
std::string support_note_text(std::string_view text);

}  // namespace corvane
