/*
 * Checks how the output lines of a training script become the state of a job. replay_progress
 * folds the lines into stage, pct and msg and hands back the last result; close_without_result
 * settles a job that ended without one; follow_pass does this against the job.json on disk and,
 * when closing with a result, registers the new model. The tests rise in that order, from plain
 * values to files in a temporary folder. They also hold down what must stay untouched: unreadable
 * records, cleared jobs and the metadata of other models.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/training/progress.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// The job is taken by value, so the caller's record stays as it was and can be compared with the
// returned one. `result` is written only when a pointer is given.
Job replayed(const std::vector<std::string>& lines, std::optional<std::string>* result = nullptr, Job job = {}) {
    std::optional<std::string> r = replay_progress(job, lines);
    if (result) *result = r;
    return job;
}

// Progress and result are followed separately: a result line leaves the stage alone, and the last
// of each kind wins. The traceback, the empty object, the array and the unknown member all come
// after "done" and must not disturb it.
TEST(TrainingProgress, TheLatestProgressLineWinsAndResultsAreRemembered) {
    std::optional<std::string> result;
    Job j = replayed({"[started python cvn-train.py]", R"({"stage": "train", "pct": 42, "msg": "step 4 of 10"})",
                      R"({"result": {"final": "/m/a.gguf", "hf_dir": "/j/hf"}})", R"({"result": {"final": "second"}})",
                      R"({"stage": "done", "pct": 100, "msg": "Finished"})", "Traceback (most recent call last):", "{}",
                      "[1, 2]", R"({"other": 1})"},
                     &result);
    EXPECT_EQ((std::tuple{j.stage, j.pct, j.msg}), (std::tuple{std::string("done"), std::optional<double>(100.0),
                                                               std::string("Finished")}));
    // The result comes back as compact JSON text, without the space that stood after the colon.
    EXPECT_EQ(result, R"({"final":"second"})");
    // The result keeps the script's member order.
    replayed({R"({"result": {"final": "/m/a.gguf", "hf_dir": "/j/hf", "adapter": "/j/a", "epochs": 2.0}})"}, &result);
    // Sorted members would put "adapter" first; they stay in the order in which the script wrote
    // them, and 2.0 is not shortened to 2.
    EXPECT_EQ(result, R"({"final":"/m/a.gguf","hf_dir":"/j/hf","adapter":"/j/a","epochs":2.0})");

    // A stage that is no text, a pct that is no number and a missing msg.
    struct Case {
        const char* line;
        std::string stage;
        std::optional<double> pct;
        std::string msg;
    } cases[] = {
        {R"({"stage": 3, "pct": "42", "msg": "m"})", "", std::nullopt, "m"},
        {R"({"stage": "load", "pct": 6.5})", "load", 6.5, ""},
        {R"({"stage": "failed", "pct": null, "msg": "The lesson book is empty."})", "failed", std::nullopt,
         "The lesson book is empty."},
    };
    for (const Case& c : cases) {
        const Job k = replayed({c.line});
        EXPECT_EQ(k.stage, c.stage) << c.line;
        EXPECT_EQ(k.pct, c.pct) << c.line;
        EXPECT_EQ(k.msg, c.msg) << c.line;
    }

    // Without a progress line the record keeps what it held.
    Job held;
    held.stage = "train";
    held.pct = 50;
    // Any JSON value can be a result, even a bare 1. Neither the noise nor the result line counts
    // as progress, so the stage and the 50 stay.
    EXPECT_EQ(replayed({"noise", R"({"result": 1})"}, &result, held), held);
    EXPECT_EQ(result, "1");
}

TEST(TrainingProgress, AJobEndedWithoutResultIsClosedByItsLastStage) {
    // "done" stays done without an error. "failed" takes its message as the error. Any other stage
    // becomes "failed", and the last four output lines joined by " | " explain it, so a to e give
    // "b | c | d | e"; with no output a fixed sentence stands in. An error already set, such as
    // "kept", is not replaced.
    struct Case {
        std::string stage, msg;
        std::optional<std::string> error_before;
        std::vector<std::string> lines;
        std::string stage_after;
        std::optional<std::string> error;
    } cases[] = {
        {"done", "Add-on saved in /j/adapter", std::nullopt, {"x"}, "done", std::nullopt},
        {"failed", "The lesson book is empty.", std::nullopt, {"x"}, "failed", "The lesson book is empty."},
        {"train", "step 3 of 9", std::nullopt, {"a", "b", "c", "d", "e"}, "failed", "b | c | d | e"},
        {"starting", "", std::nullopt, {"[started python]"}, "failed", "[started python]"},
        {"starting", "", std::nullopt, {}, "failed", "The engine stopped without finishing."},
        {"train", "it stopped here", "kept", {"a"}, "failed", "kept"},
        {"train", "Stopped", std::nullopt, {"a"}, "failed", "a"},
    };
    for (const Case& c : cases) {
        Job j;
        j.stage = c.stage;
        j.msg = c.msg;
        j.error = c.error_before;
        close_without_result(j, c.lines);
        EXPECT_EQ(j.stage, c.stage_after) << c.stage << " " << c.msg;
        EXPECT_EQ(j.error, c.error) << c.stage << " " << c.msg;
    }
}

// A pass over a job.json it cannot read leaves the file as it is, closing included; a pass over a
// job whose record is gone (it was cleared) writes nothing, and one over a readable record updates it.
TEST(TrainingProgress, AJobJsonThatCannotBeReadIsNeverWrittenOver) {
    TempDir dir;
    const AppPaths paths{dir.path() / "account", dir.path() / "data"};
    // The last pieces matter when a job closes: "start.gguf" becomes the new model's trained_from
    // and "Pico" its display name, as the final test shows.
    const FollowedJob followed{"train-pico", "pico", "start.gguf", "book", "Pico"};
    const fs::path file = jobs_dir(paths) / "pico" / "job.json";
    const std::vector<std::string> lines{R"({"stage": "train", "pct": 40, "msg": "step 4"})"};
    // Four ways to be unreadable: cut-off JSON, an array instead of an object, a record without
    // its start time, and bytes that are not UTF-8.
    for (const std::string& text : {std::string("{\"name\": \"pico\", \"started\": "), std::string("[1, 2]"),
                                   std::string("{\"name\": \"pico\"}"), std::string("\xff\xfe")}) {
        create_dirs(file.parent_path());
        write_file(file, text);
        // The closing pass is tried as well, since ending the job is another occasion on which the
        // record would be written.
        for (const bool closing : {false, true}) {
            const FollowPass pass = follow_pass(paths, followed, lines, closing);
            EXPECT_TRUE(pass.unreadable) << text;
            EXPECT_FALSE(pass.result);
            // Compared byte for byte, so even rewriting the file in a tidier form would fail.
            EXPECT_EQ(read_file(file), text) << closing;
        }
    }

    fs::remove_all(file.parent_path());
    for (const bool closing : {false, true}) {
        // A record that is gone is not reported as unreadable. The folder must not be made again
        // either, or a cleared job would reappear in some form.
        EXPECT_FALSE(follow_pass(paths, followed, lines, closing).unreadable);
        EXPECT_FALSE(fs::exists(file.parent_path())) << closing;
    }

    Job kept;
    kept.name = "pico";
    kept.started = "2026-05-04T09:12:30+00:00";
    kept.request = TrainRequest{};
    kept.request->name = "Pico";
    write_job(paths, kept);
    // The pass brings in the progress from the lines, while the start time and the request must
    // come through unchanged from the stored record.
    follow_pass(paths, followed, lines, false);
    std::optional<Job> made = read_job(paths, "pico");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->started, kept.started);
    EXPECT_EQ(made->request, kept.request);
    EXPECT_EQ(made->msg, "step 4");
}

// A model of the job's name that came while the job ran (a download, an import) keeps its file and
// its metadata: the script put the new model beside it, and the close registers that file.
TEST(TrainingProgress, TheNewModelIsRegisteredUnderTheFileTheScriptWrote) {
    TempDir dir;
    const AppPaths paths{dir.path() / "account", dir.path() / "data"};
    const FollowedJob followed{"train-pico", "pico", "start.gguf", "book", "Pico"};
    Job job;
    job.name = "pico";
    job.started = "2026-05-04T09:12:30+00:00";
    write_job(paths, job);
    create_dirs(models_dir(paths));
    Origin downloaded;
    downloaded.source = "import";
    // Only the metadata is written, not a model file; it stands for the model that already holds
    // the job's name.
    model_meta_sidecar_write(paths, "pico.gguf", downloaded, std::nullopt);
    const std::string kept = read_file(model_meta_path(paths, "pico.gguf"));

    // The file name differs from the job's, so a close that worked it out from "pico" would hit
    // the wrong metadata. Nothing is created at this path; the test supplies it only through the
    // result line.
    const std::string placed = (models_dir(paths) / "pico-2.gguf").string();
    const FollowPass pass = follow_pass(
        paths, followed,
        {R"({"stage": "done", "pct": 100, "msg": "Finished"})", R"({"result": {"final": )" + nlohmann::json(placed).dump() + "}}"},
        true);
    EXPECT_TRUE(pass.result);
    // Same bytes as before: the earlier model keeps its record although it bears the job's name.
    EXPECT_EQ(read_file(model_meta_path(paths, "pico.gguf")), kept);
    const ModelMeta made = model_meta_from_json_text(read_file(model_meta_path(paths, "pico-2.gguf")));
    EXPECT_EQ(made.origin.source, "trained");
    EXPECT_EQ(made.origin.trained_from, "start.gguf");
    EXPECT_EQ(made.display_name, "Pico");
}

}  // namespace
}  // namespace corvane
