// The request bodies and answers of the automation, e-mail, Google sign-in and calendar routes.
// Bodies read with read_json_body<R>() (record/json_body.hpp); answers are written with
// record_to_json (members in the order declared here).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/connectors/mailbox.hpp"

namespace corvane {

// POST /api/triggers/:id/fire
struct StartedAnswer {
    bool ok = true;
    bool started = true;
    bool operator==(const StartedAnswer&) const = default;
};

// POST /api/hooks/:id
// POST /api/triggers for a web call saved without a token: the token made for it, told this once.
struct MadeTokenAnswer {
    bool ok = true;
    std::string token;
    bool operator==(const MadeTokenAnswer&) const = default;
};

struct AcceptedAnswer {
    bool ok = true;
    bool accepted = true;
    bool operator==(const AcceptedAnswer&) const = default;
};

// POST /api/email and POST /api/email/test-settings: the account under an id (made a slug), with a
// newly typed password beside it (absent, null or blank: none).
struct UpsertEmail {
    std::string id;        // required
    EmailAccount account;  // required
    std::optional<std::string> password;
    bool operator==(const UpsertEmail&) const = default;
};

// POST /api/calendars: a calendar to update (`id`, empty for a new one) or make.
struct UpsertCalendar {
    std::string id;
    CalendarAccount account;  // required
    std::optional<std::string> password;
    bool operator==(const UpsertCalendar&) const = default;
};

// POST /api/oauth/google/config
struct GoogleCfgBody {
    std::string client_id;  // required
    std::optional<std::string> client_secret;
    bool operator==(const GoogleCfgBody&) const = default;
};

// POST /api/oauth/google/start
struct GoogleStartBody {
    std::string account;  // required
    bool operator==(const GoogleStartBody&) const = default;
};

// POST /api/email/:id/test
struct EmailTested {
    bool ok = true;
    std::vector<MailHeader> recent;
    bool operator==(const EmailTested&) const = default;
};

// GET /api/oauth/google/config: the client secret is never part of it.
struct GoogleConfigAnswer {
    bool configured = false;
    std::string client_id;
    std::string redirect_uri;
    bool operator==(const GoogleConfigAnswer&) const = default;
};

// Both start routes: the consent address to open.
struct ConsentAnswer {
    std::string url;
    bool operator==(const ConsentAnswer&) const = default;
};

// POST /api/calendars/:id/test
struct CalendarTested {
    bool ok = true;
    uint64_t count = 0;
    std::string text;
    bool operator==(const CalendarTested&) const = default;
};

}  // namespace corvane
