// Training jobs as they lie on disk: one folder per job, training/jobs/<slug> of the account folder,
// which is also the training script's work folder, holding the job's record job.json.
//
// job.json is the only state the start, the follower, the stop and the overview share: every reader
// reads the file again and every writer replaces it whole (atomically: a reader sees the old record
// or the new one, never a cut one). There is no lock; the last writer wins.
//
// A job's state follows from two members: running while `finished` is none; done when `finished` is
// set and `error` is none; failed when both are set.
//
// What must never happen: a name whose slug is empty names no job, so nothing is ever written to or
// removed from training/jobs itself for it. All functions are blocking file work.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/config/records.hpp"

namespace corvane {

struct Job {
    std::string name;  // required: the slug of the request's name
    std::optional<TrainRequest> request;
    std::string started;  // required: RFC 3339, UTC, "+00:00"
    std::optional<std::string> finished;
    std::string stage;  // "starting", then the script's stage names; "failed" for a job without result
    std::optional<double> pct;
    std::string msg;
    std::optional<std::string> result;  // the script's result value as compact JSON text
    std::optional<std::string> error;
    std::string start_used;
    bool operator==(const Job&) const = default;
};

// <account folder>/training/jobs; nothing is created.
fs::path jobs_dir(const AppPaths& paths);
// jobs_dir joined with the slug of `name` (jobs_dir itself for an empty slug).
fs::path job_dir(const AppPaths& paths, std::string_view name);

// {"name", "request", "started", ...}: every member in declared order, absent ones as null.
nlohmann::ordered_json job_to_json(const Job& job);

// job.json's text: the members in declared order, every one written (absent ones as null), two-space
// indents, whole floats as "2.0", non-finite numbers as null, no final line break.
std::string job_json_text(const Job& job);
// The record of a job.json text; throws Error with the record reader's text ("missing field
// `started`", "duplicate field `name`", "rank: invalid type: ...").
Job job_from_json_text(std::string_view text);

// The job in the job_dir of `name`; nothing when job.json is missing, unreadable or no Job.
std::optional<Job> read_job(const AppPaths& paths, std::string_view name);

// The same, telling a job.json that is there but cannot be read apart: nothing only when there is
// none; throws Error with the file system's or the record reader's text otherwise. A writer that
// reads first uses this one, so that a record it cannot read is never replaced by one it made up.
std::optional<Job> read_job_if_present(const AppPaths& paths, std::string_view name);

// Makes the job's folder (with its parents) and replaces its job.json. Throws Error with the file
// system's text, or "that is not a training job's name" for a name whose slug is empty.
void write_job(const AppPaths& paths, const Job& job);

// Held around each read-change-write of a job's record (the follower's pass, the stop's mark), so
// that neither writes its record over the one the other wrote meanwhile. One for the process: the
// records are files, which the states of one data folder share.
std::mutex& job_record_lock();

// Every job on disk, newest `started` first (equal ones in folder order). Folders whose name is not
// a slug are passed over (they name no job); a missing jobs folder gives none. Never fails.
std::vector<Job> list_jobs(const AppPaths& paths);

// Removes the job's folder with everything in it; nothing there is no error. Throws Error("that is
// not a training job's name", 400) for a name whose slug is empty, or the file system's text.
void remove_training_job_dir(const AppPaths& paths, std::string_view name);

// The runner id of a job: "train-<slug>".
std::string training_runner_id(std::string_view name);

// "the job <slug> is still running; stop it first": why a running job is neither started again nor
// cleared.
std::string job_still_running_text(std::string_view slug);

// Held by one start of a job from before its check that the job is not running until its script
// runs (or the start fails), so that two starts of one job at once never both prepare and start it.
// Kept for the process, by the job's folder: the states of one data folder share it.
class JobStartClaim {
public:
    // Throws Error(job_still_running_text(slug)) while another start holds the job.
    JobStartClaim(const AppPaths& paths, std::string_view slug);
    ~JobStartClaim();
    JobStartClaim(const JobStartClaim&) = delete;
    JobStartClaim& operator=(const JobStartClaim&) = delete;

private:
    std::string folder_;
};

// True while a start holds the job's claim.
bool job_start_under_way(const AppPaths& paths, std::string_view slug);

}  // namespace corvane
