#include "core/local/runner.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

std::string path_text(const fs::path& path) {
    return utf8_lossy(path.string());
}

}  // namespace

uint32_t context_size_for_model(const LocalModelState& state, std::string_view file) {
    const GgufMeta header = read_model_meta(state.paths, file).header.value_or(GgufMeta{});
    const uint64_t per_token = static_cast<uint64_t>(header.block_count) * header.head_count_kv * header.head_dim * 4;
    if (per_token == 0) return 8192;

    const Hardware hw = state.hardware.probe();
    const uint64_t vram = hw.gpu ? hw.gpu->vram_mb : 0;
    int64_t budget = static_cast<int64_t>((vram + hw.ram_mb) * 1'048'576ull);
    const fs::path dir = models_dir(state.paths);
    uint64_t model_bytes = 0;
    for (const auto& piece : split_part_files(file)) model_bytes += file_size_or_zero(dir / piece);
    budget -= static_cast<int64_t>(model_bytes + file_size_or_zero(image_part_path(state.paths, file)));
    budget = std::max<int64_t>(budget, 0);
    budget = std::max<int64_t>(budget - 4'294'967'296ll, 0);

    const uint64_t fit = (static_cast<uint64_t>(budget) / 2) / per_token;
    const uint64_t trained = header.context_length == 0 ? 32768 : header.context_length;
    uint64_t size = std::min<uint64_t>({fit, 32768, trained});
    size -= size % 1024;
    const uint64_t floor = std::min<uint64_t>(trained, 8192);
    return static_cast<uint32_t>(std::max(size, floor));
}

RunnerConfig model_runner_config(const LocalModelState& state, std::string_view file, uint32_t context,
                                 std::optional<uint32_t> layers, const std::optional<fs::path>& template_override) {
    const fs::path model = models_dir(state.paths) / std::string(file);
    const uint64_t threads = std::max<uint64_t>(state.hardware.probe().cpu_threads, 1);
    const std::string port = std::to_string(state.runner_port);
    const fs::path llama_dir = llama_runtime_dir(state.data_dir);

    RunnerConfig config;
    config.id = kModelRunnerId;
    config.name = kModelRunnerName;
    config.command = path_text(llama_server_path(state.data_dir));
    config.args = {"-m", path_text(model), "--port", port, "--host", "127.0.0.1",
                   "-c", std::to_string(context), "-t", std::to_string(threads), "--jinja"};
    if (layers) {
        config.args.push_back("-ngl");
        config.args.push_back(std::to_string(*layers));
    }
    if (template_override) {
        config.args.push_back("--chat-template-file");
        config.args.push_back(path_text(*template_override));
    }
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

std::vector<RunnerSettings> runner_settings_to_try(uint32_t context, const std::optional<RunnerSettings>& remembered) {
    std::vector<RunnerSettings> list{{context, std::nullopt}};
    if (context > 4096) list.push_back({4096, std::nullopt});
    list.push_back({std::min<uint32_t>(context, 4096), 0u});
    if (remembered) {
        auto it = std::find(list.begin(), list.end(), *remembered);
        if (it != list.end()) list.erase(list.begin(), it);
    }
    return list;
}

std::string runner_failure_lines(const std::vector<std::string>& all) {
    size_t from = 0;
    for (size_t i = all.size(); i-- > 0;) {
        if (all[i].starts_with("[started ")) {
            from = i + 1;
            break;
        }
    }
    std::vector<std::string_view> lines(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());

    std::vector<std::string_view> candidates;
    for (std::string_view line : lines) {
        if (contains_any(ascii_lower(line), {"couldn't bind", "failed to allocate", "out of memory", "outofdevicememory",
                                             "unable to allocate", "cannot allocate", "error loading model",
                                             "key not found", "failed to load", "not enough",
                                             "failed to create_context", "invalid", "unsupported", "error:"}))
            candidates.push_back(line);
    }
    if (candidates.empty()) candidates.assign(lines.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(lines.size(), 4)), lines.end());

    std::vector<std::string> kept;
    for (std::string_view line : candidates) {
        std::string_view text = trim_whitespace(line);
        size_t word_end = 0;
        while (word_end < text.size() && text[word_end] != ' ' && text[word_end] != '\t') ++word_end;
        std::string_view word = text.substr(0, word_end);
        std::string_view rest = trim_whitespace(text.substr(word_end));
        if (!word.empty() && !rest.empty() &&
            std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
            text = rest;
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
    if (runner_unreadable_model(text)) return false;
    return contains_any(ascii_lower(text), {"failed to allocate", "unable to allocate", "cannot allocate", "out of memory",
                                            "outofdevicememory", "not enough memory", "failed to create_context",
                                            "create_context"});
}

std::string runner_failure_message(std::string_view file, std::string_view details, uint16_t port) {
    if (ascii_lower(details).find("couldn't bind") != std::string::npos)
        return fmt::format("Another program is using the model runner's port ({}) on this computer \u2014 usually a "
                           "second copy of Corvane. Close the other copy and try again.",
                           port);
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

// ---- the runner process (the runner table and the runtime install arrive with the runtimes) ----

namespace corvane {

boost::asio::awaitable<void> start_local_runner(std::shared_ptr<LocalModelState> state, std::string file,
                                                uint32_t, std::optional<fs::path>) {
    (void)file;
    co_await state->runner_start_lock.lock();
    struct Unlock {
        LocalModelState& s;
        ~Unlock() { s.runner_start_lock.unlock(); }
    } unlock{*state};
    throw Error(fmt::format("Setting up the model runner failed (it downloads once, about 30 MB): {}",
                            "the model runner cannot be installed by this build yet"));
}

void release_runner_model(const std::shared_ptr<LocalModelState>& state, const std::string& file) {
    state->release_current_model(file);
}

boost::asio::awaitable<void> model_runtime_keeper(std::shared_ptr<LocalModelState>, std::chrono::milliseconds,
                                                  std::chrono::milliseconds, std::chrono::milliseconds) {
    co_return;
}

}  // namespace corvane
