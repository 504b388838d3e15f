// The items of the settings lists: one per e-mail account, one per calendar. Stored secrets are
// never part of an item; only whether a credential is in place.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

// GET /api/email: one item per account in id order; "label" null when the account has none.
nlohmann::ordered_json email_list_json(const std::map<std::string, EmailAccount>& accounts);

// GET /api/calendars' rows in id order: "label" the calendar's label or its id; "signed_in" when its
// password setting is not empty and, as a "secret:<name>" reference, names an entry of `secrets`
// (none loaded: never signed in).
nlohmann::ordered_json calendar_rows_json(const std::map<std::string, CalendarAccount>& calendars,
                                          const std::optional<Secrets>& secrets);

}  // namespace corvane
