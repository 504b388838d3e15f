/*
 * Maps a job's name to its folder, reads, lists, replaces and removes the job.json in it, and
 * keeps an in-memory set of the jobs being started. Reading, writing, removing and claiming all go
 * through job_dir, so two spellings with one slug mean one job. JobStartClaim puts a folder into
 * the set and takes it out again, and job_start_under_way looks into the same set. write_job takes
 * no lock itself, so code that reads a record, changes it and writes it back must hold
 * job_record_lock around all three steps.
 */
#include "core/training/jobs.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/records_codec.hpp"
#include "core/housekeeping/stored_record.hpp"

namespace corvane::rec {

// Only `name` and `started` must be present for a record to read. A member of Job missing from
// this list would be lost between write_job and the next read.
CVN_RECORD(Job, required("name", &Job::name), field("request", &Job::request), required("started", &Job::started),
           field("finished", &Job::finished), field("stage", &Job::stage), field("pct", &Job::pct),
           field("msg", &Job::msg), optional_json_text("result", &Job::result), field("error", &Job::error),
           field("start_used", &Job::start_used))

}  // namespace corvane::rec

namespace corvane {

namespace {

constexpr const char* kNotAJob = "that is not a training job's name";

}  // namespace

fs::path jobs_dir(const AppPaths& paths) { return paths.account_dir / "training" / "jobs"; }

fs::path job_dir(const AppPaths& paths, std::string_view name) {
    const std::string slug = slugify(name);
    return slug.empty() ? jobs_dir(paths) : jobs_dir(paths) / slug;
}

std::string training_runner_id(std::string_view name) { return "train-" + slugify(name); }

std::string job_still_running_text(std::string_view slug) {
    return fmt::format("the job {} is still running; stop it first", slug);
}

namespace {

struct StartClaims {
    std::mutex mutex;
    std::set<std::string> folders;
};

StartClaims& start_claims() {
    static StartClaims claims;
    return claims;
}

}  // namespace

// The claim is kept as a folder path, so equal slugs of two accounts do not block each other. When
// the constructor throws, the destructor does not run, so a refused second start leaves the first
// one's claim in the set.
JobStartClaim::JobStartClaim(const AppPaths& paths, std::string_view slug) : folder_(job_dir(paths, slug).string()) {
    StartClaims& claims = start_claims();
    std::lock_guard lock(claims.mutex);
    if (!claims.folders.insert(folder_).second) throw Error(job_still_running_text(slug));
}

JobStartClaim::~JobStartClaim() {
    StartClaims& claims = start_claims();
    std::lock_guard lock(claims.mutex);
    claims.folders.erase(folder_);
}

bool job_start_under_way(const AppPaths& paths, std::string_view slug) {
    StartClaims& claims = start_claims();
    std::lock_guard lock(claims.mutex);
    return claims.folders.contains(job_dir(paths, slug).string());
}

nlohmann::ordered_json job_to_json(const Job& job) { return record_to_json(job); }

std::string job_json_text(const Job& job) { return stored_record_text(job); }

Job job_from_json_text(std::string_view text) {
    // Refuses an array, a bare value or an empty text before the record reader sees it; white
    // space in front is allowed.
    if (!trim_ascii(text).starts_with('{')) throw Error("a job record is a JSON object");
    return read_json_document<Job>(text);
}

std::optional<Job> read_job(const AppPaths& paths, std::string_view name) {
    try {
        return read_job_if_present(paths, name);
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable record is no job; the callers say what that means
    }
}

std::optional<Job> read_job_if_present(const AppPaths& paths, std::string_view name) {
    std::optional<std::string> text = read_file_if_exists(job_dir(paths, name) / "job.json");
    if (!text) return std::nullopt;
    return job_from_json_text(*text);
}

std::mutex& job_record_lock() {
    static std::mutex lock;
    return lock;
}

void write_job(const AppPaths& paths, const Job& job) {
    if (slugify(job.name).empty()) throw Error(kNotAJob);
    const fs::path dir = job_dir(paths, job.name);
    create_dirs(dir);
    // The follower of a running job and a stop may save the record at the same moment: each writes
    // a temporary file of its own, so neither renames the other's away.
    write_file_atomic_fresh(dir / "job.json", job_json_text(job), 0644);
}

std::vector<Job> list_jobs(const AppPaths& paths) {
    std::vector<Job> jobs;
    std::error_code ec;
    fs::directory_iterator it(jobs_dir(paths), ec);
    // A failed increment ends the loop through ec, and the jobs found so far are still returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8_lossy(it->path().filename().string());
        // A folder named otherwise would be looked up under its slug and could list that job twice.
        if (name != slugify(name)) continue;
        if (std::optional<Job> job = read_job(paths, name)) jobs.push_back(std::move(*job));
    }
    // Comparing as text orders by time, because the start times share one format and offset.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.started > b.started; });
    return jobs;
}

void remove_training_job_dir(const AppPaths& paths, std::string_view name) {
    // For an empty slug job_dir gives the folder of all jobs, which remove_all below would then
    // empty and remove.
    if (slugify(name).empty()) throw Error(kNotAJob, 400);
    const fs::path dir = job_dir(paths, name);
    if (!exists_following_links(dir) && !exists_itself(dir)) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) throw Error(ec.message());
}

}  // namespace corvane
