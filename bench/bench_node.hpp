// The options of a node started by a benchmark: the runner build's background check, which asks the
// update and release addresses on the internet, does not run during a measurement.
#pragma once
#include <chrono>

#include "server/node.hpp"

namespace corvane::bench {

inline NodeOptions offline_node_options() {
    NodeOptions options;
    options.timings.runtime_check_delay = std::chrono::hours(24 * 365);
    return options;
}

}  // namespace corvane::bench
