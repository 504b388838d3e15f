// GET /api/runners/presets: the ready-made runner definitions, in the runners' own JSON form.
#pragma once
#include "server/api/http.hpp"

namespace corvane {

http::Answer get_runner_presets(http::Request& request);

}  // namespace corvane
