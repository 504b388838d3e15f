// Field tables of the model-service settings' request bodies.
#include "server/api/records/model_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/runtime/components.hpp"

namespace corvane::rec {

// `id` may be left out of an object but not off an array ("" stands for none there).
CVN_RECORD(UpsertProvider, optional("id", &UpsertProvider::id), required("config", &UpsertProvider::config),
           field("key", &UpsertProvider::key))
CVN_RECORD(DraftTest, optional("id", &DraftTest::id), required("config", &DraftTest::config),
           field("key", &DraftTest::key))
CVN_RECORD(DefaultsSet, field("all", &DefaultsSet::all), field("device", &DefaultsSet::device),
           field("choices", &DefaultsSet::choices))
CVN_RECORD(DefaultModel, required("model", &DefaultModel::model))
CVN_RECORD(ModelRefBody, field("provider", &ModelRefBody::provider), required("model", &ModelRefBody::model))
CVN_RECORD(ImportBody, required("name", &ImportBody::name), required("path", &ImportBody::path),
           optional("template", &ImportBody::template_text), optional("system", &ImportBody::system),
           field("params", &ImportBody::params))
CVN_RECORD(DeriveBody, required("base_model", &DeriveBody::base_model), required("new_name", &DeriveBody::new_name),
           optional("template", &DeriveBody::template_text), optional("system", &DeriveBody::system),
           field("params", &DeriveBody::params))
CVN_RECORD(FindBody, required("dir", &FindBody::dir))

}  // namespace corvane::rec

namespace corvane {

// The quoted names in the tables are the wire format, the member pointers only where a value
// lands. "template" shows the difference: it is a C++ keyword, so the value lands in
// template_text. Renaming the member leaves requests as they are; changing the string breaks the
// callers.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
// A new body needs both a table row set and a line here. The parameters of ImportBody and
// DeriveBody need neither, being plain pairs: [["temperature","0.2"]] is one ModelParam.
CVN_BODY(UpsertProvider)
CVN_BODY(DraftTest)
CVN_BODY(DefaultsSet)
CVN_BODY(DefaultModel)
CVN_BODY(ModelRefBody)
CVN_BODY(ImportBody)
CVN_BODY(DeriveBody)
CVN_BODY(FindBody)
#undef CVN_BODY

}  // namespace corvane
