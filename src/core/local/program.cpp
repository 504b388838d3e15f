/*
 * Runs one program through the asynchronous process module and blocks the calling thread until it
 * has ended, then reduces the result to output texts and a success flag.
 */
#include "core/local/program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/process.hpp"

namespace corvane {

namespace asio = boost::asio;

std::optional<ProgramOutput> run_program_to_end(const std::vector<std::string>& argv, const fs::path& cwd,
                                                std::chrono::milliseconds limit, const ProgramLimits& extra) {
    RunOptions options;
    options.argv = argv;
    options.cwd = cwd;
    options.timeout = limit;
    options.end_group_at_exit = true;
    if (!extra.input.empty()) options.input = extra.input;
    if (extra.max_output) options.max_output = extra.max_output;

    // A private io_context on this (blocking) thread: the process module awaits the child there.
    asio::io_context context;
    std::optional<RunResult> result;
    // The references captured here stay valid because context.run() returns only after this
    // handler has run; on an error result stays empty.
    asio::co_spawn(context, run_process(std::move(options)), [&](std::exception_ptr error, RunResult r) {
        if (!error) result = std::move(r);
    });
    context.run();
    if (!result) return std::nullopt;  // it could not be started
    ProgramOutput out;
    out.out = std::move(result->out);
    out.err = std::move(result->err);
    // A program that ran out of time counts as failed even if its status code reads 0.
    out.success = !result->timed_out && result->status.code == 0;
    return out;
}

}  // namespace corvane
