/*
 * Serves the two calendar tools by turning the call's JSON arguments into plain texts and passing
 * them, with the context's calendars and secrets, to the calendar client. A listing comes back as
 * agenda text followed by a line for each calendar that failed; an added entry comes back as the
 * client's own sentence.
 */
#include "core/connectors/calendar_tools.hpp"

#include <nlohmann/json.hpp>

#include "core/connectors/calendar.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/tools/tool_args.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace asio = boost::asio;

bool is_calendar_tool(std::string_view tool) { return tool == "calendar_events" || tool == "calendar_add"; }

// Every name but "calendar_events" is taken as an add, so is_calendar_tool has to be asked first.
// `context` and `blocking` are references and an awaitable runs only once awaited, so both must
// still exist then.
asio::awaitable<std::string> run_calendar_tool(std::string tool, nlohmann::json args, const BuiltinContext& context,
                                               BlockingPool& blocking) {
    // Without shared sign-ins a new object serves this one call, starting with no cached access
    // tokens.
    std::shared_ptr<GoogleSignIns> google = context.google ? context.google : std::make_shared<GoogleSignIns>();
    if (tool == "calendar_events") {
        auto listing = list_calendar_entries(context.calendar_accounts, context.secrets, arg_text(args, "calendar"),
                                             arg_text(args, "from"), arg_text(args, "to"), blocking, std::move(google));
        const CalendarListing found = co_await std::move(listing);
        // The agent is told which calendars are missing from the agenda, so it does not pass the
        // others' entries off as all there is.
        std::string text = format_agenda(found.entries);
        for (const CalendarFailure& failed : found.failures) {
            // The sentence gets its own full stop below, so "timed out." and "timed out" both end
            // in exactly one.
            std::string_view reason = failed.reason;
            while (reason.ends_with('.')) reason.remove_suffix(1);
            text += "\nCould not read " + failed.calendar + ": " + std::string(reason) + ".";
        }
        co_return text;
    }
    EntryRequest request{arg_text(args, "title"),       arg_text(args, "start"),    arg_text(args, "end"),
                         arg_text(args, "description"), arg_text(args, "location"), arg_text(args, "calendar")};
    auto adding = add_calendar_entry(std::move(request), context.calendar_accounts, context.secrets, blocking,
                                     std::move(google));
    co_return co_await std::move(adding);
}

}  // namespace corvane
