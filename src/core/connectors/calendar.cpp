/*
 * Lists and adds entries in CalDAV and Google calendars. Both operations parse the times, pick
 * accounts with find_calendar_account and then branch on the account's kind: "google" goes to
 * Google's JSON API with an access token, every other kind to CalDAV with a user name and
 * password. Requests are awaited, while the token trade runs on the blocking pool. Failures travel
 * as exceptions: listing gathers them per calendar and goes on, adding lets them through to the
 * caller.
 */
#include "core/connectors/calendar.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/common/uuid.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/ical.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// send_failure_reason spells out these 30 seconds in its text, so the two must change together.
constexpr std::chrono::seconds kCalendarLimit{30};

HttpHeader basic_auth(const std::string& user, const std::string& password) {
    return HttpHeader{"authorization", "Basic " + base64_encode(user + ":" + password), true};
}

HttpHeader bearer(const std::string& token) { return HttpHeader{"authorization", "Bearer " + token, true}; }

bool success(int status) { return status >= 200 && status <= 299; }

std::string unreachable(const std::string& name, const std::string& where, const std::exception& e) {
    return fmt::format("{} could not be reached at {}: {}. Check the address and that this computer is online.", name,
                       where, send_failure_reason(e));
}

// The answer to a request of a calendar, or the calendar's failure when none came. The client must
// outlive the answer's body.
asio::awaitable<HttpResponse> send_to_calendar(const HttpClient& client, HttpRequest request, const std::string& name,
                                               const std::string& where) {
    std::optional<HttpResponse> answer;
    std::string failure;
    // Only a send that throws counts as unreachable. Any status the server gives, 401 and 500
    // included, returns as an ordinary answer for the caller to judge.
    try {
        answer.emplace(co_await client.send(std::move(request)));
    } catch (const std::exception& e) {
        failure = unreachable(name, where, e);
    }
    if (!answer) throw Error(failure);
    co_return std::move(*answer);
}

// Failure texts show just the host; an address that does not parse is shown whole.
std::string google_host() {
    const std::optional<Url> url = try_parse_url(google_api_url());
    return url ? url->host : google_api_url();
}

// Takes the reason from error.message and tests each level first, so a null or oddly shaped body
// still gives a sentence. Status 403 with {"error":{"message":"Quota"}} for Work gives "Google
// answered 403 for Work: Quota".
std::string google_refusal(int status, const std::string& name, const json& body) {
    std::string message = "no reason given";
    if (body.is_object())
        if (auto error = body.find("error"); error != body.end() && error->is_object())
            if (auto text = error->find("message"); text != error->end() && text->is_string()) message = text->get<std::string>();
    return fmt::format("Google answered {} for {}: {}", status, name, message);
}

// Turns a body that is not JSON, such as an HTML error page, into null. The callers' is_object
// tests then simply fail, and the status can still be reported.
json read_json_or_null(const std::string& body) {
    json value = try_parse_json_strict(body);
    return value.is_discarded() ? json() : value;
}

// google_calendar_id has already percent-encoded the id; encoding it again here would turn its '%'
// signs into "%25".
std::string events_address(const CalendarAccount& account) {
    return google_api_url() + "/calendar/v3/calendars/" + google_calendar_id(account) + "/events";
}

// The access token of a Google calendar: its refresh token (its password setting) traded on a
// blocking worker.
asio::awaitable<std::string> calendar_credentials(const Secrets& secrets, const CalendarAccount& account,
                                                  BlockingPool& blocking, std::shared_ptr<GoogleSignIns> google) {
    std::string refresh = calendar_password(secrets, account.password);
    // The job runs on another thread, so it holds its own copies of the secrets and the refresh
    // token and a share in the sign-ins, not the caller's references.
    auto job = [google = std::move(google), secrets, refresh = std::move(refresh)] {
        return google->token_request(secrets, refresh);
    };
    co_return co_await run_blocking(blocking, std::move(job));
}

