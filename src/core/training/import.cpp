#include "core/training/import.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include <csv.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/process_limits.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace {

// JSON lines of a file this large are read by several workers, this much of the file at a time.
constexpr size_t kParallelFrom = 4 << 20;
constexpr size_t kImportWindow = 32 << 20;
constexpr size_t kImportWorkers = 8;

constexpr const char* kNoLessons =
    "No usable lessons found. Accepted: JSONL (messages, or prompt and completion, or instruction and output), CSV "
    "with prompt and response columns, or a folder of .txt/.md files.";

std::string question_and_answer(const std::string& question, const std::string& answer) {
    return lesson_line({{"user", question}, {"assistant", answer}});
}

std::optional<std::string> jsonl_lesson(std::string_view line) {
    if (is_blank_line(line)) return std::nullopt;
    try {
        return lesson_of_record(parse_json_strict(line));
    } catch (const std::exception&) {
        return std::nullopt;  // a line that does not read is passed over
    }
}

void jsonl_lessons_here(std::string_view text, const std::function<void(std::string_view)>& add) {
    for_each_line(text, [&](std::string_view line) {
        if (std::optional<std::string> lesson = jsonl_lesson(line)) add(*lesson);
        return true;
    });
}

// Where `text` continues after the line that holds byte `at` (its end when there is none).
size_t next_line_start(std::string_view text, size_t at) {
    if (at >= text.size()) return text.size();
    const size_t nl = text.find('\n', at);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}

// Lessons of the workers: lines each ended by LF, in order.
struct LessonBlock {
    std::string lines;
    uint64_t count = 0;
};
using BlockSink = std::function<void(const LessonBlock&)>;

// A large file is read by several workers at once, a window of its text at a time; the lessons are
// handed on in the order of the file, a worker's lessons together.
void jsonl_lessons(std::string_view text, const std::function<void(std::string_view)>& add, const BlockSink& blocks) {
    const size_t workers = std::min<size_t>(usable_cpus(), kImportWorkers);
    if (workers < 2 || text.size() < kParallelFrom) {
        jsonl_lessons_here(text, add);
        return;
    }
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = next_line_start(text, pos + kImportWindow);
        const std::string_view window = text.substr(pos, end - pos);
        std::vector<LessonBlock> found(workers);
        std::vector<std::exception_ptr> failed(workers);
        std::vector<std::thread> threads;
        size_t from = 0;
        for (size_t i = 0; i < workers; ++i) {
            const size_t to = i + 1 == workers ? window.size() : next_line_start(window, window.size() * (i + 1) / workers);
            const std::string_view piece = window.substr(from, std::max(from, to) - from);
            from = std::max(from, to);
            auto work = [piece, &out = found[i], &error = failed[i]] {
                try {
                    jsonl_lessons_here(piece, [&out](std::string_view line) {
                        out.lines.append(line);
                        out.lines += '\n';
                        ++out.count;
                    });
                } catch (...) {
                    error = std::current_exception();  // handed on once every worker has ended
                }
            };
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                work();  // no thread to be had: this piece is read here
            }
        }
        for (std::thread& t : threads) t.join();
        for (const std::exception_ptr& error : failed)
            if (error) std::rethrow_exception(error);
        for (const LessonBlock& block : found) {
            if (blocks) {
                blocks(block);
            } else {
                for_each_line(block.lines, [&](std::string_view line) {
                    add(line);
                    return true;
                });
            }
        }
        pos = end;
    }
}

void json_lessons(std::string_view text, const std::function<void(std::string_view)>& add) {
    nlohmann::json value;
    try {
        value = parse_json_strict(text);
    } catch (const std::exception&) {
        return;  // a file that does not read gives nothing
    }
    if (!value.is_array()) return;
    for (const nlohmann::json& record : value)
        if (std::optional<std::string> lesson = lesson_of_record(record)) add(*lesson);
}

// The rows of a CSV text as libcsv reads them (RFC 4180: quoted commas and line breaks, doubled
// quotes, LF, CR LF or CR ending a record).
struct CsvRows {
    std::vector<std::string> row;
    std::function<void(std::vector<std::string>&)> each;

    static void field(void* bytes, size_t size, void* self) {
        static_cast<CsvRows*>(self)->row.emplace_back(static_cast<const char*>(bytes), size);
    }
    static void end(int, void* self) {
        auto* rows = static_cast<CsvRows*>(self);
        rows->each(rows->row);
        rows->row.clear();
    }
};

void read_csv(std::string_view text, const std::function<void(std::vector<std::string>&)>& each) {
    csv_parser parser;
    if (csv_init(&parser, 0) != 0) return;
    CsvRows rows{{}, each};
    csv_parse(&parser, text.data(), text.size(), CsvRows::field, CsvRows::end, &rows);
    csv_fini(&parser, CsvRows::field, CsvRows::end, &rows);
    csv_free(&parser);
}

void csv_lessons(std::string_view text, const std::function<void(std::string_view)>& add) {
    std::optional<std::pair<size_t, size_t>> columns;
    read_csv(text, [&](std::vector<std::string>& row) {
        if (!columns) {
            columns = std::pair<size_t, size_t>(
                find_column(row, {"prompt", "question", "input", "user"}).value_or(0),
                find_column(row, {"response", "completion", "answer", "output", "assistant"}).value_or(1));
            return;
        }
        const auto [q, a] = *columns;
        if (q >= row.size() || a >= row.size()) return;
        const std::string_view question = trim_whitespace(row[q]);
        const std::string_view answer = trim_whitespace(row[a]);
        if (question.empty() || answer.empty()) return;
        add(question_and_answer(std::string(question), std::string(answer)));
    });
}

