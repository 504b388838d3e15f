// Calls of the account service that need no sign-in: the published content of the web page and
// error reports. A call is one POST of a JSON body to "<service_url>api.php?op=<op>", unsigned, and
// its answer is never cached.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

class HttpClient;

// How long an unsigned call may take in all.
inline constexpr std::chrono::seconds kAccountCallLimit{15};

class BlockingPool;
struct EngineState;

// When the account's `report_errors` setting is on, sends the operation "report" with {"platform":
// "linux x86_64", "text": <text>, "version": "1.0.0"}; its outcome reaches nobody. Never throws.
boost::asio::awaitable<void> send_error_report(std::shared_ptr<EngineState> engine, std::string text);

// The account's published content for the web page: the service's answer when it has an "items"
// object (kept in <account>/content.json as the last good copy), else that copy, else
// {"items": {}, "version": 0}. Never throws.
boost::asio::awaitable<nlohmann::json> account_content(const HttpClient& client, std::string service_url,
                                                       std::filesystem::path account_dir, BlockingPool& blocking);

}  // namespace corvane
