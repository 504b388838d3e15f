// Field tables of the runtime request bodies.
#include "core/config/records_codec.hpp"
#include "core/record/record_codec.hpp"
#include "core/record/json_body.hpp"
#include "core/runtime/components.hpp"
#include "core/local/load_file.hpp"

namespace corvane::rec {

// Maps JSON names to the members of three structs that come from the included headers, and
// instantiates the body readers for two of them and for RunnerConfig. LibFile gets a table but no
// body reader here.
CVN_RECORD(LibFile, required("file", &LibFile::file), field("size_bytes", &LibFile::size_bytes))
CVN_RECORD(LoadReq, required("what", &LoadReq::what), required("path", &LoadReq::path), field("id", &LoadReq::id),
           field("repo", &LoadReq::repo), field("files", &LoadReq::files), field("parts", &LoadReq::parts))
CVN_RECORD(RuntimeInstall, required("component", &RuntimeInstall::component),
           field("parts", &RuntimeInstall::parts), field("upgrade", &RuntimeInstall::upgrade))

}  // namespace corvane::rec

namespace corvane {

template LoadReq read_json_body<LoadReq>(std::optional<std::string_view>, std::string_view);
// RunnerConfig is itself the whole request body, with no wrapping struct around it as LoadReq and
// RuntimeInstall are for their settings.
template RunnerConfig read_json_body<RunnerConfig>(std::optional<std::string_view>, std::string_view);
template RuntimeInstall read_json_body<RuntimeInstall>(std::optional<std::string_view>, std::string_view);

}  // namespace corvane
