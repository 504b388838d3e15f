/*
 * Checks how training jobs are kept on disk, one folder per job under jobs_dir with a job.json
 * inside. Records go out through write_job and come back through read_job and list_jobs, and the
 * folder is always found by the folded form of the job's name. Hand-written files cover what
 * reading must refuse or skip. Two threads saving the same record, and names that fold to nothing,
 * cover the ways in which records could be damaged or lost.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/training/jobs.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

class TrainingJobs : public ::testing::Test {
protected:
    TempDir dir;
    AppPaths paths{dir.path() / "account", dir.path() / "data"};

    // Bypasses write_job: the text goes in unchecked and the folder name is used as given, so a
    // test can set up broken records and folders whose names are not in folded form.
    void put(const std::string& folder, const std::string& text) {
        fs::create_directories(jobs_dir(paths) / folder);
        write_file(jobs_dir(paths) / folder / "job.json", text);
    }
    // Fills in just the two members that a record cannot be read without; the rest keep their
    // defaults.
    static Job job(std::string name, std::string started) {
        Job j;
        j.name = std::move(name);
        j.started = std::move(started);
        return j;
    }
};

TEST_F(TrainingJobs, JobJsonIsWrittenInItsDeclaredFormAndReadsBack) {
    Job j = job("pico-v2", "2026-05-04T09:12:30.123+00:00");
    TrainRequest request;
    request.name = "Pico v2";
    request.start_file = "start.gguf";
    request.dataset = "book";
    request.epochs = 2;
    // An empty quant is a value of its own: it is written as "" while the unset lr and rank are
    // written as null, and reading must keep the two apart.
    request.quant = "";
    j.request = request;
    j.stage = "train";
    j.pct = 42;
    // The result is held as JSON text. It must appear in the file as a nested object with its
    // members in this order, not as a quoted string.
    j.result = R"({"final":"/m/x.gguf","params_b":1.5})";
    write_job(paths, j);
    // The record is looked up by its display form "Pico v2" and found in the folder "pico-v2". The
    // whole text is compared, so indentation, member order, the 2.0 and 42.0 of whole-numbered
    // doubles and the absence of a final line end are all part of the format.
    EXPECT_EQ(read_file(job_dir(paths, "Pico v2") / "job.json"),
              "{\n"
              "  \"name\": \"pico-v2\",\n"
              "  \"request\": {\n"
              "    \"name\": \"Pico v2\",\n"
              "    \"start_file\": \"start.gguf\",\n"
              "    \"dataset\": \"book\",\n"
              "    \"epochs\": 2.0,\n"
              "    \"lr\": null,\n"
              "    \"rank\": null,\n"
              "    \"quant\": \"\",\n"
              "    \"keep_adapter\": false,\n"
              "    \"adapter_only\": false\n"
              "  },\n"
              "  \"started\": \"2026-05-04T09:12:30.123+00:00\",\n"
              "  \"finished\": null,\n"
              "  \"stage\": \"train\",\n"
              "  \"pct\": 42.0,\n"
              "  \"msg\": \"\",\n"
              "  \"result\": {\n"
              "    \"final\": \"/m/x.gguf\",\n"
              "    \"params_b\": 1.5\n"
              "  },\n"
              "  \"error\": null,\n"
              "  \"start_used\": \"\"\n"
              "}");
    EXPECT_EQ(read_job(paths, "pico-v2"), j);
    EXPECT_FALSE(fs::exists(job_dir(paths, "pico-v2") / "job.json.cvn-tmp"));

    // A number that is not finite is written as null.
    j.pct = std::numeric_limits<double>::infinity();
    EXPECT_NE(job_json_text(j).find("\"pct\": null"), std::string::npos);
}

TEST_F(TrainingJobs, ReadingFollowsTheRecordsRules) {
    // Left without braces, so that each case can append members or cut the record short.
    const std::string base = R"("name": "a", "started": "2026-01-01T00:00:00+00:00")";
    // Name and start time are required; unknown members are ignored, and a null request or a
    // whole-number pct is accepted. A repeated member, a null stage, or anything but white space
    // after the object makes the record unreadable. A rank must be a whole number that fits 32
    // unsigned bits, so 8.5, -1 and 4294967296 (one past the largest) each spoil the whole record,
    // not just the request.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {"{" + base + "}", true},
        {"{" + base + R"(, "extra": [1, 2], "request": null, "pct": 3})", true},
        {R"({"name": "a"})", false},
        {R"({"started": "2026-01-01T00:00:00+00:00"})", false},
        {"{" + base + R"(, "name": "b"})", false},
        {"{" + base + R"(, "stage": null})", false},
        {"{" + base + R"(, "request": {"name": "x", "start_file": "s", "dataset": "d", "rank": 8.5}})", false},
        {"{" + base + R"(, "request": {"name": "x", "start_file": "s", "dataset": "d", "rank": -1}})", false},
        {"{" + base + R"(, "request": {"name": "x", "start_file": "s", "dataset": "d", "rank": 4294967296}})", false},
        {"{" + base + "} trailing", false},
        {"{" + base + "}\n\n  ", true},
        {R"(["a", null, "2026"])", false},
        {"{" + base, false},
    };
    for (const Case& c : cases) {
        put("a", c.text);
        // A record that breaks a rule comes back as no value; an exception here would fail the
        // test.
        EXPECT_EQ(read_job(paths, "a").has_value(), c.reads) << c.text;
    }
    put("a", "{" + base + R"(, "request": {"name": "x", "start_file": "s", "dataset": "d", "epochs": 2, "quant": ""}})");
    // Asking for "A" finds the folder "a", because reading folds the name as writing does.
    const std::optional<Job> read = read_job(paths, "A");
    ASSERT_TRUE(read && read->request);
    EXPECT_EQ(read->request->epochs, 2.0);
    EXPECT_EQ(read->request->quant, "");
    EXPECT_EQ(read->request->rank, std::nullopt);
}

// A running job's follower and a stop save the record at the same moments: every save lands whole.
TEST_F(TrainingJobs, TwoWritersAtOnceBothSucceed) {
    // The two writers differ only in the stage they save. The 300 rounds on each side make it very
    // likely that some writes overlap.
    auto writes = [&](std::string stage) {
        Job j = job("busy", "2026-01-01T00:00:00+00:00");
        j.stage = std::move(stage);
        for (int i = 0; i < 300; ++i) write_job(paths, j);
    };
    std::string failure;
    std::thread other([&] {
        // An exception that left the thread's function would end the whole process, so its text is
        // carried out in `failure`, which the test reads only after the join.
        try {
            writes("train");
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // The macro catches whatever is thrown, so the join below is always reached; destroying a
    // thread that is still joinable would end the process.
    EXPECT_NO_THROW(writes("failed"));
    other.join();
    EXPECT_EQ(failure, "");
    // Either stage may have been saved last. What counts is that the file holds one complete
    // record.
    ASSERT_TRUE(read_job(paths, "busy"));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(jobs_dir(paths) / "busy")) ++files;
    EXPECT_EQ(files, 1u);  // no temporary left behind
}

TEST_F(TrainingJobs, TheListIsNewestFirstAndSkipsWhatIsNoJob) {
    write_job(paths, job("old", "2026-01-01T00:00:00+00:00"));
    write_job(paths, job("new", "2026-03-01T00:00:00+00:00"));
    write_job(paths, job("twin-a", "2026-02-01T00:00:00+00:00"));
    write_job(paths, job("twin-b", "2026-02-01T00:00:00+00:00"));
    put("broken", "{\"name\": \"broken\"");
    // This record is well formed and has the latest start of all, so it would lead the list if it
    // were taken. It is skipped because its folder is not called "old-job", the folder its name
    // leads to.
    put("Old Job", R"({"name": "old-job", "started": "2027-01-01T00:00:00+00:00"})");
    write_file(jobs_dir(paths) / "stray-file", "x");

    std::vector<std::string> names;
    for (const Job& j : list_jobs(paths)) names.push_back(j.name);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names.front(), "new");
    EXPECT_EQ(names.back(), "old");
    // Equal times keep the folder order between them.
    std::vector<std::string> twins(names.begin() + 1, names.begin() + 3);
    // The order in which a directory is iterated is unspecified, so the expected order of the
    // twins is read from the folder rather than written down.
    std::vector<std::string> in_folder;
    for (const auto& e : fs::directory_iterator(jobs_dir(paths)))
        if (e.path().filename().string().starts_with("twin")) in_folder.push_back(e.path().filename().string());
    EXPECT_EQ(twins, in_folder);

    // An account without a jobs folder has an empty list; that is no error.
    EXPECT_TRUE(list_jobs(AppPaths{dir.path() / "nobody", dir.path() / "data"}).empty());
}

TEST_F(TrainingJobs, RemovingNeverTouchesTheJobsFolderItself) {
    write_job(paths, job("keep", "2026-01-01T00:00:00+00:00"));
    write_job(paths, job("gone", "2026-01-01T00:00:00+00:00"));
    // A second file in the folder means that removal has to take the whole tree, not just
    // job.json.
    write_file(job_dir(paths, "gone") / "adapter.bin", "weights");

    EXPECT_EQ(error_of([&] { remove_training_job_dir(paths, "Gone"); }), "(no error)");
    EXPECT_FALSE(fs::exists(job_dir(paths, "gone")));
    // Removing a job that does not exist succeeds quietly, so removing twice does no harm.
    EXPECT_EQ(error_of([&] { remove_training_job_dir(paths, "never-was"); }), "(no error)");

    // Each of these folds to an empty name, and joining that to the jobs folder gives the jobs
    // folder itself. Removing would then delete every job, and writing would put a job.json at the
    // top, so both are refused; the checks after the loop look for exactly these two effects.
    for (const char* empty : {"", "?!", "  "}) {
        EXPECT_EQ(error_of([&] { remove_training_job_dir(paths, empty); }), "that is not a training job's name") << empty;
        EXPECT_EQ(error_of([&] { write_job(paths, job(empty, "2026-01-01T00:00:00+00:00")); }),
                  "that is not a training job's name");
    }
    EXPECT_TRUE(fs::exists(job_dir(paths, "keep") / "job.json"));
    EXPECT_FALSE(fs::exists(jobs_dir(paths) / "job.json"));
    EXPECT_EQ(job_dir(paths, "Pico v2"), job_dir(paths, "pico-v2"));
    // The runner's id is built from the folded name, so every spelling of a job leads to the same
    // runner.
    EXPECT_EQ(training_runner_id("Pico v2"), "train-pico-v2");
}

}  // namespace
}  // namespace corvane
