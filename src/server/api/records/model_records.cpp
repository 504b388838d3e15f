// Field tables of the model-service settings' request bodies.
#include "server/api/records/model_records.hpp"

#include "core/config/records_codec.hpp"

namespace corvane::rec {

CVN_RECORD(UpsertProvider, field("id", &UpsertProvider::id), required("config", &UpsertProvider::config),
           field("key", &UpsertProvider::key))
CVN_RECORD(DraftTest, field("id", &DraftTest::id), required("config", &DraftTest::config),
           field("key", &DraftTest::key))
CVN_RECORD(DefaultsSet, field("all", &DefaultsSet::all), field("device", &DefaultsSet::device),
           field("choices", &DefaultsSet::choices))
CVN_RECORD(DefaultModel, required("model", &DefaultModel::model))

}  // namespace corvane::rec

namespace corvane {

#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(UpsertProvider)
CVN_BODY(DraftTest)
CVN_BODY(DefaultsSet)
CVN_BODY(DefaultModel)
#undef CVN_BODY

}  // namespace corvane
