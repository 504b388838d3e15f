// What training reads from outside: files imported as lesson books (JSON lines, JSON, CSV, text),
// a lesson book's lines, job.json, and the training script's output as the follower replays it.
// The first byte picks the reader.
//
// Properties: every lesson line made is one compact JSON object {"messages": [...]} whose text is
// exactly what the JSON library writes for it (members sorted, nothing between tokens); a job
// record that reads writes a text that reads back as the same record and writes again the same;
// a replayed job writes a record that reads back the same, and a result found is JSON.
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/training/import.hpp"
#include "core/training/jobs.hpp"
#include "core/training/lesson_books.hpp"
#include "core/training/progress.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void check_lesson(std::string_view line) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
        broken("a lesson line is no JSON", std::string(line) + "\n" + e.what());
    }
    if (!value.is_object() || value.size() != 1 || !value.contains("messages") || !value["messages"].is_array())
        broken("a lesson line is not one messages list", line);
    if (value.dump() != line) broken("a lesson line is not in its compact, sorted form", line);
}

void lessons(LessonFileKind kind, std::string_view text) {
    if (!utf8_valid(text)) return;  // the import passes over such files before reading them
    lessons_of_text(kind, text, check_lesson);
}

void job_record(std::string_view text) {
    Job first;
    try {
        first = job_from_json_text(text);
    } catch (const Error&) {
        return;
    }
    const std::string again = job_json_text(first);
    Job second;
    try {
        second = job_from_json_text(again);
    } catch (const Error& e) {
        broken("a job does not read back from its own text", again + "\n" + e.what());
    }
    if (!(second == first)) broken("a job reads back changed", again);
    if (job_json_text(second) != again) broken("a job's text is not stable", again);
}

void replay(std::string_view text) {
    std::vector<std::string> lines;
    for_each_line(text, [&](std::string_view line) {
        lines.push_back(utf8_lossy(line));  // the runner table keeps its lines as UTF-8
        return true;
    });
    Job job;
    job.name = "fuzz";
    job.started = "2026-01-01T00:00:00+00:00";
    const std::optional<std::string> result = replay_progress(job, lines);
    if (result && !nlohmann::json::accept(*result)) broken("a result is no JSON", *result);
    job.result = result;
    close_without_result(job, lines);
    job_record(job_json_text(job));
}

void book_line(std::string_view line) {
    if (!utf8_valid(line)) return;
    if (std::optional<LessonPreview> entry = preview_entry(line)) {
        if (!utf8_valid(entry->user) || !utf8_valid(entry->assistant)) broken("a preview is no UTF-8", line);
        if (utf8_prefix(entry->user, 160).size() != entry->user.size()) broken("a preview is too long", entry->user);
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 7) {
        case 0: lessons(LessonFileKind::jsonl, rest); break;
        case 1: lessons(LessonFileKind::json, rest); break;
        case 2: lessons(LessonFileKind::csv, rest); break;
        case 3: lessons(LessonFileKind::text, rest); break;
        case 4: job_record(rest); break;
        case 5: replay(rest); break;
        default: book_line(rest); break;
    }
}
