// Field tables of the node-administration request bodies.
#include "server/api/records/node_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane::rec {

// Maps the JSON names of the node-administration bodies to struct members, then compiles a reader
// for each of those structs. A table pairs a JSON name with a member pointer and says whether the
// member has to be sent. The explicit instantiations further down work from these tables, so a new
// body struct needs an entry in both lists.
CVN_RECORD(LogLine, required("line", &LogLine::line))
CVN_RECORD(SetSecret, required("name", &SetSecret::name), required("value", &SetSecret::value))
CVN_RECORD(CreateKey, required("label", &CreateKey::label))
CVN_RECORD(UpsertMcp, required("id", &UpsertMcp::id), required("config", &UpsertMcp::config))
CVN_RECORD(WebReachSetting, required("web_local", &WebReachSetting::web_local))
CVN_RECORD(ServerSettings, optional("bind", &ServerSettings::bind), optional("port", &ServerSettings::port),
           optional("compact_at", &ServerSettings::compact_at),
           optional("require_auth", &ServerSettings::require_auth))
CVN_RECORD(OpenUrl, required("url", &OpenUrl::url))
CVN_RECORD(StorageClear, field("dir", &StorageClear::dir), field("leftover", &StorageClear::leftover))


}  // namespace corvane::rec

namespace corvane {

// The semicolon is part of the macro, so the uses below carry none; the #undef after them keeps
// the name local.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(LogLine)
CVN_BODY(SetSecret)
CVN_BODY(CreateKey)
CVN_BODY(UpsertMcp)
CVN_BODY(WebReachSetting)
CVN_BODY(ServerSettings)
CVN_BODY(OpenUrl)
CVN_BODY(StorageClear)
#undef CVN_BODY

// Also an answer: GET /api/tools/web-reach.
template nlohmann::ordered_json record_to_json<WebReachSetting>(const WebReachSetting&);

}  // namespace corvane
