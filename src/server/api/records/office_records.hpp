// The request bodies of the VR office routes (POST /api/office and /api/office/notify). Each reads
// with read_json_body<R>() (record/json_body.hpp); a body that does not read is refused before the
// handler runs.
#pragma once
#include <optional>
#include <string>

#include "core/config/records.hpp"

namespace corvane {

// The office link as POST /api/office sends it: the members of `OfficeConfig`, each of which may be
// left out; one left out keeps what is stored.
struct OfficeConfigChange {
    std::optional<std::string> address;
    std::optional<bool> enabled;
    bool operator==(const OfficeConfigChange&) const = default;
};

// POST /api/office: the office link and the line key typed in beside it.
struct OfficeBody {
    OfficeConfigChange config;       // required
    std::optional<std::string> key;  // optional: none or blank keeps the stored key
    bool clear_key = false;          // true removes the stored key, whatever `key` holds
    bool operator==(const OfficeBody&) const = default;
};

// POST /api/office/notify
struct NotifyBody {
    bool leave = false;  // true takes the account off the waiting list
    bool operator==(const NotifyBody&) const = default;
};

}  // namespace corvane
