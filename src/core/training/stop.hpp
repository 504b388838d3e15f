// Ending a training job's life from the person's side: stopping a job that still runs, and clearing
// a job with its folder. Stopping waits for the runner to end before it touches job.json; clearing
// stops nothing and leaves the model file the job made.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane {

struct EngineState;
class BlockingPool;

// Stops the runner "train-<slug of name>" and, when the job has not finished, marks it finished and
// failed with "Stopped by you.". A missing runner or job is no error; a record that cannot be
// written throws Error with the system's text (the runner is stopped either way).
boost::asio::awaitable<void> stop_training(std::shared_ptr<EngineState> state, std::shared_ptr<BlockingPool> blocking,
                                           std::string name);

}  // namespace corvane