void text_lessons(std::string_view text, const std::function<void(std::string_view)>& add) {
    text = trim_whitespace(text);
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return;
    std::string_view question = text.substr(0, nl);
    while (!question.empty() && question.front() == '#') question.remove_prefix(1);
    question = trim_whitespace(question);
    const std::string_view answer = trim_whitespace(text.substr(nl + 1));
    if (question.empty() || answer.empty()) return;
    add(question_and_answer(std::string(question), std::string(answer)));
}

// The input files at `root` in listing order: the file itself, or every regular file (links
// followed) below the folder, at most kMaxLessonFolderDepth folders down (anything deeper refuses
// the import); links to folders below it are not entered.
std::vector<fs::path> input_files(const fs::path& root) {
    std::vector<fs::path> files;
    if (!is_dir_following_links(root)) {
        files.push_back(root);
        return files;
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() > kMaxLessonFolderDepth)
            throw Error(utf8_lossy(it->path().string()) + " lies more than " + std::to_string(kMaxLessonFolderDepth) +
                        " folders below " + utf8_lossy(root.string()) + ": import a folder nearer to the lessons.");
        if (is_file_following_links(it->path())) files.push_back(it->path());
    }
    return files;
}

// Refuses a lesson file too large to be read whole; one whose size cannot be read is left to the
// read, which passes it over.
void check_lesson_file_size(const fs::path& file) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (!ec && size > kMaxLessonFileBytes)
        throw Error(utf8_lossy(file.string()) + " is larger than 1 GiB: lesson files are read whole, so split it "
                    "into smaller ones.");
}

}  // namespace

LessonFileKind lesson_file_kind(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return LessonFileKind::none;
    const std::string ext = ascii_lower(file_name.substr(dot + 1));
    if (ext == "jsonl") return LessonFileKind::jsonl;
    if (ext == "json") return LessonFileKind::json;
    if (ext == "csv") return LessonFileKind::csv;
    if (ext == "txt" || ext == "md") return LessonFileKind::text;
    return LessonFileKind::none;
}

std::optional<size_t> find_column(const std::vector<std::string>& header, std::initializer_list<std::string_view> candidates) {
    for (size_t i = 0; i < header.size(); ++i) {
        const std::string_view name = trim_whitespace(header[i]);
        for (std::string_view candidate : candidates)
            if (ascii_iequals(name, candidate)) return i;
    }
    return std::nullopt;
}

std::optional<std::string> lesson_of_record(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    if (const nlohmann::json* messages = json_member(record, "messages"); messages && messages->is_array()) {
        if (messages->size() < 2) return std::nullopt;
        return R"({"messages":)" + messages->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    }
    if (const std::string* prompt = json_text(record, "prompt")) {
        const nlohmann::json* answer = json_member(record, "completion");
        if (!answer) answer = json_member(record, "response");
        if (answer && answer->is_string()) return question_and_answer(*prompt, answer->get_ref<const std::string&>());
    }
    const std::string* instruction = json_text(record, "instruction");
    const std::string* output = json_text(record, "output");
    if (instruction && output) {
        const std::string* input = json_text(record, "input");
        return question_and_answer(input && !input->empty() ? *instruction + "\n\n" + *input : *instruction, *output);
    }
    return std::nullopt;
}

namespace {

void lessons_into(LessonFileKind kind, std::string_view text, const std::function<void(std::string_view)>& add,
                  const BlockSink& blocks) {
    switch (kind) {
        case LessonFileKind::jsonl: jsonl_lessons(text, add, blocks); break;
        case LessonFileKind::json: json_lessons(text, add); break;
        case LessonFileKind::csv: csv_lessons(text, add); break;
        case LessonFileKind::text: text_lessons(text, add); break;
        case LessonFileKind::none: break;
    }
}

}  // namespace

void lessons_of_text(LessonFileKind kind, std::string_view text, const std::function<void(std::string_view)>& add) {
    lessons_into(kind, text, add, nullptr);
}

LessonBookInfo import_lesson_book(const AppPaths& paths, std::string_view name, std::string_view source) {
    const std::string slug = lesson_book_slug(name);
    if (slug.empty()) throw Error(kBookNeedsAName);
    const fs::path root = expand_home(source);
    if (!is_dir_following_links(root) && !is_file_following_links(root))
        throw Error("nothing found at " + utf8_lossy(root.string()));

    // Every refusal comes before anything is written.
    const std::vector<fs::path> files = input_files(root);
    for (const fs::path& file : files)
        if (lesson_file_kind(file.filename().string()) != LessonFileKind::none) check_lesson_file_size(file);
    LessonBookWriter writer(paths, slug);
    // Every lesson is made from UTF-8 text: it needs no second look.
    auto add = [&writer](std::string_view line) { writer.add_valid(line); };
    auto blocks = [&writer](const LessonBlock& block) { writer.add_valid_lines(block.lines, block.count); };
    for (const fs::path& file : files) {
        const LessonFileKind kind = lesson_file_kind(file.filename().string());
        if (kind == LessonFileKind::none) continue;
        std::string text;
        try {
            text = read_file(file);
        } catch (const std::exception&) {
            continue;  // a file that cannot be read is passed over
        }
        if (!utf8_valid(text)) continue;
        lessons_into(kind, text, add, blocks);
    }
    if (writer.lessons() == 0) throw Error(kNoLessons);
    return writer.finish();
}

}  // namespace corvane
