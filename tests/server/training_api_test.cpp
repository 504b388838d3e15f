// The training routes on a real node: lesson books from chats and files, the overview and estimate
// with this computer's hardware given to the probe, and jobs run by a stand-in for the engine's
// Python (a shell script that records how it was started and prints scripted lines), followed to
// their end.
#include <regex>
#include <thread>

#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/state.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/training/jobs.hpp"
#include "core/training/lesson_books.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/gguf_builder.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Relies on names being folded: My Model becomes the job my-model and My Book finds the book
// my-book that SetUp writes. It gives no epochs, rate or rank, so the start must do without them.
constexpr const char* kStartBody = R"({"name": "My Model", "start_file": "start.gguf", "dataset": "My Book"})";

class TrainingApi : public NodeFixture {
protected:
    fs::path stub = dir / "stub";

    void SetUp() override {
        NodeFixture::SetUp();
        // Must be set before start(). At 20 ms it is a tiny part of the ten-second waits used
        // below.
        timings.training_follow = 20ms;
        fs::create_directories(stub);
        fs::create_directories(engine_python(paths.data_dir).parent_path());
        fs::create_directories(llama_runtime_dir(paths.data_dir));
        // Each file in the stub folder is an optional switch: lines is printed, model is copied to
        // the path after --final, hold keeps the process alive, and status gives the exit code, 0
        // when absent. The lines go out before the hold, so a held job has already reported
        // progress. exec lets sleep take over the shell's process, so killing that process leaves
        // no sleeping child. The tail is a raw string so that its backslashes reach the shell
        // unchanged.
        engine_stub("#!/bin/sh\nd='" + stub.string() + "'\n" + R"(printf '%s\n' "$@" > "$d/argv"
printf '%s' "$PYTHONUNBUFFERED" > "$d/unbuffered"
pwd > "$d/cwd"
final=""; prev=""
for a in "$@"; do [ "$prev" = "--final" ] && final="$a"; prev="$a"; done
[ -f "$d/lines" ] && cat "$d/lines"
[ -f "$d/model" ] && cp "$d/model" "$final"
[ -f "$d/hold" ] && exec sleep 60
exit $(cat "$d/status" 2>/dev/null || echo 0)
)");
        // The training line is what lets a start through; with base alone the answer is
        // engine-missing, as the test of refused starts shows.
        write_file(engine_dir(paths.data_dir) / "PARTS", "base\ntraining\n");
        const fs::path llama = llama_runtime_dir(paths.data_dir);
        // The quantizer, the converter script and its two folders together make the runner count
        // as ready. The build named in VERSION, b11669, is also the tag under which a missing
        // converter is fetched.
        write_file(llama / "llama-quantize", "#!/bin/sh\nexit 0\n", 0755);
        write_file(llama / "VERSION", "b11669 vulkan");
        write_file(llama / "convert_hf_to_gguf.py", "# converter");
        fs::create_directories(llama / "conversion");
        fs::create_directories(llama / "gguf-py");
        // Only a header with two fields and no tensors, which is enough for the model to be listed
        // and chosen as a start.
        GgufBuilder().text("general.architecture", "llama").u32("general.file_type", 15).write(
            models_dir(paths) / "start.gguf");
        Origin origin;
        // A job trains from hf_repo and not from the GGUF file, so org/base turns up in the
        // script's arguments. Generation 2 here is why a model trained from this one has
        // generation 3.
        origin.source = "hub";
        origin.hf_repo = "org/base";
        origin.generation = 2;
        model_meta_sidecar_write(paths, "start.gguf", origin, std::string("Base Model"));
        write_lesson_book(paths, "my-book", {lesson_line({{"user", "q"}, {"assistant", "a"}})});
        // A stray entry with the job's runner id: the follower's close leaves none.
        edit_config([](AppConfig& c) {
            RunnerConfig stray;
            stray.id = "train-my-model";
            stray.command = "true";
            c.runners.push_back(stray);
        });
    }

