/*
 * Writes the Modelfile text to a fresh folder, runs the Ollama program on it and turns the outcome
 * into output text or an error. File work goes to the blocking pool, so the coroutine's thread is
 * not held up by the disk.
 */
#include "core/runtime/ollama_create.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/common/blocking.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// utf8_lossy changes text only where bytes are invalid, so an equal result means valid UTF-8.
bool valid_utf8(std::string_view text) {
    return utf8_lossy(text) == text;
}

}  // namespace

std::string ollama_program() {
    const char* value = env_text("MG_OLLAMA_BIN");
    if (value && valid_utf8(value)) return value;
    return "ollama";
}

asio::awaitable<std::string> ollama_create(std::string name, std::string modelfile, BlockingPool& blocking,
                                           std::chrono::milliseconds limit) {
    // A new UUID for each call keeps creates that run at the same time out of each other's
    // Modelfile.
    const fs::path work = system_temp_dir() / ("cvn-modelfile-" + new_uuid_v4());
    const fs::path file = work / "Modelfile";
    auto prepare = [work, file, modelfile = std::move(modelfile)] {
        create_dirs(work);
        write_file(file, modelfile);
    };
    co_await run_blocking(blocking, std::move(prepare));

    const std::string program = ollama_program();
    RunOptions run;
    run.argv = {program, "create", name, "-f", file.string()};
    run.timeout = limit;
    run.max_output = 4 << 20;
    std::optional<RunResult> result;
    // C++ allows no co_await inside a catch handler, so the error is kept as text and thrown after
    // the folder is removed.
    std::string start_error;
    try {
        result = co_await run_process(std::move(run));
    } catch (const std::exception& e) {
        start_error = e.what();
    }
    if (result && result->timed_out) throw Error("ollama create took longer than an hour");
    auto tidy = [work] { remove_all_quietly(work); };
    co_await run_blocking(blocking, std::move(tidy));
    if (!result) throw Error(fmt::format("could not run '{}': {} (is Ollama installed?)", program, start_error));
    std::string output = utf8_lossy(result->out) + utf8_lossy(result->err);
    // Both must be zero: a command ended by a signal has not succeeded, whatever its code.
    if (result->status.code == 0 && result->status.signal == 0) co_return output;
    throw Error(fmt::format("ollama create failed: {}", trim_whitespace(output)));
}

}  // namespace corvane
