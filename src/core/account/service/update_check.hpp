// The update check: the maker's manifest "<site>/version.json" beside the account service
// (service_site), compared with this build's version. The node installs nothing; the page offers the
// download when a newer version is out. Every call fetches the manifest again, through the account
// module's shared client (30 s for a whole request); a manifest of any JSON shape never fails.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EngineState;

// Whether `candidate` is strictly newer than `reference`: both split at "."; each piece trimmed of
// white space and read as a decimal with an optional "+" (anything else, or too large for 64 bits,
// counts 0); compared piece by piece, a longer list winning a tie.
bool is_newer_version(std::string_view candidate, std::string_view reference);

// The answer for a manifest fetched from `manifest_url`: {"current", "file", "latest", "newer",
// "notes", "runtime_build", "url"} (members in name order).
nlohmann::json update_answer(const nlohmann::json& manifest, std::string_view manifest_url);

// Fetches the manifest for `state`'s account service address and answers as update_answer. Throws
// Error with the HTTP client's text when it cannot be had or is not JSON.
boost::asio::awaitable<nlohmann::json> check_for_update(std::shared_ptr<EngineState> state);

}  // namespace corvane
