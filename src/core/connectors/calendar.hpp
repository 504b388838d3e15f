// The calendar client: which connections a request means, their credentials, the entries of a span
// of time and adding one entry, on CalDAV collections (basic authentication) and Google calendars
// (Calendar v3, MG_GOOGLE_API_URL, with an access token made from the stored refresh token).
//
// Every request has an HTTP client of its own with a 30-second limit (MG_CA_FILE trusted in place of
// the system's roots when set). The calendars of one listing are read one after the other; a
// calendar that fails does not stop the others. Failures are whole sentences that name the
// calendar; nothing is retried and nothing is written but the requests themselves.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/calendar_times.hpp"

namespace corvane {

class BlockingPool;
class GoogleSignIns;

using Calendars = std::map<std::string, CalendarAccount>;

// The base address of the Google Calendar interface (MG_GOOGLE_API_URL, no final "/").
std::string google_api_url();

// Its `label` when one is set (an empty one too), else its id.
std::string calendar_display_name(const std::string& id, const CalendarAccount& account);

// The enabled calendars, in id order, that `which` names (trimmed; empty: all; else its Unicode
// lower case equal to a lower-cased label or id). Throws "No calendar is connected yet. Connect one
// under Settings › Calendar." or "No calendar is called '<which>'. The calendars connected are:
// <every display name>."
std::vector<std::pair<std::string, CalendarAccount>> find_calendar_account(const Calendars& calendars,
                                                                           std::string_view which);

// "secret:<name>" gives that entry (throws "The calendar's password is not stored on this computer.
// Open Settings › Calendar and enter it again." when there is none); any other setting is itself.
std::string calendar_password(const Secrets& secrets, const std::string& setting);

// The trimmed `calendar` setting, "primary" when empty, percent-encoded for an address path.
std::string google_calendar_id(const CalendarAccount& account);

// Why a request got no answer: "it did not answer within 30 seconds", "nothing answered at that
// address" or "the connection failed".
std::string send_failure_reason(const std::exception& error);

// The entries of a CalDAV calendar-query answer: its text (invalid UTF-8 repaired) with "&#13;"
// removed and "&lt;", "&gt;", "&quot;" and "&amp;" read, in that order, then read as calendar data.
// The answer is not read as XML.
std::vector<CalendarEntry> caldav_answer_entries(std::string_view body, std::string_view name);

// A Google event ("items" element) as an entry of the calendar `name`.
CalendarEntry google_event_entry(const nlohmann::json& event, std::string_view name);

// A calendar of a listing that could not be read, and why (a sentence that names it).
struct CalendarFailure {
    std::string calendar;  // its display name
    std::string reason;
    bool operator==(const CalendarFailure&) const = default;
};

// What a listing found: the entries of the calendars that answered, and those that did not.
struct CalendarListing {
    std::vector<CalendarEntry> entries;
    std::vector<CalendarFailure> failures;  // in id order
};

// The entries of every chosen calendar between two local time texts (a bare date as `to` covers its
// whole day), sorted by start text (stable), with the calendars that failed. Fails when no calendar
// gave an entry and one failed ("<name>: <text>" joined by blanks); with entries, failures are also
// logged as one warning. Every request goes through the sign-ins' client
// (GoogleSignIns::http_client), 30 s each.
boost::asio::awaitable<CalendarListing> list_calendar_entries(Calendars calendars, Secrets secrets, std::string which,
                                                              std::string from, std::string to, BlockingPool& blocking,
                                                              std::shared_ptr<GoogleSignIns> google);

struct EntryRequest {
    std::string title;
    std::string start;
    std::string end;
    std::string description;
    std::string location;
    std::string calendar;
};

// Adds one entry (all-day for a bare start date; without an end, one hour, or the one day) to the
// one calendar the request names, and gives "Added '<title>' to <name>: <when><until>.".
boost::asio::awaitable<std::string> add_calendar_entry(EntryRequest request, Calendars calendars, Secrets secrets,
                                                       BlockingPool& blocking, std::shared_ptr<GoogleSignIns> google);

// Whether a CalDAV address may be saved: "https://", or "http://" to this computer (127.0.0.0/8,
// [::1], localhost).
bool calendar_address_allowed(std::string_view url);

}  // namespace corvane