    // Overwrites the script from SetUp when a test calls it again. Mode 0755 matters because the
    // node runs this file as a program.
    void engine_stub(const std::string& script) { write_file(engine_python(paths.data_dir), script, 0755); }
    // Replaces the whole file, and an empty list leaves an empty file, so lines from an earlier
    // run cannot leak into the next.
    void script_lines(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        write_file(stub / "lines", text);
    }
    std::optional<Job> job(const std::string& name) { return read_job(paths, name); }
    // Loads the configuration afresh on every call, so polling it sees the change as soon as the
    // node has saved it.
    bool runner_entry_left(const std::string& id) {
        for (const RunnerConfig& r : load_app_config(paths).runners)
            if (r.id == id) return true;
        return false;
    }
    // The job is closed and the follower has finished its close.
    bool closed(const std::string& name) {
        // A finished record alone is not enough, because a stop can finish the record while the
        // follower still has its close to do. The name must be the folded one, as in my-model,
        // since the runner id is built from it.
        auto j = job(name);
        return j && j->finished && !runner_entry_left("train-" + name);
    }
    // Needs the engine, so call it after start(). The memory figure is in kB: 16384000 / 1024
    // gives the 16000 MB the overview reports. A path to a program that does not exist stands for
    // a computer without an NVIDIA card.
    void give_hardware(const std::string& nvidia_smi) {
        HardwareSources sources;
        fs::create_directories(dir / "proc");
        fs::create_directories(dir / "sys");
        write_file(dir / "proc" / "meminfo", "MemTotal:       16384000 kB\n");
        sources.proc_root = dir / "proc";
        sources.sys_root = dir / "sys";
        sources.nvidia_smi = nvidia_smi;
        engine->local_runtime->hardware.set_sources(sources);
    }
};

