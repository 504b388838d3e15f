/*
 * Starts the model runner for one model at a time and explains why a start failed.
 * start_local_runner holds a lock, works out a context size, and tries a list of settings from the
 * most demanding to the least: each try stops the old process, builds a command line, starts it
 * and polls its health address. When a try fails, the text taken from the runner's log decides
 * whether a smaller setting is worth trying and which message the user gets. The shared
 * LocalModelState keeps the current model and the settings that last worked. release_runner_model
 * and model_runtime_keeper work beside this path, the one stopping the runner and the other
 * keeping its runtime installed.
 */
#include "core/local/runner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/async_shared.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/files.hpp"
#include "core/common/sleep.hpp"
#include "core/common/text.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// A file that is missing or cannot be measured counts as 0 bytes, so the memory estimate goes on
// without it.
uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

std::string path_text(const fs::path& path) {
    return utf8_lossy(path.string());
}

}  // namespace

// Estimates how many tokens of context fit in memory. Example: 32 blocks, 8 key-value heads and a
// head size of 128 cost 32 * 8 * 128 * 4 = 131072 bytes per token. With 12 GiB of memory, a 5 GiB
// model and 4 GiB held back, 3 GiB remain; half of that divided by 131072 gives 12288 tokens.
// Reads files and probes the hardware, so it belongs on the blocking pool.
uint32_t context_size_for_model(const LocalModelState& state, std::string_view file) {
    const GgufMeta header = read_model_meta(state.paths, file).header.value_or(GgufMeta{});
    const uint64_t per_token = static_cast<uint64_t>(header.block_count) * header.head_count_kv * header.head_dim * 4;
    // A header that could not be read, or that lacks one of the factors, gives 0 here; returning
    // now also avoids the division by zero below.
    if (per_token == 0) return 8192;

    const Hardware hw = state.hardware.probe();
    const uint64_t vram = hw.gpu ? hw.gpu->vram_mb : 0;
    // Signed on purpose: the subtractions may go below zero, and an unsigned value would wrap to
    // an enormous budget. Both clamps below keep it at 0 or more before it is cast back.
    int64_t budget = static_cast<int64_t>((vram + hw.ram_mb) * 1'048'576ull);
    const fs::path dir = models_dir(state.paths);
    uint64_t model_bytes = 0;
    // A split model weighs as much as all its pieces together, not just the one that names it.
    for (const auto& piece : split_part_files(file)) model_bytes += file_size_or_zero(dir / piece);
    budget -= static_cast<int64_t>(model_bytes + file_size_or_zero(image_part_path(state.paths, file)));
    budget = std::max<int64_t>(budget, 0);
    // Holds back 4 GiB of the memory that is left after the model files.
    budget = std::max<int64_t>(budget - 4'294'967'296ll, 0);

    const uint64_t fit = (static_cast<uint64_t>(budget) / 2) / per_token;
    // A header without a trained length is treated as 32768, which is also the upper limit for
    // every model.
    const uint64_t trained = header.context_length == 0 ? 32768 : header.context_length;
    uint64_t size = std::min<uint64_t>({fit, 32768, trained});
    // Rounds down to a multiple of 1024: 12700 becomes 12288.
    size -= size % 1024;
    // The floor wins over the estimate, so a model trained for 8192 or more is given at least 8192
    // even when the budget is 0. A model trained for 4000 gets 4000, since the floor also undoes
    // the rounding to 3072.
    const uint64_t floor = std::min<uint64_t>(trained, 8192);
    return static_cast<uint32_t>(std::max(size, floor));
}

// Builds the command line for one try. It touches the disk and probes the hardware, which is why
// start_local_runner calls it on the pool.
RunnerConfig model_runner_config(const LocalModelState& state, std::string_view file, uint32_t context,
                                 std::optional<uint32_t> layers, const std::optional<fs::path>& template_override) {
    const fs::path model = models_dir(state.paths) / std::string(file);
    // The thread count passed on is at least 1, even if the probe reports 0.
    const uint64_t threads = std::max<uint64_t>(state.hardware.probe().cpu_threads, 1);
    const std::string port = std::to_string(state.runner_port);
    const fs::path llama_dir = llama_runtime_dir(state.data_dir);

    RunnerConfig config;
    config.id = kModelRunnerId;
    config.name = kModelRunnerName;
    config.command = path_text(llama_server_path(state.data_dir));
    config.args = {"-m", path_text(model), "--port", port, "--host", "127.0.0.1",
                   "-c", std::to_string(context), "-t", std::to_string(threads), "--jinja"};
    // Without a value the option is left out and the runner places the layers itself; 0 is a real
    // value and keeps all layers on the processor.
    if (layers) {
        config.args.push_back("-ngl");
        config.args.push_back(std::to_string(*layers));
    }
    if (template_override) {
        config.args.push_back("--chat-template-file");
        config.args.push_back(path_text(*template_override));
    }
    // Looked up at every start, so a picture part added since the last one is taken up without any
    // other record of it.
    const fs::path picture = image_part_path(state.paths, file);
    if (exists_following_links(picture)) {
        config.args.push_back("--mmproj");
        config.args.push_back(path_text(picture));
    }
    if (layers && *layers == 0) config.args.push_back("--no-warmup");

    std::string placement = "fitted automatically";
    if (layers) placement = *layers == 0 ? "processor only" : fmt::format("{} layers on the graphics card", *layers);
    config.description = fmt::format("{} \u00b7 {} context \u00b7 {}", file, context, placement);
    config.cwd = path_text(llama_dir);
    config.autostart = false;
    config.health_url = fmt::format("http://127.0.0.1:{}/health", state.runner_port);
    return config;
}

// Example: a context of 8192 gives 8192 and 4096 with automatic placement, then 4096 on the
// processor alone; 2048 gives 2048 automatic, then 2048 on the processor. The list is never empty.
std::vector<RunnerSettings> runner_settings_to_try(uint32_t context, const std::optional<RunnerSettings>& remembered) {
    std::vector<RunnerSettings> list{{context, std::nullopt}};
    if (context > 4096) list.push_back({4096, std::nullopt});
    list.push_back({std::min<uint32_t>(context, 4096), 0u});
    if (remembered) {
        // Tries before the remembered one are dropped, since that one worked last time; the
        // smaller ones after it stay as fallbacks. If the context has changed and nothing matches,
        // the whole list is kept.
        auto it = std::find(list.begin(), list.end(), *remembered);
        if (it != list.end()) list.erase(list.begin(), it);
    }
    return list;
}

std::string runner_failure_lines(const std::vector<std::string>& all) {
    size_t from = 0;
    // Searches backwards for the last start marker, so errors of earlier runs in the same log are
    // not blamed on this one. Without a marker the whole log counts.
    for (size_t i = all.size(); i-- > 0;) {
        if (all[i].starts_with("[started ")) {
            from = i + 1;
            break;
        }
    }
    // These are views into the caller's log, not copies; only the lines kept further down are
    // copied.
    std::vector<std::string_view> lines(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());

    std::vector<std::string_view> candidates;
    for (std::string_view line : lines) {
        if (contains_any(ascii_lower(line), {"couldn't bind", "failed to allocate", "out of memory", "outofdevicememory",
                                             "unable to allocate", "cannot allocate", "error loading model",
                                             "key not found", "failed to load", "not enough",
                                             "failed to create_context", "invalid", "unsupported", "error:"}))
            candidates.push_back(line);
    }
    // When no line looks like an error, the last four lines, or fewer if the log is shorter, have
    // to do.
    if (candidates.empty()) candidates.assign(lines.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(lines.size(), 4)), lines.end());

    std::vector<std::string> kept;
    for (std::string_view line : candidates) {
        std::string_view text = trim_whitespace(line);
        size_t word_end = 0;
        while (word_end < text.size() && text[word_end] != ' ' && text[word_end] != '\t') ++word_end;
        std::string_view word = text.substr(0, word_end);
        std::string_view rest = trim_whitespace(text.substr(word_end));
        // Drops a leading word made of digits and dots, such as a time stamp: "0.01.234 failed to
        // load" becomes "failed to load". A line that holds nothing but such a word is kept whole.
        if (!word.empty() && !rest.empty() &&
            std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
            text = rest;
        // Compared after the leading word is gone, so the same message logged at two moments
        // appears once.
        if (std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
        kept.emplace_back(text);
        if (kept.size() == 4) break;
    }
    std::string out;
    for (const auto& k : kept) {
        if (!out.empty()) out += " | ";
        out += k;
    }
    return out;
}

bool runner_unreadable_model(std::string_view text) {
    return contains_any(ascii_lower(text), {"error loading model", "key not found", "unknown model architecture",
                                            "invalid magic", "unsupported", "failed to read"});
}

bool runner_out_of_memory(std::string_view text) {
    // A text that matches both kinds counts as unreadable. This decides whether start_local_runner
    // goes on to smaller settings, which cannot help with a file the runner cannot read.
    if (runner_unreadable_model(text)) return false;
    return contains_any(ascii_lower(text), {"failed to allocate", "unable to allocate", "cannot allocate", "out of memory",
                                            "outofdevicememory", "not enough memory", "failed to create_context",
                                            "create_context"});
}

namespace {

std::string port_taken_text(uint16_t port) {
    return fmt::format("Another program is using the model runner's port ({}) on this computer \u2014 usually a "
                       "second copy of Corvane. Close the other copy and try again.",
                       port);
}

// Whether something accepts connections on 127.0.0.1:`port`. Blocking, but a connection refused on
// loopback is answered at once.
bool loopback_port_taken(uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program started by another thread
    // meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket the port counts as free and the start goes ahead; a port that is taken
    // after all then shows up as "couldn't bind" in the runner's log.
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return taken;
}

}  // namespace

std::string runner_failure_message(std::string_view file, std::string_view details, uint16_t port) {
    // Tested first, because a taken port says nothing about the model, whatever else the details
    // contain.
    if (ascii_lower(details).find("couldn't bind") != std::string::npos) return port_taken_text(port);
    if (runner_out_of_memory(details))
        return fmt::format("{} does not fit in this computer's memory, even on the processor alone with a short "
                           "context. Pick a smaller model (Get models marks what fits this computer). Details: {}",
                           file, details);
    if (runner_unreadable_model(details))
        return fmt::format("{} could not be read by the model runner \u2014 the file may be damaged, unfinished, or "
                           "a kind of model the runner does not know yet. Details: {}",
                           file, details);
    return fmt::format("The model runner stopped while loading {}. Details: {}", file, details);
}

}  // namespace corvane

// ---- the runner process ---------------------------------------------------------------------------

namespace corvane {

namespace {

namespace asio = boost::asio;

std::string layers_text(const std::optional<uint32_t>& layers) {
    return layers ? fmt::format("Some({})", *layers) : "None";
}

// A state without a host yields a shared empty one, whose functions are all unset, so callers test
// the function they need and not the host itself. The reference may point into the state, which
// must outlive its use.
const ModelRunnerHost& host_of(const LocalModelState& state) {
    static const ModelRunnerHost kNone{};
    return state.runner_host ? *state.runner_host : kNone;
}

bool runner_running(const ModelRunnerHost& host) {
    return host.status && host.status(kModelRunnerId).running;
}

asio::awaitable<void> stop_model_runner(const ModelRunnerHost& host) {
    if (host.stop) co_await host.stop(kModelRunnerId);
}

// Polls the started runner until /health answers 2xx. The failure text when it ended or never
// became ready; empty when it is ready.
asio::awaitable<std::string> wait_until_ready(const LocalModelState& state, const ModelRunnerHost& host,
                                              const HttpClient& client) {
    HttpRequest health;
    health.url = fmt::format("http://127.0.0.1:{}/health", state.runner_port);
    for (int poll = 0; poll < state.runner_polls; ++poll) {
        // Sleeps before the first question too, so the longest wait is about runner_polls times
        // runner_poll_interval plus the time the requests take.
        co_await sleep_for(state.runner_poll_interval);
        // Called without a test for an unset function; start_local_runner has checked that before
        // it gets here.
        const RunnerRun run = host.status(kModelRunnerId);
        if (!run.running) co_return runner_failure_lines(run.log);
        try {
            // send consumes its request, so each poll works on a fresh copy.
            HttpRequest request = health;
            HttpResponse answer = co_await client.send(std::move(request));
            if (answer.status >= 200 && answer.status <= 299) co_return std::string();
        } catch (const Error&) {
            // Not listening yet: ask again at the next poll.
        }
    }
    // A runner that never became ready is still running at this point and would keep its memory
    // and its port.
    co_await stop_model_runner(host);
    // This text matches none of the out-of-memory words, so the caller gives up instead of waiting
    // as long again with smaller settings.
    co_return "did not become ready within ten minutes";
}

}  // namespace

asio::awaitable<void> start_local_runner(std::shared_ptr<LocalModelState> state, std::shared_ptr<HttpClient> client,
                                         std::string file, uint32_t context, std::optional<fs::path> template_override) {
    // Held until the coroutine ends, so two requests cannot stop each other's runner. The second
    // waits, then finds the model already served if it wanted the same one.
    ExclusiveHold starting = co_await hold_exclusive(&state->runner_start_lock);
    const ModelRunnerHost& host = host_of(*state);
    // The template is part of the comparison: the same file with another template needs a restart.
    const CurrentModel wanted{file, template_override};
    // A model already served costs one record look-up and one status call: the record only ever
    // names a checked, installed model file (a delete through the node clears it).
    if (state->current_model() == wanted && runner_running(host)) co_return;

    // One hop to the pool for the looks: whether the model is there, the runner program, and the
    // context size when the caller left it to be worked out.
    enum class Found { no_model, no_runner, both };
    auto look = [state, file, context] {
        if (!is_installed_model_file(state->paths, file)) return std::pair(Found::no_model, context);
        // A context of 0 means that the caller leaves the size to the estimate.
        const uint32_t size = context ? context : context_size_for_model(*state, file);
        return std::pair(llama_server_installed(state->data_dir) ? Found::both : Found::no_runner, size);
    };
    const auto [found, size] = co_await run_blocking(*state->blocking, std::move(look));
    context = size;
    if (found == Found::no_model) throw Error(model_file_gone_text(file));
    if (found == Found::no_runner) {
        try {
            // Thrown inside the try so that it gets the same opening words as a failed
            // installation.
            if (!host.ensure_runtime) throw Error("the model runner cannot be installed by this build");
            co_await host.ensure_runtime(true);
        } catch (const Error& e) {
            throw Error(fmt::format("Setting up the model runner failed (it downloads once, about 30 MB): {}", e.what()));
        }
    }
    // From here on the host's functions are used without further tests, so all three must be set.
    if (!host.start || !host.stop || !host.status) throw Error("the model runner cannot be started by this build");

    std::string last_error;
    for (const RunnerSettings& setting : runner_settings_to_try(context, state->working_settings(file))) {
        co_await stop_model_runner(host);
        // With ours stopped, whatever answers on the runner's port is another program's, and its
        // health would pass for our runner's.
        auto make_config = [state, file, setting, template_override] {
            // This error leaves the whole function, not just this try, since other settings would
            // meet the same taken port.
            if (loopback_port_taken(state->runner_port)) throw Error(port_taken_text(state->runner_port));
            return model_runner_config(*state, file, setting.context, setting.layers, template_override);
        };
        RunnerConfig config = co_await run_blocking(*state->blocking, std::move(make_config));
        co_await host.start(std::move(config));
        // Recorded before the model is ready; a failed load takes the record back below. Other
        // starts cannot see the time between, as they wait for the lock.
        state->set_current_model(wanted);

        std::string failure = co_await wait_until_ready(*state, host, *client);
        if (failure.empty()) {
            // The next start of this file begins with the setting that worked and skips the larger
            // ones that failed.
            state->remember_working_settings(file, setting);
            co_return;
        }
        spdlog::warn("loading {} (context {}, layers {}) failed: {}", file, setting.context,
                     layers_text(setting.layers), failure);
        // Otherwise the next request for this model could take the failed runner for one that
        // serves it.
        state->set_current_model(std::nullopt);
        last_error = std::move(failure);
        // Smaller settings only help against a lack of memory, so any other failure ends the
        // tries.
        if (!runner_out_of_memory(last_error)) break;
    }
    throw Error(runner_failure_message(file, last_error, state->runner_port));
}

void release_runner_model(const std::shared_ptr<LocalModelState>& state, const std::string& file,
                          const asio::any_io_executor& executor) {
    // When the state reports nothing released for this file, the runner is left running.
    if (!state->release_current_model(file)) return;
    if (!state->runner_host || !state->runner_host->stop) return;
    // Only starts the stop and does not wait for it. With detached, an exception from the stop is
    // dropped, so the caller does not hear of it.
    asio::co_spawn(executor, state->runner_host->stop(kModelRunnerId), asio::detached);
}

// Runs without end: waits for the delay, then checks the runtime again and again, with the shorter
// or longer pause chosen by the last outcome.
asio::awaitable<void> model_runtime_keeper(std::shared_ptr<LocalModelState> state, std::chrono::milliseconds delay,
                                           std::chrono::milliseconds retry, std::chrono::milliseconds interval) {
    co_await sleep_for(delay);
    for (;;) {
        // Read anew in each round, so a host that is set later is picked up.
        auto host = state->runner_host;
        std::chrono::milliseconds next = interval;
        if (host && host->ensure_runtime) {
            try {
                co_await host->ensure_runtime(false);
                state->set_runtime_failure("");
            } catch (const std::exception& e) {
                spdlog::warn("local model runtime: {}", e.what());
                state->set_runtime_failure(e.what());
                next = retry;
            }
        }
        co_await sleep_for(next);
    }
}

}  // namespace corvane