asio::awaitable<std::vector<CalendarEntry>> read_caldav(const HttpClient& client, const std::string& name,
                                                        const CalendarAccount& account, const Secrets& secrets, SysTime from,
                                                        SysTime to) {
    const std::string password = calendar_password(secrets, account.password);
    HttpRequest request;
    request.method = "REPORT";
    request.url = account.url;
    // Depth 1 extends the query to the entries directly inside the calendar collection; depth 0
    // would address the collection alone.
    request.headers = {basic_auth(account.user, password),
                       {"depth", "1"},
                       {"content-type", "application/xml; charset=utf-8"}};
    request.body = calendar_query_body(ical_utc_stamp(from), ical_utc_stamp(to));
    request.timeout = kCalendarLimit;
    HttpResponse answer = co_await send_to_calendar(client, std::move(request), name, account.url);
    // Tested before the general status check, so that a wrong password is not reported as a wrong
    // address.
    if (answer.status == 401 || answer.status == 403) throw Error(name + " refused the user name or password.");
    if (!success(answer.status))
        throw Error(fmt::format("{} answered {} to the calendar request. Check that the address is the calendar itself "
                                "(it usually ends in a slash).",
                                name, answer.status));
    const std::string body = co_await read_all_or_empty(*answer.body);
    co_return caldav_answer_entries(body, name);
}

asio::awaitable<std::vector<CalendarEntry>> read_google(const std::string& name, const CalendarAccount& account,
                                                        const Secrets& secrets, SysTime from, SysTime to,
                                                        BlockingPool& blocking, std::shared_ptr<GoogleSignIns> google) {
    // Taken before the next line moves google away; reading it afterwards would go through an
    // empty pointer. The local share also keeps the client alive until the answer's body has been
    // read.
    const std::shared_ptr<HttpClient> client = google->http_client();
    const std::string token = co_await calendar_credentials(secrets, account, blocking, std::move(google));
    HttpRequest request;
    request.timeout = kCalendarLimit;
    // Google accepts orderBy=startTime only together with singleEvents=true, which also turns a
    // repeating event into its single occurrences. The times are encoded because a '+' in a zone
    // offset would be read as a space in a query.
    request.url = events_address(account) + "?singleEvents=true&orderBy=startTime&maxResults=250&timeMin=" +
                  percent_encode(rfc3339_local(from)) + "&timeMax=" + percent_encode(rfc3339_local(to));
    request.headers = {bearer(token)};
    HttpResponse answer = co_await send_to_calendar(*client, std::move(request), name, google_host());
    // The body is read before the status is judged, because a refusal takes its reason from it.
    const json body = read_json_or_null(co_await read_all_or_empty(*answer.body));
    if (!success(answer.status)) throw Error(google_refusal(answer.status, name, body));
    std::vector<CalendarEntry> out;
    // A successful answer without an "items" array counts as a calendar with no entries, not as a
    // failure.
    if (body.is_object())
        if (auto items = body.find("items"); items != body.end() && items->is_array())
            for (const json& item : *items) out.push_back(google_event_entry(item, name));
    co_return out;
}

// Google treats the end date of an all-day event as the first day after it, so insert_google
// passes 1 day for the end and 0 for the start. An entry for 5 March alone runs from the 5th to
// the 6th. For a timed entry, days is ignored.
json google_time(SysTime t, bool all_day, int days) {
    if (all_day) return json{{"date", local_date_text(t, days, false)}};
    return json{{"dateTime", rfc3339_local(t)}};
}

