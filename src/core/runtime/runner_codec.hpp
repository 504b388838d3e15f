// A runner's status as the record codec sees it, for the field tables of other areas that hold one
// (the runner routes' answers). Its field table is in runner_table.cpp. Include it only from a .cpp
// file that describes records.
#pragma once
#include "core/record/record_codec.hpp"
#include "core/runtime/runner_table.hpp"

namespace corvane::rec {

CVN_RECORD_EXTERN(RunnerStatus)

}  // namespace corvane::rec
