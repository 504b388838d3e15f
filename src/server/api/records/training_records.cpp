// Field tables of the training request bodies.
#include "server/api/records/training_records.hpp"

#include "core/record/record_codec.hpp"

namespace corvane::rec {

// Members given with field() fall back to the struct's defaults when left out: {"name": "a"} reads
// as a DatasetBody with no sessions and include_system true.
CVN_RECORD(DatasetBody, required("name", &DatasetBody::name), optional("agent", &DatasetBody::agent),
           field("sessions", &DatasetBody::sessions), field("include_system", &DatasetBody::include_system))
CVN_RECORD(DatasetImportBody, required("name", &DatasetImportBody::name), required("source", &DatasetImportBody::source))
CVN_RECORD(MergeBody, required("name", &MergeBody::name), required("parts", &MergeBody::parts))
CVN_RECORD(CheckBody, required("start_file", &CheckBody::start_file), field("lessons", &CheckBody::lessons),
           optional("epochs", &CheckBody::epochs))
CVN_RECORD(StopBody, required("name", &StopBody::name))

}  // namespace corvane::rec

namespace corvane {

// TrainRequest has no line here because settings_bodies.cpp instantiates its reader; a new
// training body needs both a table above and a line here.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(DatasetBody)
CVN_BODY(DatasetImportBody)
CVN_BODY(MergeBody)
CVN_BODY(CheckBody)
CVN_BODY(StopBody)
#undef CVN_BODY

}  // namespace corvane
