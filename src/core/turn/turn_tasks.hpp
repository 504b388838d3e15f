// The agent loops under way. A loop runs as a task of its own, past the request that started it; the
// owner of the engine state stops them all before its runtime ends (or the state is retired), so
// that none is left waiting on a model answer, a tool or a hand-off when the runtime that would
// resume it is gone.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "core/common/task_group.hpp"

namespace corvane {

// Each loop runs on a strand of the io context of the request that started it (spawn); stop_all,
// stop, wait_ended and running are the task group's.
class TurnTasks : public TaskGroup {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
};

}  // namespace corvane
