// Where the account service's codes go: by e-mail through the mail server of its settings, or, when
// none is set, to the host (its log and a line on the host computer's page), so that a person on
// their own computers is never stuck without a mail server. A code kept for the host is held in
// memory only until it expires; the log line names the purpose, never the address.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account_service/account_service.hpp"

namespace corvane::account_service {

enum class Delivery { emailed, shown_on_host };

class CodeDesk {
public:
    // Sends `code` to `email` (blocking: the mail server may take a while), or keeps it for the host
    // under `key` (what the code is for) when the settings name no mail server; a code kept under the
    // same key before is replaced. Throws Error "The code could not be e-mailed: <reason>" when the
    // mail server refuses.
    Delivery deliver(const ServiceSettings& settings, const std::filesystem::path& dir, const std::string& key,
                     const std::string& email, std::string_view purpose, const std::string& code, int64_t expires,
                     int64_t now);

    // The code kept under `key` was used: it is shown no more.
    void taken(const std::string& key);

    // The codes kept for the host that are still valid at `now`, newest first.
    std::vector<HostCode> for_host(int64_t now) const;

private:
    struct Kept {
        std::string key;
        HostCode code;
    };
    mutable std::mutex mutex_;  // guards kept_
    std::vector<Kept> kept_;
};

}  // namespace corvane::account_service
