#include "core/training/progress.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/record/members.hpp"
#include "core/record/record_codec.hpp"
#include "core/runtime/runner_table.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr size_t kReasonLines = 4;

// The metadata of the new model: where it came from, one generation on from its start.
Origin trained_origin(const ModelMeta& start, const FollowedJob& job, const std::string& result) {
    Origin origin;
    origin.source = "trained";
    origin.hf_repo = start.origin.hf_repo;
    origin.trained_from = job.start_file;
    origin.dataset = job.dataset;
    try {
        const nlohmann::json value = parse_json_strict(result);
        if (value.is_object() && value.contains("hf_dir") && value["hf_dir"].is_string())
            origin.hf_dir = value["hf_dir"].get<std::string>();
    } catch (const Error&) {
        // a result that is no object names no folder
    }
    origin.created = rfc3339(now());
    origin.generation = start.origin.generation + 1;
    return origin;
}

// One pass's record: the one read with the output replayed onto it and, at the close, closed; and
// the result the output holds.
struct Pass {
    Job job;
    std::optional<std::string> result;
};

Pass fold_pass(const Job& read, const std::vector<std::string>& lines, bool closing) {
    Pass pass;
    pass.job = read;
    pass.result = replay_progress(pass.job, lines);
    if (read.finished) {
        // The stop closed it meanwhile: its end stands.
        pass.job.finished = read.finished;
        pass.job.stage = read.stage;
        pass.job.error = read.error;
    } else if (closing) {
        pass.job.finished = rfc3339(now());
        if (!pass.result) close_without_result(pass.job, lines);
    }
    if (!closing) return pass;
    if (pass.result) pass.job.result = pass.result;
    return pass;
}

// The file the script put the model in: the result's "final" when it names a model file, else
// "<slug>.gguf". The script takes another name when a model of the job's name came meanwhile, and
// that other model's metadata must stay its own.
std::string trained_file(const FollowedJob& job, const std::string& result) {
    try {
        const nlohmann::json value = parse_json_strict(result);
        if (value.is_object() && value.contains("final") && value["final"].is_string()) {
            const std::string name = fs::path(value["final"].get<std::string>()).filename().string();
            if (is_plain_model_file_name(name)) return name;
        }
    } catch (const Error&) {
        // a result that is no object names no file
    }
    return job.slug + ".gguf";
}

void register_model(const AppPaths& paths, const FollowedJob& followed, const std::string& result) {
    try {
        const ModelMeta start = read_model_meta(paths, followed.start_file);
        model_meta_sidecar_write(paths, trained_file(followed, result), trained_origin(start, followed, result),
                                 followed.display_name);
    } catch (const std::exception&) {
        // the model stays usable without its metadata; the follower reports to nobody
    }
}

}  // namespace

FollowPass follow_pass(const AppPaths& paths, const FollowedJob& followed, const std::vector<std::string>& lines,
                       bool closing) {
    std::unique_lock record(job_record_lock());
    std::optional<Job> read;
    std::optional<std::string> unreadable;
    try {
        read = read_job_if_present(paths, followed.slug);
    } catch (const std::exception& e) {
        // What is there stays: a record made up here would lose the job's start and request.
        unreadable = e.what();
    }
    if (!read) {
        // No record to follow: the job was cleared (the start writes it before the script runs), or
        // it cannot be read. Nothing is written; a model the script made is still registered.
        record.unlock();
        Job unused;
        const std::optional<std::string> result = replay_progress(unused, lines);
        if (closing && result) register_model(paths, followed, *result);
        return FollowPass{result.has_value(), unreadable};
    }
    Pass pass = fold_pass(*read, lines, closing);
    // Between two lines of the script the record stays as it is: nothing to write then.
    if (pass.job != *read) {
        try {
            write_job(paths, pass.job);
        } catch (const std::exception&) {
            // the next pass writes it again; at the close nothing more can be done
        }
    }
    record.unlock();
    if (closing && pass.result) register_model(paths, followed, *pass.result);
    return FollowPass{pass.result.has_value(), std::nullopt};
}

std::optional<std::string> replay_progress(Job& job, const std::vector<std::string>& lines) {
    std::optional<std::string> result;
    for (const std::string& line : lines) {
        if (line.empty() || line.find('{') == std::string::npos) continue;
        nlohmann::json value;
        try {
            value = parse_json_strict(line);
        } catch (const std::exception&) {
            continue;  // warnings, tracebacks and the runner's own lines
        }
        if (!value.is_object() || value.empty()) continue;
        if (value.contains("result")) {
            // Stored in the script's own member order, so the line is read again as an ordered value.
            const rec::Value ordered = rec::value_of_json_text(line);
            for (const auto& [key, member] : ordered.members)
                if (key == "result") result = rec::compact_json_text(member);
            continue;
        }
        auto stage = value.find("stage");
        if (stage == value.end()) continue;
        job.stage = stage->is_string() ? stage->get<std::string>() : std::string();
        auto pct = value.find("pct");
        job.pct = pct != value.end() && pct->is_number() ? std::optional<double>(pct->get<double>()) : std::nullopt;
        job.msg = member_text(value, "msg");
    }
    return result;
}

void close_without_result(Job& job, const std::vector<std::string>& lines) {
    if (job.stage == "done") return;
    if (job.stage == "failed") {
        job.error = job.msg;
        return;
    }
    job.stage = "failed";
    if (!job.msg.empty() && job.msg.find("stopped") != std::string::npos) return;
    std::string reason;
    const size_t from = lines.size() > kReasonLines ? lines.size() - kReasonLines : 0;
    for (size_t i = from; i < lines.size(); ++i) {
        if (i > from) reason += " | ";
        reason += lines[i];
    }
    job.error = reason.empty() ? "The engine stopped without finishing." : reason;
}

asio::awaitable<void> training_progress(std::shared_ptr<EngineState> state, std::shared_ptr<BlockingPool> blocking,
                                        FollowedJob followed, std::chrono::milliseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The pass that first finds the process ended only folds: its last lines may still be on their
    // way from the pipes, so the close waits for the pass after it.
    bool ended = false;
    std::optional<std::string> unreadable;  // told once, and again when the reason changes
    for (;;) {
        timer.expires_after(every);
        co_await timer.async_wait(asio::use_awaitable);
        const RunnerStatus status = runner_status(*state->runner_table, followed.runner_id);
        const bool closing = !status.running && ended;
        ended = !status.running;
        auto fold = [paths = state->app_paths, followed, lines = status.log, closing] {
            return follow_pass(paths, followed, lines, closing);
        };
        const FollowPass pass = co_await run_blocking(*blocking, std::move(fold));
        if (pass.unreadable && pass.unreadable != unreadable)
            spdlog::warn("training {}: job.json cannot be read, so it is left as it is and not followed: {}",
                         followed.slug, *pass.unreadable);
        unreadable = pass.unreadable;
        const bool made_model = pass.result;
        if (!closing) continue;

        try {
            if (made_model) {
                auto reload = reload_engine_settings(state, *blocking);
                co_await std::move(reload);
            }
        } catch (const std::exception&) {
            // the model list picks the model up at the next reload
        }
        try {
            auto drop = [id = followed.runner_id](AppConfig& config) {
                std::erase_if(config.runners, [&](const RunnerConfig& r) { return r.id == id; });
                return true;
            };
            auto save = change_engine_config(state, *blocking, std::move(drop));
            co_await std::move(save);
        } catch (const std::exception&) {
            // a settings file that cannot be saved now keeps an entry the start never added
        }
        co_return;
    }
}

}  // namespace corvane