asio::awaitable<void> insert_google(const std::string& name, const CalendarAccount& account, const Secrets& secrets,
                                    const EntryRequest& request, SysTime start, SysTime end, bool all_day,
                                    BlockingPool& blocking, std::shared_ptr<GoogleSignIns> google) {
    const std::shared_ptr<HttpClient> client = google->http_client();
    const std::string token = co_await calendar_credentials(secrets, account, blocking, std::move(google));
    json event{{"end", google_time(end, all_day, 1)}, {"start", google_time(start, all_day, 0)}, {"summary", request.title}};
    if (!request.description.empty()) event["description"] = request.description;
    if (!request.location.empty()) event["location"] = request.location;
    HttpRequest post;
    post.method = "POST";
    post.timeout = kCalendarLimit;
    post.url = events_address(account);
    post.headers = {bearer(token), {"content-type", "application/json"}};
    // With the replace handler, bytes that are not valid UTF-8 in the title, description or
    // location become replacement characters; the default handler would throw instead.
    post.body = event.dump(-1, ' ', false, json::error_handler_t::replace);
    HttpResponse answer = co_await client->send(std::move(post));
    const json body = read_json_or_null(co_await read_all_or_empty(*answer.body));
    if (!success(answer.status)) throw Error(google_refusal(answer.status, name, body));
}

asio::awaitable<void> insert_caldav(const HttpClient& client, const std::string& name, const CalendarAccount& account,
                                    const Secrets& secrets, const EntryRequest& request, SysTime start, SysTime end,
                                    bool all_day) {
    const std::string password = calendar_password(secrets, account.password);
    // The fresh id serves twice: it is handed to new_entry_ical with the text and it names the
    // resource in the address below.
    NewEntryText text{request.title, start, end, all_day, request.description, request.location, new_uuid_v4(), now()};
    HttpRequest put;
    put.method = "PUT";
    // Exactly one slash must stand between calendar and file name, whether or not the setting ends
    // in one: ".../work" and ".../work/" both give ".../work/<uid>.ics".
    put.url = account.url + (account.url.ends_with('/') ? "" : "/") + text.uid + ".ics";
    // "If-None-Match: *" lets the PUT create but not replace: if the name is already taken, the
    // server refuses with 412, which ends in the error below.
    put.headers = {basic_auth(account.user, password),
                   {"content-type", "text/calendar; charset=utf-8"},
                   {"if-none-match", "*"}};
    put.body = new_entry_ical(text);
    put.timeout = kCalendarLimit;
    HttpResponse answer = co_await send_to_calendar(client, std::move(put), name, account.url);
    co_await read_all_or_empty(*answer.body);
    if (answer.status == 401 || answer.status == 403) throw Error(name + " refused the user name or password.");
    if (!success(answer.status)) throw Error(fmt::format("{} answered {} when the entry was added.", name, answer.status));
}

}  // namespace

std::string google_api_url() { return address_from_env("MG_GOOGLE_API_URL", "https://www.googleapis.com"); }

std::string calendar_display_name(const std::string& id, const CalendarAccount& account) {
    return account.label ? *account.label : id;
}

// Gives at least one account or throws, which add_calendar_entry relies on when it takes the
// first. Disabled accounts cannot be chosen, even by name.
std::vector<std::pair<std::string, CalendarAccount>> find_calendar_account(const Calendars& calendars,
                                                                           std::string_view which) {
    std::vector<std::pair<std::string, CalendarAccount>> enabled;
    for (const auto& [id, account] : calendars)
        if (account.enabled) enabled.emplace_back(id, account);
    if (enabled.empty()) throw Error("No calendar is connected yet. Connect one under Settings › Calendar.");
    const std::string_view wanted = trim_whitespace(which);
    // A blank name means every enabled calendar: listing then reads them all, while adding asks
    // for a choice if there are several.
    if (wanted.empty()) return enabled;
    const std::string lowered = utf8_lower(utf8_lossy(wanted));
    std::vector<std::pair<std::string, CalendarAccount>> chosen;
    // Label and id are compared without regard to case, and all matches are kept. If one calendar
    // is labelled "Work" and another has the id "work", asking for "WORK" gives both.
    for (auto& entry : enabled) {
        const bool by_label = entry.second.label && utf8_lower(*entry.second.label) == lowered;
        if (by_label || utf8_lower(entry.first) == lowered) chosen.push_back(std::move(entry));
    }
    if (!chosen.empty()) return chosen;
    std::string names;
    for (const auto& [id, account] : calendars) {
        if (!names.empty()) names += ", ";
        names += calendar_display_name(id, account);
    }
    throw Error(fmt::format("No calendar is called '{}'. The calendars connected are: {}.", which, names));
}

