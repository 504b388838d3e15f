/*
 * Lists, saves, removes and tests calendar connections, which live in the configuration while
 * their passwords live among the secrets, tied to them by a reference. Saving and deleting both go
 * through change_engine_config, but treat secrets in a different order: a save hands over the
 * password within the same change, a delete forgets it only afterwards. A test reads one calendar
 * with the stored secrets. Failures leave the handlers as exceptions, which the routes registered
 * at the end turn into answers.
 */
#include "server/api/handlers/calendars.hpp"

#include <nlohmann/json.hpp>

#include "core/config/settings_secrets.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/calendar.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/answer_records.hpp"
#include "server/api/records/connector_records.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Saving and deleting both take the name from here, so that a delete forgets the same secret a
// save filed.
std::string password_name(const std::string& id) { return calendar_password_secret_name(id); }

// The id of a calendar saved without one: the label's slug ("calendar" when none), then "-2", "-3"
// ... until one is free.
std::string new_calendar_id(const Calendars& calendars, const OptText& label) {
    std::string base = slugify(label.value_or("calendar"));
    // value_or covers only a missing label; a label that is present can still leave an empty slug.
    if (base.empty()) base = "calendar";
    // With "work" and "work-2" taken, a calendar labelled "Work" becomes "work-3".
    return first_free_slug(base, [&](const std::string& id) { return calendars.count(id) > 0; });
}

}  // namespace

http::Answer list_calendars(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    Calendars calendars;
    {
        // The calendars are copied so that config is let go at the end of this block, before the
        // wait on the secrets.
        auto config = co_await state->config.read();
        calendars = config->calendars;
    }
    // Unreadable secrets list every calendar as signed out rather than failing the list.
    auto job = [state] { return load_secrets_if_readable(state->app_paths, state->secrets); };
    const std::optional<Secrets> secrets = co_await run_blocking(*node->blocking, std::move(job));
    // Made an array up front: with no calendars the answer holds [], where a default json value
    // would be null.
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [id, calendar] : calendars) rows.push_back(calendar_connection_item(id, calendar, secrets));
    nlohmann::json answer;
    answer["calendars"] = std::move(rows);
    // Unreadable secrets give false here too, as if no Google client were set up.
    answer["google_ready"] = secrets && google_client_configured(*secrets);
    co_return http::json_response(answer);
}

http::Answer save_calendar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, UpsertCalendar body,
                           http::Request&) {
    // A password of spaces alone counts as not typed, so an edit that leaves the field blank keeps
    // the stored one.
    const std::string typed = body.password ? std::string(trim_whitespace(*body.password)) : std::string();
    const std::string wanted(trim_whitespace(body.id));
    // Shared with the change below, which fills it on a worker; it is read only after the save has
    // been awaited.
    auto chosen = std::make_shared<std::string>();
    // Under the settings writer (on a blocking worker): the id is chosen, the calendar checked, and
    // the whole configuration saved with its password as one unit, so the id is still free when it
    // is stored and a failed save files no password.
    auto change = [wanted, typed, account = std::move(body.account), chosen](AppConfig& config,
                                                                           SecretPlan& plan) mutable {
        // A sent id counts only when it names an existing calendar, which is then replaced. An
        // unknown one is dropped and a new id made from the label, so a caller cannot pick the id
        // of a new calendar.
        const std::string id = !wanted.empty() && config.calendars.count(wanted) ? wanted
                                                                                  : new_calendar_id(config.calendars, account.label);
        const auto previous = config.calendars.find(id);
        const bool had = previous != config.calendars.end();
        if (account.kind == "google") {
            // Whatever password the body carries is overwritten. An earlier Google sign-in
            // survives an edit, but a calendar that was of another kind starts without a
            // credential.
            account.password = had && previous->second.kind == "google" ? previous->second.password : std::string();
        } else {
            // A reference left by Google sign-in is not carried over as a password, so changing
            // the kind away from Google requires typing one.
            const bool kept = had && previous->second.kind != "google";
            account.password = !typed.empty() ? secret_ref(password_name(id)) : kept ? previous->second.password : "";
            if (account.password.empty()) throw Error("Type the calendar's password.");
            if (!calendar_address_allowed(account.url)) throw Error("The address must start with https://.");
            // Reached only after both checks, so that a refused calendar adds nothing to the plan.
            // The typed text goes to the plan alone; the calendar holds the reference.
            if (!typed.empty()) plan.entries.emplace_back(password_name(id), typed);
        }
        config.calendars[id] = std::move(account);
        *chosen = id;
        return true;
    };
    auto saving = change_engine_config(state, *node->blocking, std::move(change), true);
    co_await std::move(saving);
    co_return http::json_response(record_to_json(SavedAnswer{*chosen}));
}

http::Answer delete_calendar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                             http::Request& request) {
    const std::string id(request.param("id"));
    // An unknown id gives false here, which this handler does not itself treat as an error.
    auto change = [id](AppConfig& config) { return config.calendars.erase(id) > 0; };
    auto saving = change_engine_config(state, *node->blocking, std::move(change), true);
    co_await std::move(saving);
    // Its secrets go once the calendar is gone from config.toml (never while it still refers to them).
    auto cleaning = [state, id] {
        // The calendar's kind is no longer at hand, so both possible names are given, for "work"
        // the password's and "calendar_work_google_refresh".
        forget_secrets(state->app_paths, state->secrets, {password_name(id), "calendar_" + id + "_google_refresh"});
    };
    co_await run_blocking(*node->blocking, std::move(cleaning));
    co_return http::ok_response();
}

http::Answer test_calendar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                           http::Request& request) {
    const std::string id(request.param("id"));
    Calendars one;
    {
        auto config = co_await state->config.read();
        auto it = config->calendars.find(id);
        if (it != config->calendars.end()) one.emplace(it->first, it->second);
    }
    if (one.empty()) throw Error("no such calendar", 400);
    Secrets secrets = co_await read_stored_secrets(state, *node->blocking);
    const SysTime t = now();
    const std::string from = local_date_text(t, 0, false);
    // 604'800 seconds are 7 days of 86'400, so a test on the 3rd asks up to the 10th. Both dates
    // come from the same t, so midnight cannot fall between them.
    const std::string to = local_date_text(t + std::chrono::seconds(604'800), 0, false);
    auto listing = list_calendar_entries(std::move(one), std::move(secrets), "", from, to, *node->blocking,
                                         state->google_sign_ins);
    // One calendar: when it fails the listing throws, so there are no failures to show.
    const std::vector<CalendarEntry> entries = (co_await std::move(listing)).entries;
    co_return http::json_response(record_to_json(CalendarTested{true, entries.size(), format_agenda(entries)}));
}

// The routes of this area.
void add_calendars_routes(NodeRoutes& routes) {
    routes.get("/api/calendars", list_calendars, fails_400);
    routes.post<UpsertCalendar>("/api/calendars", save_calendar, fails_400);
    routes.del("/api/calendars/:id", delete_calendar, fails_400);
    routes.post("/api/calendars/:id/test", test_calendar, fails_400);
}

}  // namespace corvane
