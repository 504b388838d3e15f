// Field tables of the local-model and download request bodies.
#include "server/api/records/local_records.hpp"

#include "core/local/installs.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

// Names the JSON members of six records and builds the body reader for five of them; GetPart has a
// table only. LocalGet, GetUrl and GetPart are declared outside local_records.hpp, so renaming one
// of their members there stops this table from compiling.
CVN_RECORD(LocalFile, required("file", &LocalFile::file))
CVN_RECORD(LocalImport, required("path", &LocalImport::path))
CVN_RECORD(DlKey, required("key", &DlKey::key))
CVN_RECORD(LocalGet, required("id", &LocalGet::id))
CVN_RECORD(GetPart, required("url", &GetPart::url), required("file", &GetPart::file),
           field("size_bytes", &GetPart::size_bytes))
CVN_RECORD(GetUrl, required("url", &GetUrl::url), required("file", &GetUrl::file),
           field("size_bytes", &GetUrl::size_bytes), field("repo", &GetUrl::repo),
           field("mmproj_url", &GetUrl::mmproj_url), field("parts", &GetUrl::parts))

}  // namespace corvane::rec

namespace corvane {

// Each use emits one reader into this object file, which routes in other .cpp files can link to.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(LocalFile)
CVN_BODY(LocalImport)
CVN_BODY(DlKey)
CVN_BODY(LocalGet)
CVN_BODY(GetUrl)
#undef CVN_BODY

}  // namespace corvane