// A setting such as "secret:abc" is looked up under "abc", the part after the 7-character prefix;
// any other setting is returned as it stands. For Google accounts the result is the refresh token,
// not a password.
std::string calendar_password(const Secrets& secrets, const std::string& setting) {
    if (setting.starts_with("secret:")) {
        if (auto value = get_secret(secrets, setting.substr(7))) return *value;
        throw Error("The calendar's password is not stored on this computer. Open Settings › Calendar and enter it again.");
    }
    return setting;
}

// "primary" is Google's own name for the signed-in user's main calendar. Encoding matters because
// an id may contain '#', which would otherwise cut the address off there.
std::string google_calendar_id(const CalendarAccount& account) {
    std::string id(trim_whitespace(account.calendar));
    if (id.empty()) id = "primary";
    return percent_encode(id);
}

// The exception's own text is not passed on: other send failures and other exception types all get
// the general reason at the end.
std::string send_failure_reason(const std::exception& error) {
    if (const auto* failed = dynamic_cast<const HttpSendError*>(&error)) {
        if (failed->kind() == SendFailure::timed_out) return "it did not answer within 30 seconds";
        if (failed->kind() == SendFailure::no_connection) return "nothing answered at that address";
    }
    return "the connection failed";
}

std::vector<CalendarEntry> caldav_answer_entries(std::string_view body, std::string_view name) {
    // Bytes that are not text are mended line by line once the folds are joined (a fold may fall
    // inside a character); the calendar data stands in XML, and these are the only entities it is
    // read for (all of them plain ASCII, so they are safe to replace in the raw bytes).
    std::string text(body);
    // Carriage returns written as XML references are removed, not decoded, so that none is left at
    // the line ends.
    replace_all(text, "&#13;", "");
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    // This must come last. The text "&amp;lt;" stands for a literal "&lt;"; decoding the ampersand
    // first would let the "&lt;" step turn it into "<".
    replace_all(text, "&amp;", "&");
    return parse_vevent(text, name);
}

CalendarEntry google_event_entry(const json& event, std::string_view name) {
    // member returns a reference, so the null it gives for an absent key must outlive the call; a
    // local value would leave the reference dangling.
    static const json kNull;
    auto member = [&](const char* key) -> const json& {
        if (!event.is_object()) return kNull;
        auto it = event.find(key);
        return it == event.end() ? kNull : *it;
    };
    CalendarEntry entry;
    std::tie(entry.start, entry.all_day) = google_event_time(member("start"));
    entry.end = google_event_time(member("end")).first;
    const json& summary = member("summary");
    entry.title = summary.is_string() ? summary.get<std::string>() : "(no title)";
    if (const json& v = member("location"); v.is_string()) entry.location = v.get<std::string>();
    if (const json& v = member("description"); v.is_string()) entry.description = v.get<std::string>();
    entry.calendar = std::string(name);
    return entry;
}