TEST_F(TrainingApi, AJobRunsTheScriptAndEndsWithANewModel) {
    const fs::path final_file = models_dir(paths) / "my-model.gguf";
    const fs::path work = jobs_dir(paths) / "my-model";
    script_lines({R"({"stage": "train", "pct": 50, "msg": "step 5 of 10"})",
                  R"({"stage": "done", "pct": 100, "msg": "Finished in 3 s \u00b7 0.00 GB \u00b7 Q8_0"})",
                  R"({"result": {"final": ")" + final_file.string() + R"(", "hf_dir": ")" + (work / "hf").string() +
                      R"(", "adapter": null, "params_b": 0.5, "lessons": 1}})"});
    // Its presence makes the script copy it to the --final path, which is how the new model file
    // comes to exist.
    GgufBuilder().text("general.architecture", "llama").write(stub / "model");
    start();

    // The optional fields are chosen for how they become arguments: the numbers follow their
    // flags, an empty quant adds no flag at all, and keep_adapter becomes a flag without a value.
    auto reply = call("POST", "/api/training/start",
                      R"({"name": "My Model", "start_file": "start.gguf", "dataset": "My Book", "epochs": 3, "lr": 0.0002,
                          "rank": 8, "quant": "", "keep_adapter": true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json first = json_of(reply);
    EXPECT_EQ(first["name"], "my-model");
    // The reply holds the record as it was when the job was launched, so it shows starting even if
    // the script has already printed its lines.
    EXPECT_EQ(first["stage"], "starting");
    EXPECT_EQ(first["msg"], "Starting the engine");
    EXPECT_EQ(first["start_used"], "org/base");
    EXPECT_EQ(first["finished"], nullptr);
    EXPECT_EQ(first["request"]["epochs"], 3.0);
    // The fraction of a second may be missing or have 3, 6 or 9 digits, and the zone is written as
    // an offset, not as Z.
    EXPECT_TRUE(std::regex_match(first["started"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << first["started"];
    // Checks the raw text because parsing sorts an object's members and would hide their order.
    // The expected start, from the brace to the comma, is exactly 19 characters.
    EXPECT_EQ(reply.body.substr(0, 19), R"({"name":"my-model",)");

    // The script writes its files while it runs, so they can be compared only after the job has
    // closed.
    ASSERT_TRUE(eventually([&] { return closed("my-model"); }, 10s));
    // The stub writes one argument per line, starting with the script's path because the
    // interpreter itself is not among them. Paths use the folded name while --name keeps My Model
    // as typed, and the rate must appear as 0.0002, not in exponent form.
    EXPECT_EQ(read_file(stub / "argv"),
              (paths.data_dir / "scripts/cvn-train.py").string() + "\n--start\norg/base\n--data\n" +
                  lesson_book_path(paths, "my-book").string() + "\n--out\n" + work.string() + "\n--final\n" +
                  final_file.string() + "\n--name\nMy Model\n--convert-script\n" +
                  converter_script_path(paths.data_dir).string() + "\n--quantize-bin\n" +
                  llama_quantize_path(paths.data_dir).string() + "\n--hf-cache\n" +
                  (paths.account_dir / "hf-cache").string() +
                  "\n--epochs\n3\n--lr\n0.0002\n--rank\n8\n--keep-adapter\n");
    EXPECT_EQ(read_file(stub / "unbuffered"), "1");
    // pwd ends its output with a newline and printf with %s does not, hence the difference from
    // the line above.
    EXPECT_EQ(read_file(stub / "cwd"), work.string() + "\n");

    const Job done = *job("my-model");
    EXPECT_EQ(done.stage, "done");
    EXPECT_EQ(done.pct, 100.0);
    EXPECT_EQ(done.msg, "Finished in 3 s \u00b7 0.00 GB \u00b7 Q8_0");
    EXPECT_EQ(done.error, std::nullopt);
    ASSERT_TRUE(done.result);
    // The result is stored as JSON text, so it is parsed before a member is compared.
    EXPECT_EQ(json::parse(*done.result)["hf_dir"], (work / "hf").string());

    const ModelMeta meta = read_model_meta(paths, "my-model.gguf");
    EXPECT_EQ(meta.origin.source, "trained");
    // One more than the generation 2 of start.gguf.
    EXPECT_EQ(meta.origin.generation, 3u);
    EXPECT_EQ(meta.origin.hf_repo, "org/base");
    EXPECT_EQ(meta.origin.trained_from, "start.gguf");
    EXPECT_EQ(meta.origin.dataset, "My Book");
    EXPECT_EQ(meta.origin.hf_dir, (work / "hf").string());
    EXPECT_TRUE(meta.origin.created.has_value());
    EXPECT_EQ(meta.display_name, "My Model");

    // The overview lists the job, and the new model as a start; its name is taken now.
    const json overview = json_of(call("GET", "/api/training"));
    ASSERT_EQ(overview["jobs"].size(), 1u);
    EXPECT_EQ(overview["jobs"][0]["stage"], "done");
    EXPECT_EQ(overview["starts"].size(), 2u);
    // Folded, my model is my-model again, and the model file made by the first run now blocks it.
    // The finished job of the same name is not what the answer complains about.
    auto again = call("POST", "/api/training/start", R"({"name": "my model", "start_file": "start.gguf", "dataset": "my-book"})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(json_of(again), (json{{"error", "there is already a model called my-model; pick another name"}}));
}

// Covers three sources for the error, in order of the cases: the script's own failed line, the
// log's opening line when nothing was printed, and the tail of the output. In the third case five
// lines were printed and the last four are joined with bars, so one is dropped. A null pct clears
// the earlier 1, while a crash without a failed line keeps the last 20.
TEST_F(TrainingApi, AJobWithoutResultEndsFailedWithItsReason) {
    start();
    struct Case {
        std::vector<std::string> lines;
        std::string status;
        std::optional<double> pct;
        std::string error_start;
    } cases[] = {
        {{R"({"stage": "engine", "pct": 1, "msg": "Loading the engine"})",
          R"({"stage": "failed", "pct": null, "msg": "The lesson book is empty."})"},
         "1", std::nullopt, "The lesson book is empty."},
        {{}, "3", std::nullopt, "[started " + engine_python(paths.data_dir).string() + " "},
        {{"one", "two", R"({"stage": "train", "pct": 20, "msg": "step 1"})", "Traceback", "Error: boom"}, "1", 20.0,
         R"(two | {"stage": "train", "pct": 20, "msg": "step 1"} | Traceback | Error: boom)"},
    };
    // The rounds share one job name, which works because a failed job may be started again and no
    // model file was left behind.
    for (const Case& c : cases) {
        script_lines(c.lines);
        write_file(stub / "status", c.status);
        // Puts back the entry that the previous round's close removed. In the first round SetUp's
        // entry is there as well, and closed() waits until none with this id is left.
        edit_config([](AppConfig& cfg) {
            RunnerConfig stray;
            stray.id = "train-my-model";
            stray.command = "true";
            cfg.runners.push_back(stray);
        });
        ASSERT_EQ(call("POST", "/api/training/start", kStartBody).status, 200) << c.error_start;
        ASSERT_TRUE(eventually([&] { return closed("my-model"); }, 10s)) << c.error_start;
        const Job j = *job("my-model");
        EXPECT_EQ(j.stage, "failed");
        EXPECT_EQ(j.pct, c.pct);
        ASSERT_TRUE(j.error);
        // Compares only the beginning, since the text after it is not fixed by the case.
        EXPECT_TRUE(j.error->starts_with(c.error_start)) << *j.error;
        EXPECT_FALSE(fs::exists(models_dir(paths) / "my-model.gguf.meta.json"));
    }
}

TEST_F(TrainingApi, StoppingKeepsTheStopAndClearingRemovesTheJob) {
    script_lines({R"({"stage": "train", "pct": 42, "msg": "step 4 of 10"})"});
    // Keeps the script alive after its lines, so the job is certain to be running during the
    // checks that follow.
    write_file(stub / "hold", "");
    start();
    ASSERT_EQ(call("POST", "/api/training/start", kStartBody).status, 200);
    ASSERT_TRUE(eventually([&] {
        auto j = job("my-model");
        return j && j->stage == "train" && j->pct == 42.0;
    }));
    EXPECT_FALSE(job("my-model")->finished);

    // A second start while it runs touches nothing.
    write_file(jobs_dir(paths) / "my-model" / "marker", "");
    // The marker is a witness: a start that is accepted replaces the job's folder, so the file
    // survives only if the refusal came before that.
    auto twice = call("POST", "/api/training/start", kStartBody);
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(json_of(twice), (json{{"error", "the job my-model is still running; stop it first"}}));
    EXPECT_TRUE(fs::exists(jobs_dir(paths) / "my-model" / "marker"));

    // Stopped by its display name; the follower's close keeps the stop.
    EXPECT_EQ(json_of(call("POST", "/api/training/stop", R"({"name": "My Model"})")), (json{{"ok", true}}));
    // Waits for the runner entry and not for closed(), because the follower's close is the step
    // that could overwrite the stop.
    ASSERT_TRUE(eventually([&] { return !runner_entry_left("train-my-model"); }, 10s));
    Job stopped = *job("my-model");
    EXPECT_EQ(stopped.stage, "failed");
    EXPECT_EQ(stopped.error, "Stopped by you.");
    // The stop sets the stage and the error but keeps the last progress message.
    EXPECT_EQ(stopped.msg, "step 4 of 10");
    ASSERT_TRUE(stopped.finished);
    EXPECT_EQ(json_of(call("POST", "/api/training/stop", R"({"name": "my-model"})")), (json{{"ok", true}}));
    // Compares the whole record, so a second stop may not even move the finish time.
    EXPECT_EQ(job("my-model"), stopped);
    // Stopping a job that never existed also answers ok, and must not create a folder for it.
    EXPECT_EQ(json_of(call("POST", "/api/training/stop", R"({"name": "never ran"})")), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(jobs_dir(paths) / "never-ran"));

    // A start after the failed job replaces its folder.
    fs::remove(stub / "hold");
    // With the hold gone and exit code 1, this run ends on its own and fails, so it leaves no
    // model that would block the next start of the same name.
    write_file(stub / "status", "1");
    ASSERT_EQ(call("POST", "/api/training/start", kStartBody).status, 200);
    EXPECT_FALSE(fs::exists(jobs_dir(paths) / "my-model" / "marker"));
    ASSERT_TRUE(eventually([&] { return closed("my-model"); }, 10s));

    // The name in the path is percent-decoded and then folded, so My%20Model reaches the folder
    // my-model.
    EXPECT_EQ(json_of(call("DELETE", "/api/training/jobs/My%20Model")), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(jobs_dir(paths) / "my-model"));
    EXPECT_TRUE(json_of(call("GET", "/api/training"))["jobs"].empty());
    // Clearing a job that is already gone is not an error, unlike deleting a lesson book twice.
    EXPECT_EQ(json_of(call("DELETE", "/api/training/jobs/my-model")), (json{{"ok", true}}));

    // A running job is not cleared from under its script; cleared right after its stop, it stays
    // cleared when the follower closes it.
    write_file(stub / "hold", "");
    fs::remove(stub / "status");
    // The last close removed this entry. With it back, its disappearance marks the moment the
    // follower has finished, which the wait below depends on.
    ASSERT_EQ(call("POST", "/api/runners", R"({"id": "train-my-model", "command": "true"})").status, 200);
    ASSERT_EQ(call("POST", "/api/training/start", kStartBody).status, 200);
    ASSERT_TRUE(eventually([&] {
        auto j = job("my-model");
        return j && j->stage == "train";
    }));
    auto busy = call("DELETE", "/api/training/jobs/My%20Model");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(json_of(busy), (json{{"error", "the job my-model is still running; stop it first"}}));
    EXPECT_TRUE(job("my-model"));
    EXPECT_EQ(json_of(call("POST", "/api/training/stop", R"({"name": "my-model"})")), (json{{"ok", true}}));
    // Sent right after the stop, without a wait, so the follower may still be about to close the
    // job. If that close wrote the record again, the folder checked below would be back.
    EXPECT_EQ(json_of(call("DELETE", "/api/training/jobs/my-model")), (json{{"ok", true}}));
    ASSERT_TRUE(eventually([&] { return !runner_entry_left("train-my-model"); }, 10s));
    EXPECT_FALSE(fs::exists(jobs_dir(paths) / "my-model"));

    // Decodes to a question mark and an exclamation mark, which fold to an empty name. Joined to
    // the jobs folder, an empty name would mean that folder itself, so the last check makes sure
    // it still exists.
    auto nameless = call("DELETE", "/api/training/jobs/%3F%21");
    EXPECT_EQ(nameless.status, 400);
    EXPECT_EQ(json_of(nameless), (json{{"error", "that is not a training job's name"}}));
    EXPECT_TRUE(fs::is_directory(jobs_dir(paths)));
}

// Two starts of one job at the same moment: one starts it, the other is refused, and the record is
// the started run's.
TEST_F(TrainingApi, TwoStartsOfOneJobAtOnceStartItOnce) {
    script_lines({R"({"stage": "train", "pct": 10, "msg": "step 1 of 10"})"});
    // Without the hold the winning run could end before the other request is judged, and both
    // starts would then be accepted.
    write_file(stub / "hold", "");
    start();
    HttpReply replies[2];
    {
        // Each thread writes its own slot, and the join comes before either is read, so the
        // replies need no lock.
        std::thread other([&] { replies[1] = call("POST", "/api/training/start", kStartBody); });
        replies[0] = call("POST", "/api/training/start", kStartBody);
        other.join();
    }
    int started = 0;
    // Either request may win, so the loop counts the successes and checks the refusal on whichever
    // one lost.
    for (const HttpReply& reply : replies) {
        if (reply.status == 200) {
            ++started;
            continue;
        }
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json_of(reply), (json{{"error", "the job my-model is still running; stop it first"}}));
    }
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(eventually([&] {
        auto j = job("my-model");
        return j && j->stage == "train";
    }));
    EXPECT_FALSE(job("my-model")->finished);
    // Asks the live runner table as well as the record, which shows that a process is really
    // running under the job's id.
    EXPECT_TRUE(current()->runner_table && runner_status(*current()->runner_table, "train-my-model").running);

    // Ends the held script, which would otherwise sleep on for up to a minute.
    EXPECT_EQ(json_of(call("POST", "/api/training/stop", R"({"name": "my-model"})")), (json{{"ok", true}}));
    ASSERT_TRUE(eventually([&] { return closed("my-model"); }, 10s));
}

TEST_F(TrainingApi, AStartThatIsRefusedLeavesNoJob) {
    start();
    // Each body has one fault and is otherwise valid, so the error can come only from that fault.
    // Start folds to start and meets the existing start.gguf. The path through ../models would
    // lead to a real file, yet it is refused like an absent one. A missing field or a rank of 8.5
    // is a malformed body and gives 422 instead of 400.
    struct Case {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {R"({"name": " ?! ", "start_file": "start.gguf", "dataset": "my-book"})", 400,
         "Give the result a name with at least one Latin letter or digit; it becomes the model's file name."},
        {R"({"name": "Модель", "start_file": "start.gguf", "dataset": "my-book"})", 400,
         "Give the result a name with at least one Latin letter or digit; it becomes the model's file name."},
        {R"({"name": "Start", "start_file": "start.gguf", "dataset": "my-book"})", 400,
         "there is already a model called start; pick another name"},
        {R"({"name": "x", "start_file": "absent.gguf", "dataset": "my-book"})", 400, "the starting model is not installed"},
        {R"({"name": "x", "start_file": "../models/start.gguf", "dataset": "my-book"})", 400,
         "the starting model is not installed"},
        {R"({"name": "x", "start_file": "..", "dataset": "my-book"})", 400, "the starting model is not installed"},
        {R"({"name": "x", "start_file": "start.gguf", "dataset": "Other Book"})", 400, "that lesson book does not exist"},
        {R"({"name": "x", "start_file": "start.gguf"})", 422, "missing field `dataset`"},
        {R"({"name": "x", "start_file": "start.gguf", "dataset": "my-book", "rank": 8.5})", 422, "invalid"},
    };
    for (const Case& c : cases) {
        auto reply = call("POST", "/api/training/start", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        // A 400 carries this API's own message and is compared whole; for a 422 only a part of the
        // text is looked for.
        if (c.status == 400) EXPECT_EQ(json_of(reply), (json{{"error", c.error}})) << c.body;
        else EXPECT_NE(reply.body.find(c.error), std::string::npos) << reply.body;
    }
    write_file(engine_dir(paths.data_dir) / "PARTS", "base\n");
    EXPECT_EQ(json_of(call("POST", "/api/training/start", kStartBody)), (json{{"error", "engine-missing"}}));
    // Restored so that the next start gets past the engine check and fails at the model runner
    // instead.
    write_file(engine_dir(paths.data_dir) / "PARTS", "base\ntraining\n");

    // The model runner cannot be had here (its addresses lead nowhere).
    fs::remove(llama_quantize_path(paths.data_dir));
    // Can be set only once the engine exists, and keeps the failing download from holding up the
    // test.
    engine->local_runtime->download_timings = quick_timings();
    auto no_runner = json_of(call("POST", "/api/training/start", kStartBody));
    EXPECT_TRUE(no_runner["error"].get<std::string>().starts_with("Setting up the model runner failed: ")) << no_runner;
    // Looks back over every start above: none may have left a folder behind. is_empty throws if
    // the jobs folder itself is missing.
    EXPECT_TRUE(fs::is_empty(jobs_dir(paths)));
}

// The archive is built on the spot and served by a local server, so no network is needed. The
// files are checked right after the reply, with no waiting, because the start must not answer
// before they are in place.
TEST_F(TrainingApi, AMissingConverterIsDownloadedBeforeTheStartAnswers) {
    FakeHttpServer releases;
    // Set before start(), and declared after the server so that the variable's scope ends before
    // the server is destroyed.
    ScopedEnv address("MG_RELEASES_URL", releases.url());
    ScopedEnv no_listing_address("MG_RELEASES_API_URL", std::nullopt);
    ScopedEnv no_pins("MG_CONVERTER_PINS", std::nullopt);
    // The archive needs a single top folder named after the tag, the way GitHub packs a release's
    // source.
    const fs::path top = dir / "src" / "llama.cpp-b11669";
    fs::create_directories(top / "conversion");
    fs::create_directories(top / "gguf-py");
    write_file(top / "convert_hf_to_gguf.py", "# fetched");
    // -C changes into src first, so the paths in the archive begin with llama.cpp-b11669 and not
    // with the temporary folder.
    sh("tar -czf " + (dir / "b11669.tar.gz").string() + " -C " + (dir / "src").string() + " llama.cpp-b11669");
    auto archive = std::make_shared<const std::string>(read_file(dir / "b11669.tar.gz"));
    releases.on("GET", "/ggml-org/llama.cpp/archive/refs/tags/b11669.tar.gz", range_file_handler(archive));
    // The digest is computed from the same bytes the other route serves, so the listing and the
    // download agree.
    releases.on("GET", "/repos/ggml-org/llama.cpp/releases/tags/b11669",
                FakeReply::json(200, R"({"assets":[{"name":"b11669.tar.gz","digest":"sha256:)" + sha256_hex(*archive) +
                                         R"("}]})"));
    // Removing one folder is enough to make the converter incomplete. The script from SetUp is
    // still there, and finding the fetched text in its place shows that the whole set is replaced.
    fs::remove_all(llama_runtime_dir(paths.data_dir) / "conversion");
    start();
    engine->local_runtime->download_timings = quick_timings();

    auto reply = call("POST", "/api/training/start", kStartBody);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(read_file(converter_script_path(paths.data_dir)), "# fetched");
    EXPECT_TRUE(fs::is_directory(llama_runtime_dir(paths.data_dir) / "conversion"));
    // The unpacking folder must not outlive a successful download.
    EXPECT_FALSE(fs::exists(runtime_dir(paths.data_dir) / "convert.part"));
    ASSERT_TRUE(eventually([&] { return closed("my-model"); }, 10s));
}

// The -S option keeps Python from adding site-packages, so importing torch fails even on a machine
// that has it. The test needs a real interpreter at /usr/bin/python3.
TEST_F(TrainingApi, WithoutTheEnginesLibrariesTheScriptSaysWhatIsMissing) {
    // The engine's Python without any site packages: the real script, as the node installed it.
    engine_stub("#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n");
    start();
    // Checked after start() because SetUp does not write this script; the node puts it there.
    EXPECT_EQ(read_file(paths.data_dir / "scripts" / "cvn-train.py"),
              read_file(fs::path(CORVANE_SOURCE_DIR) / "scripts" / "cvn-train.py"));
    ASSERT_EQ(call("POST", "/api/training/start", kStartBody).status, 200);
    // Allows 20 seconds where the other tests allow 10, since a real Python has to start.
    ASSERT_TRUE(eventually([&] { return closed("my-model"); }, 20s));
    const Job j = *job("my-model");
    EXPECT_EQ(j.stage, "failed");
    EXPECT_EQ(j.error, "The engine is missing a part: No module named 'torch'. Reinstall it from Settings \u2192 Models "
                       "\u2192 Training.");
}

TEST_F(TrainingApi, LessonBooksFromChatsFilesAndOtherBooks) {
    AgentSpec spec;
    spec.name = "Ada";
    create_agent(paths, "ada", spec, "Be brief.");
    start();
    const Session chat = engine->chat_store.create_session("ada", std::nullopt, "t", ModelRef{"svc", "m"});
    // One question with one answer makes one lesson, which gives the single conversation counted
    // below.
    engine->chat_store.add_message(chat.id, Role::user, "Hi?", std::nullopt, "text", std::nullopt);
    engine->chat_store.add_message(chat.id, Role::assistant, "Hello.", std::nullopt, "text", std::nullopt);

    auto made = call("POST", "/api/training/dataset", R"({"name": "From Chats", "agent": "ada"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string book = lesson_book_path(paths, "from-chats").string();
    // Compares the raw text to pin the member order: the outer object keeps its own order, while
    // the preview's entries are sorted, assistant before user. The byte count is taken from the
    // file itself.
    EXPECT_EQ(made.body, R"({"name":"from-chats","path":")" + book + R"(","conversations":1,"bytes":)" +
                             std::to_string(fs::file_size(book)) +
                             R"(,"preview":[{"assistant":"Hello.","user":"Hi?"}]})");
    // An unknown session is not reported as such; it simply yields no lessons and gets the same
    // answer as having no chats.
    EXPECT_EQ(json_of(call("POST", "/api/training/dataset", R"({"name": "x", "sessions": ["nope"]})")),
              (json{{"error", "No usable chats yet: a lesson needs at least one question answered by the agent."}}));

    write_file(dir / "lessons.csv", "question,answer\nWhy?,Because.\n");
    // Built through json so that the path is escaped properly. The CSV has two lines, but the
    // first holds the column names, so one conversation is expected.
    auto imported = call("POST", "/api/training/dataset/import",
                         json{{"name", "Imported"}, {"source", (dir / "lessons.csv").string()}}.dump());
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(json_of(imported)["conversations"], 1);
    EXPECT_EQ(json_of(call("POST", "/api/training/dataset/import", R"({"name": "x", "source": "/nowhere/at/all"})")),
              (json{{"error", "nothing found at /nowhere/at/all"}}));

    // Parts may be given folded or as typed: from-chats and Imported both resolve, and 1 + 1
    // conversations make 2.
    auto merged = json_of(call("POST", "/api/training/dataset/merge", R"({"name": "Both", "parts": ["from-chats", "Imported"]})"));
    EXPECT_EQ(merged["conversations"], 2);
    EXPECT_EQ(json_of(call("POST", "/api/training/dataset/merge", R"({"name": "Both", "parts": []})")),
              (json{{"error", "nothing to combine"}}));

    // The overview lists books with their members sorted, as every object of it.
    const json overview = json_of(call("GET", "/api/training"));
    // The four are my-book from SetUp, from-chats, imported and both. The refused requests named x
    // must not have added a fifth.
    ASSERT_EQ(overview["datasets"].size(), 4u);
    EXPECT_EQ(overview["datasets"][0]["name"], "both");
    EXPECT_EQ(overview["agents"], (json::array({{{"agent", "ada"}, {"chats", 1}, {"name", "Ada"}}})));

    EXPECT_EQ(json_of(call("DELETE", "/api/training/dataset/Both")), (json{{"ok", true}}));
    // The second delete fails, with the system's own message for a missing file.
    auto gone = call("DELETE", "/api/training/dataset/Both");
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(json_of(gone), (json{{"error", "No such file or directory"}}));

    // The first body lacks a name. The second shows that null is not the same as leaving
    // include_system out.
    for (const char* body : {R"({"agent": "ada"})", R"({"name": "x", "include_system": null})"})
        EXPECT_EQ(call("POST", "/api/training/dataset", body).status, 422) << body;
    EXPECT_EQ(call("POST", "/api/training/dataset/merge", R"({"name": "x"})").status, 422);
    EXPECT_EQ(call("POST", "/api/training/dataset/import", R"({"name": "x"})").status, 422);
}

TEST_F(TrainingApi, OnlyThisComputerImportsLessonsFromItsFiles) {
    start();
    write_file(dir / "notes.txt", "What is the door code?\n4711");
    const std::string body = json{{"name", "Taken"}, {"source", (dir / "notes.txt").string()}}.dump();
    // Another computer is refused even with a valid key, before anything is read or written.
    const std::string key = json_of(call("POST", "/api/auth/keys", R"({"label": "tablet"})"))["key"];
    // The key had to be made before this, while calls still counted as local. It is sent along so
    // that the refusal can rest only on where the caller is.
    from_elsewhere("192.168.1.20");
    const HttpReply refused = call("POST", "/api/training/dataset/import", body, {{"authorization", "Bearer " + key}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json_of(refused), (json{{"error", "lesson books are imported on the computer that holds the files"}}));
    EXPECT_FALSE(fs::exists(lesson_book_path(paths, "taken")));
    from_elsewhere(std::nullopt);
    // The same body succeeds without a key once the caller is local again, so nothing in the
    // request itself was at fault.
    EXPECT_EQ(json_of(call("POST", "/api/training/dataset/import", body))["conversations"], 1);
}

TEST_F(TrainingApi, TheOverviewAndTheEstimateJudgeThisComputer) {
    start();
    give_hardware("/nonexistent/nvidia-smi");
    const json overview = json_of(call("GET", "/api/training"));
    std::vector<std::string> keys;
    // The parsed object iterates in sorted order whatever the reply's order was, so this pins the
    // exact set of members, not their order.
    for (const auto& [key, value] : overview.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agents", "datasets", "engine_ready", "hardware", "jobs", "runtime_ready",
                                              "starts"}));
    EXPECT_EQ(overview["engine_ready"], true);
    EXPECT_EQ(overview["runtime_ready"], true);
    EXPECT_EQ(overview["hardware"]["gpu"], nullptr);
    EXPECT_EQ(overview["hardware"]["ram_mb"], 16000);
    ASSERT_EQ(overview["starts"].size(), 1u);
    const json start_entry = overview["starts"][0];
    EXPECT_EQ(start_entry["file"], "start.gguf");
    EXPECT_EQ(start_entry["name"], "Base Model");
    EXPECT_EQ(start_entry["origin"]["generation"], 2);
    EXPECT_EQ(start_entry["origin"]["hf_repo"], "org/base");
    EXPECT_EQ(start_entry["retrainable"], true);
    EXPECT_EQ(start_entry["size_bytes"], fs::file_size(models_dir(paths) / "start.gguf"));
    EXPECT_EQ(start_entry["trainable_here"], true);  // a header alone: next to no parameters

    // This model is not installed here, so its size has to be judged from the file name. At about
    // 7 billion parameters it is over the 1.5 billion limit without a card, so ok is false and
    // minutes stays 0.
    auto estimate = call("POST", "/api/training/check", R"({"start_file": "qwen2.5-7b-instruct-q4_k_m.gguf", "lessons": 500})");
    ASSERT_EQ(estimate.status, 200);
    const json e = json_of(estimate);
    EXPECT_EQ(e["device"], "processor");
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["minutes"], 0.0);
    EXPECT_EQ(e["reason"],
              "Without an NVIDIA graphics card, training works for small models (about 1.5 billion parameters or less). "
              "Qwen 2.5 7B is about 7.0 billion.");
    EXPECT_EQ(e["smaller"], (json::array({{{"id", "qwen2.5-0.5b"}, {"name", "Qwen 2.5 0.5B"}, {"params_b", 0.5}}})));
    EXPECT_EQ(call("POST", "/api/training/check", R"({"lessons": 5})").status, 422);
    // An array holding the right values in order must not pass for the object.
    EXPECT_EQ(call("POST", "/api/training/check", R"(["start.gguf", 5])").status, 422);
}

TEST_F(TrainingApi, AnNvidiaCardTrainsBiggerModels) {
    // Prints one card's name and memory whatever arguments it is given, and has to be executable
    // because the probe runs it.
    write_file(dir / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4070, 8192'\n", 0755);
    start();
    give_hardware((dir / "nvidia-smi").string());
    const json e = json_of(
        call("POST", "/api/training/check", R"({"start_file": "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", "lessons": 500})"));
    EXPECT_EQ(e["device"], "graphics card");
    EXPECT_EQ(e["ok"], true);
    EXPECT_EQ(e["minutes"], 10.0);
    // 500 lessons over 2 epochs are 1000 passes, so 125 steps mean 8 lessons per step.
    EXPECT_EQ(e["steps"], 125.0);
    EXPECT_EQ(e["epochs"], 2.0);
    EXPECT_EQ(e["reason"], "");
}

}  // namespace
}  // namespace corvane::test
