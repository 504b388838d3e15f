// Field tables of the media model and media engine request bodies.
#include "server/api/records/media_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

// Ties the JSON names of nine media request bodies to their struct members, then builds one
// read_json_body for each. CustomDel and MediaRemove look the same, a single `repo`, but are
// separate types with separate readers, so one can change without the other. MediaConfig, nested
// in MediaBody, has no table here.
CVN_RECORD(CustomAdd, required("repo", &CustomAdd::repo), required("kind", &CustomAdd::kind))
CVN_RECORD(CustomDel, required("repo", &CustomDel::repo))
CVN_RECORD(MediaRemove, required("repo", &MediaRemove::repo))
CVN_RECORD(EngineDl, required("kind", &EngineDl::kind), required("model", &EngineDl::model))
CVN_RECORD(LocalInspect, required("path", &LocalInspect::path))
CVN_RECORD(LocalAdd, required("path", &LocalAdd::path), field("kind", &LocalAdd::kind), field("label", &LocalAdd::label))

CVN_RECORD(MediaBody, required("config", &MediaBody::config), optional("images_key", &MediaBody::images_key))
CVN_RECORD(CloudBody, required("kind", &CloudBody::kind), field("service", &CloudBody::service),
           field("url", &CloudBody::url), field("model", &CloudBody::model), field("key", &CloudBody::key),
           field("choose", &CloudBody::choose))
CVN_RECORD(CloudKind, required("kind", &CloudKind::kind))

}  // namespace corvane::rec

namespace corvane {

// The argument types must match the template's declaration exactly, or the instantiation names no
// known template and does not compile.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(CustomAdd)
CVN_BODY(CustomDel)
CVN_BODY(MediaRemove)
CVN_BODY(EngineDl)
CVN_BODY(LocalInspect)
CVN_BODY(LocalAdd)
CVN_BODY(MediaBody)
CVN_BODY(CloudBody)
CVN_BODY(CloudKind)
#undef CVN_BODY

}  // namespace corvane