// The arguments are taken by value because the coroutine uses them after it has been suspended.
// blocking is the exception: the caller must keep the pool alive until the listing ends.
asio::awaitable<CalendarListing> list_calendar_entries(Calendars calendars, Secrets secrets, std::string which,
                                                      std::string from_text, std::string to_text, BlockingPool& blocking,
                                                      std::shared_ptr<GoogleSignIns> google) {
    const LocalTime from = parse_local_time(from_text);
    LocalTime to = parse_local_time(to_text);
    // An end given as a bare date includes that day: "to the 7th" is read as midnight at its
    // start, and 86,400 seconds move it to the start of the 8th.
    if (to.date_only) to.at += std::chrono::seconds(86'400);
    const auto chosen = find_calendar_account(calendars, which);
    const std::shared_ptr<HttpClient> client = google->http_client();
    std::vector<CalendarEntry> entries;
    std::vector<CalendarFailure> failures;
    for (const auto& [id, account] : chosen) {
        const std::string name = calendar_display_name(id, account);
        // Each calendar fails on its own: its reason is noted and the loop goes on. Entries are
        // added only after a whole read succeeds, so a failed calendar contributes none.
        // Unreadable times and unknown names throw before this loop and end the call.
        try {
            std::vector<CalendarEntry> got;
            if (account.kind == "google") got = co_await read_google(name, account, secrets, from.at, to.at, blocking, google);
            else got = co_await read_caldav(*client, name, account, secrets, from.at, to.at);
            for (CalendarEntry& e : got) entries.push_back(std::move(e));
        } catch (const std::exception& e) {
            failures.push_back(CalendarFailure{name, e.what()});
        }
    }
    auto joined = [&](std::string_view glue) {
        std::string out;
        for (const CalendarFailure& f : failures) {
            if (!out.empty()) out += glue;
            out += f.calendar + ": " + f.reason;
        }
        return out;
    };
    // Failures become the error when there is no entry to show, even if another calendar answered
    // and was merely empty. Otherwise they are logged and returned beside the entries.
    if (entries.empty() && !failures.empty()) throw Error(joined(" "));
    if (!failures.empty()) spdlog::warn("calendar: {}", joined("; "));
    // The sort is stable, so entries with the same start keep the order of the calendars and the
    // order within each answer.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CalendarEntry& a, const CalendarEntry& b) { return a.start < b.start; });
    co_return CalendarListing{std::move(entries), std::move(failures)};
}

asio::awaitable<std::string> add_calendar_entry(EntryRequest request, Calendars calendars, Secrets secrets,
                                                BlockingPool& blocking, std::shared_ptr<GoogleSignIns> google) {
    if (trim_whitespace(request.title).empty()) throw Error("The entry needs a title.");
    const LocalTime start = parse_local_time(request.start);
    const bool all_day = start.date_only;
    // Without an end, an all-day entry ends on its start day and a timed one lasts an hour: 14:00
    // gives 15:00. An end equal to the start passes the check below.
    SysTime end = start.at;
    if (!trim_whitespace(request.end).empty()) end = parse_local_time(request.end).at;
    else if (!all_day) end = start.at + std::chrono::hours(1);
    if (end < start.at) throw Error("The end is before the start.");
    const auto chosen = find_calendar_account(calendars, request.calendar);
    // Listing may span several calendars, but an entry goes into exactly one, so an ambiguous or
    // blank choice is refused before anything is sent.
    if (chosen.size() > 1) {
        std::string names;
        for (const auto& [id, account] : chosen) {
            if (!names.empty()) names += ", ";
            names += calendar_display_name(id, account);
        }
        throw Error(fmt::format("Say which calendar: {}.", names));
    }
    const auto& [id, account] = chosen.front();
    const std::string name = calendar_display_name(id, account);
    const std::shared_ptr<HttpClient> client = google->http_client();
    if (account.kind == "google") co_await insert_google(name, account, secrets, request, start.at, end, all_day, blocking, google);
    else co_await insert_caldav(*client, name, account, secrets, request, start.at, end, all_day);
    // The confirmation gives the start in full and the end as a clock time, as in "12:00 to
    // 13:00"; an all-day entry shows its start date alone.
    const std::string when = local_text(start.at, all_day ? "%Y-%m-%d" : "%Y-%m-%d %H:%M");
    const std::string until = all_day ? std::string() : " to " + local_text(end, "%H:%M");
    co_return fmt::format("Added '{}' to {}: {}{}.", request.title, name, when, until);
}

// Plain http is accepted for loopback hosts only, because basic authentication sends the password
// merely base64-encoded, readable by whoever carries the request. An address that does not parse
// or has no host is refused under either scheme.
bool calendar_address_allowed(std::string_view url) {
    const std::optional<Url> parsed = try_parse_url(url);
    if (!parsed || !parsed->has_authority || parsed->host.empty()) return false;
    if (parsed->scheme == "https") return true;
    return parsed->scheme == "http" && is_loopback_host(*parsed);
}

}  // namespace corvane
