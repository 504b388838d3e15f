/*
 * Guards the values that the local-model code shares between threads, and builds the state that
 * holds them. Getters hand out copies made under the value's own mutex, so a caller's copy stays
 * unchanged while another thread replaces the value. new_model_runner_state fills in folders,
 * port, workers and probe sources, but leaves the download registry and the runner host null for
 * its caller to set.
 */
#include "core/local/state.hpp"

#include <cstdlib>

#include "core/common/blocking.hpp"
#include "core/common/env_settings.hpp"
#include "core/local/hardware.hpp"

namespace corvane {

std::optional<CurrentModel> LocalModelState::current_model() const {
    std::lock_guard lock(current_mutex_);
    return current_;
}

void LocalModelState::set_current_model(std::optional<CurrentModel> model) {
    std::lock_guard lock(current_mutex_);
    current_ = std::move(model);
}

// Compares and clears under one lock. With current_model followed by set_current_model instead, a
// record that another thread stored in between for a different file would be wiped.
bool LocalModelState::release_current_model(const std::string& file) {
    std::lock_guard lock(current_mutex_);
    if (!current_ || current_->file != file) return false;
    current_.reset();
    return true;
}

std::string LocalModelState::update_address() const {
    std::lock_guard lock(update_mutex_);
    return update_address_;
}

void LocalModelState::set_update_address(std::string address) {
    std::lock_guard lock(update_mutex_);
    update_address_ = std::move(address);
}

std::optional<RunnerSettings> LocalModelState::working_settings(const std::string& file) const {
    std::lock_guard lock(working_mutex_);
    auto it = working_.find(file);
    if (it == working_.end()) return std::nullopt;
    return it->second;
}

void LocalModelState::remember_working_settings(const std::string& file, RunnerSettings settings) {
    std::lock_guard lock(working_mutex_);
    working_[file] = settings;
}

void LocalModelState::forget_working_settings() {
    std::lock_guard lock(working_mutex_);
    working_.clear();
}

bool LocalModelState::in_no_tools_set(const std::string& file) const {
    std::lock_guard lock(no_tools_mutex_);
    return no_tools_.contains(file);
}

void LocalModelState::add_to_no_tools_set(const std::string& file) {
    std::lock_guard lock(no_tools_mutex_);
    no_tools_.insert(file);
}

std::string LocalModelState::runtime_failure() const {
    std::lock_guard lock(failure_mutex_);
    return runtime_failure_;
}

void LocalModelState::set_runtime_failure(std::string text) {
    std::lock_guard lock(failure_mutex_);
    runtime_failure_ = std::move(text);
}

// runner_port has no mutex, so it must be settled before other threads use the state.
std::string LocalModelState::runner_address() const {
    return "http://127.0.0.1:" + std::to_string(runner_port);
}

namespace {

uint16_t runner_port_from_env() {
    const char* text = env_text("MG_RUNNER_PORT");
    if (!text || !*text) return kModelRunnerPort;
    auto port = parse_plain_unsigned(text);
    // The range is checked before the narrowing cast: 70000 would otherwise wrap to port 4464.
    // Unset, empty, unparsable, zero and too large values all give 7791.
    if (!port || *port == 0 || *port > 65535) return kModelRunnerPort;
    return static_cast<uint16_t>(*port);
}

}  // namespace

std::shared_ptr<LocalModelState> new_model_runner_state(const AppPaths& paths, std::shared_ptr<RunnerTable> runners) {
    auto state = std::make_shared<LocalModelState>();
    state->paths = paths;
    state->data_dir = paths.data_dir;
    state->runners = std::move(runners);
    state->runner_port = runner_port_from_env();
    state->blocking = std::make_shared<BlockingPool>(2);
    // The model headers and templates a listing lacks are read on the state's own workers.
    std::weak_ptr<BlockingPool> workers = state->blocking;
    // The cache gets only a weak hold on the pool, which the state owns; a job handed over after
    // the pool is gone is dropped.
    state->meta_cache.set_background([workers](std::function<void()> job) {
        if (auto pool = workers.lock()) boost::asio::post(pool->workers(), std::move(job));
    });
    // An empty variable counts as unset and keeps the default address.
    if (const char* update = env_text("MG_UPDATE_URL"); update && *update) state->set_update_address(update);
    HardwareSources sources;
    sources.data_dir = paths.data_dir;
    state->hardware.set_sources(std::move(sources));
    return state;
}

}  // namespace corvane
