// Field tables of the query records.
#include "server/api/records/query_records.hpp"

#include "core/record/record_codec.hpp"

namespace corvane::rec {

// Lists the query-string names each of these routes takes and instantiates read_query for every
// record in the list. Entries marked required must be present; the others fall back to a default
// value or an empty std::optional. `forever` is the one entry that uses flag_or_one, so that both
// "true" and "1" switch it on.
CVN_RECORD(CardsQuery, required("repos", &CardsQuery::repos))
CVN_RECORD(MediaSearchQuery, required("q", &MediaSearchQuery::q), field("kind", &MediaSearchQuery::kind))
CVN_RECORD(SharedMessagesQuery, required("chat", &SharedMessagesQuery::chat),
           field("after", &SharedMessagesQuery::after))
CVN_RECORD(SharedHeldQuery, required("chat", &SharedHeldQuery::chat))
CVN_RECORD(VerifyQuery, required("account", &VerifyQuery::account))
CVN_RECORD(HubSearchQuery, required("q", &HubSearchQuery::q))
CVN_RECORD(HubFilesQuery, required("repo", &HubFilesQuery::repo))
CVN_RECORD(EventsQuery, field("since", &EventsQuery::since))
CVN_RECORD(ModelsQuery, field("own", &ModelsQuery::own))
CVN_RECORD(DirsQuery, field("path", &DirsQuery::path), field("hidden", &DirsQuery::hidden),
           field("files", &DirsQuery::files))
CVN_RECORD(FileQuery, required("path", &FileQuery::path))
CVN_RECORD(SessionsQuery, field("agent", &SessionsQuery::agent), field("limit", &SessionsQuery::limit),
           field("before", &SessionsQuery::before))
CVN_RECORD(DeleteSessionQuery, flag_or_one("forever", &DeleteSessionQuery::forever))
CVN_RECORD(SyncLogQuery, field("since", &SyncLogQuery::since), field("limit", &SyncLogQuery::limit))


}  // namespace corvane::rec

namespace corvane {

template CardsQuery read_query<CardsQuery>(std::string_view);
template MediaSearchQuery read_query<MediaSearchQuery>(std::string_view);
// `after` is a plain integer that starts at 0, so a handler cannot tell a query without it from
// after=0.
template SharedMessagesQuery read_query<SharedMessagesQuery>(std::string_view);
template SharedHeldQuery read_query<SharedHeldQuery>(std::string_view);
template VerifyQuery read_query<VerifyQuery>(std::string_view);
template HubSearchQuery read_query<HubSearchQuery>(std::string_view);
template HubFilesQuery read_query<HubFilesQuery>(std::string_view);
template EventsQuery read_query<EventsQuery>(std::string_view);
// `own` is read as a text and not as a bool, so own=false still counts as present.
template ModelsQuery read_query<ModelsQuery>(std::string_view);
template DirsQuery read_query<DirsQuery>(std::string_view);
template FileQuery read_query<FileQuery>(std::string_view);
template SessionsQuery read_query<SessionsQuery>(std::string_view);
template DeleteSessionQuery read_query<DeleteSessionQuery>(std::string_view);
// `limit` is unsigned and optional: leaving it out gives none, which stays distinct from limit=0.
template SyncLogQuery read_query<SyncLogQuery>(std::string_view);

}  // namespace corvane
