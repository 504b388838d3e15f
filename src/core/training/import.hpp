// Lesson books from files the person has on this computer: JSON lines, JSON arrays, CSV tables,
// and plain text or Markdown files, one file or a whole folder of them. Every usable record becomes
// one lesson (a conversation taken over whole, or a question and its answer); the rest is passed
// over without a word, and only a book that holds a lesson is written.
//
// The readers of a file's text take any bytes from outside: they never fail, a record that does not
// read simply gives nothing. All functions are blocking file work.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/training/lesson_books.hpp"

namespace corvane {

enum class LessonFileKind { none, jsonl, json, csv, text };

// By the extension after the last "." of the file name (a leading "." does not count), in any case:
// "jsonl", "json", "csv", "txt" and "md"; none for every other name.
LessonFileKind lesson_file_kind(std::string_view file_name);

// The first column from the left whose header, trimmed of white space, equals one of the candidates
// (ASCII letters compared without regard to case); nothing when none does.
std::optional<size_t> find_column(const std::vector<std::string>& header, std::initializer_list<std::string_view> candidates);

// The lesson line of one JSON record: its `messages` array of at least two elements taken over, else
// `prompt` with `completion` (or `response`), else `instruction` (with a non-empty `input` after a
// blank line) with `output`; nothing otherwise.
std::optional<std::string> lesson_of_record(const nlohmann::json& record);

// Calls `add` with the lesson line of every usable record of a file's text (valid UTF-8), in order.
void lessons_of_text(LessonFileKind kind, std::string_view text, const std::function<void(std::string_view)>& add);

// A lesson file is read whole: one larger than this is refused, not read.
inline constexpr uint64_t kMaxLessonFileBytes = uint64_t{1} << 30;
// How many folders deep below the source folder an import reaches.
inline constexpr int kMaxLessonFolderDepth = 16;

// Reads the file or folder at `source` ("~" for the home folder) into the book of the slug of
// `name`, replacing one of that name. Throws "the lesson book needs a name", "nothing found at
// <path>", "<file> is larger than 1 GiB: ...", "<entry> lies more than 16 folders below <source>:
// ...", "No usable lessons found. ...", or the write's error; a refusal writes nothing.
LessonBookInfo import_lesson_book(const AppPaths& paths, std::string_view name, std::string_view source);

}  // namespace corvane
