#include <gtest/gtest.h>

#include "core/training/progress.hpp"

namespace corvane {
namespace {

Job replayed(const std::vector<std::string>& lines, std::optional<std::string>* result = nullptr, Job job = {}) {
    std::optional<std::string> r = replay_progress(job, lines);
    if (result) *result = r;
    return job;
}

TEST(TrainingProgress, TheLatestProgressLineWinsAndResultsAreRemembered) {
    std::optional<std::string> result;
    Job j = replayed({"[started python cvn-train.py]", R"({"stage": "train", "pct": 42, "msg": "step 4 of 10"})",
                      R"({"result": {"final": "/m/a.gguf", "hf_dir": "/j/hf"}})", R"({"result": {"final": "second"}})",
                      R"({"stage": "done", "pct": 100, "msg": "Finished"})", "Traceback (most recent call last):", "{}",
                      "[1, 2]", R"({"other": 1})"},
                     &result);
    EXPECT_EQ((std::tuple{j.stage, j.pct, j.msg}), (std::tuple{std::string("done"), std::optional<double>(100.0),
                                                               std::string("Finished")}));
    EXPECT_EQ(result, R"({"final":"second"})");
    // The result keeps the script's member order.
    replayed({R"({"result": {"final": "/m/a.gguf", "hf_dir": "/j/hf", "adapter": "/j/a", "epochs": 2.0}})"}, &result);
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
    EXPECT_EQ(replayed({"noise", R"({"result": 1})"}, &result, held), held);
    EXPECT_EQ(result, "1");
}

TEST(TrainingProgress, AJobEndedWithoutResultIsClosedByItsLastStage) {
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

}  // namespace
}  // namespace corvane
