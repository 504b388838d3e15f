// Lesson books: the account's training data sets, training/datasets/<name>.jsonl of the account
// folder, one lesson (a conversation) per line, each line one compact JSON object
// {"messages": [{"content": ..., "role": ...}, ...]} whose members stand in byte order of their names.
//
// Readers split at LF, drop a CR right before it and skip lines that are blank (Unicode white space).
// A book is written whole and atomically (a reader sees the old book or the new one), and only once
// it holds a lesson; the names the program writes are slugs. Listing and reading never fail: what
// cannot be read is left out. All functions are blocking file work.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"

namespace corvane {

class AtomicFileWriter;

// One lesson in short: its first question and its first answer, each at most 160 characters.
struct LessonPreview {
    std::string assistant;
    std::string user;
    bool operator==(const LessonPreview&) const = default;
};

struct LessonBookInfo {
    std::string name;  // the file name without its extension
    std::string path;
    uint64_t conversations = 0;  // the lines that are not blank (counted, not parsed)
    uint64_t bytes = 0;
    std::vector<LessonPreview> preview;  // from the first three lines that are not blank, those that parse
    bool operator==(const LessonBookInfo&) const = default;
};

// {"name", "path", "conversations", "bytes", "preview"}; preview entries {"assistant", "user"}.
nlohmann::ordered_json lesson_book_to_json(const LessonBookInfo& info);

// <account folder>/training/datasets; nothing is created.
fs::path datasets_dir(const AppPaths& paths);
// The file name, without ".jsonl", of the book named `name`, which is also the name it is shown by:
// slugify_keeping_scripts of it, so that a name in any script keeps its letters ("Відгуки 2025"
// gives "відгуки-2025", never the "2025" that "Листи 2025" would share). Empty when the name has no
// letter or digit. Bytes that are not UTF-8 count as U+FFFD.
std::string lesson_book_slug(std::string_view name);
// datasets_dir/<lesson_book_slug of name>.jsonl
fs::path lesson_book_path(const AppPaths& paths, std::string_view name);

// The preview entry of one lesson line: the content of the first message whose role is exactly
// "user" (and "assistant"), "" when that content is no text; nothing when the line is no JSON.
std::optional<LessonPreview> preview_entry(std::string_view line);

// One lesson line from messages of a role and a text each: {"messages":[{"content","role"},...]}.
std::string lesson_line(const std::vector<std::pair<std::string, std::string>>& messages);

// The book's record read from its file (streamed, a line at a time); nothing when the file cannot be
// read as UTF-8 text or the path has no file name.
std::optional<LessonBookInfo> lesson_book_info(const fs::path& path);

// Every book of the account ("<name>.jsonl", the extension exactly so), sorted by name.
std::vector<LessonBookInfo> list_lesson_books(const AppPaths& paths);

// Writes a book one lesson line at a time: the lines go to a fresh temporary file beside the book,
// which finish() puts in place of any book of that name. Dropped unfinished, it leaves nothing.
class LessonBookWriter {
public:
    // `slug` is already a slug. Makes the folder. Throws Error with the file system's text.
    LessonBookWriter(const AppPaths& paths, const std::string& slug);
    ~LessonBookWriter();
    LessonBookWriter(const LessonBookWriter&) = delete;
    LessonBookWriter& operator=(const LessonBookWriter&) = delete;

    // One lesson line, without its line end.
    void add(std::string_view line);
    // The same for a line known to be UTF-8 without a line end of its own (one this program made
    // from UTF-8 text), which is not checked again.
    void add_valid(std::string_view line);
    // `count` such lines at once, each ended by LF.
    void add_valid_lines(std::string_view lines, uint64_t count);
    uint64_t lessons() const { return lessons_; }
    // Puts the book in place and gives its record, as lesson_book_info reads it: gathered while the
    // lines were written when the file in place is the one written (its size tells), else read
    // back. Error("could not read the lesson book back") when it does not read, or the file
    // system's text.
    LessonBookInfo finish();

private:
    void flush();

    fs::path path_;
    std::unique_ptr<AtomicFileWriter> file_;
    std::string buffer_;
    uint64_t lessons_ = 0;
    LessonBookInfo info_;       // what reading the lines written gives
    bool readable_ = true;      // every line written is UTF-8
    size_t previewed_ = 0;      // lines looked at for the preview
};

// Writes the lines (lesson lines without line ends) as the book `slug`, replacing one of that name.
LessonBookInfo write_lesson_book(const AppPaths& paths, const std::string& slug, const std::vector<std::string>& lines);

// Removes the book of the slug of `name`. Throws Error with the system's text (a book that is not
// there: "No such file or directory").
void delete_lesson_book(const AppPaths& paths, std::string_view name);

// A new book from the lessons of the books named (each by its slug) in order; books that cannot be
// read are passed over. Throws "the lesson book needs a name", "nothing to combine", or the write's.
LessonBookInfo combine_lesson_books(const AppPaths& paths, std::string_view name, const std::vector<std::string>& parts);

// "the lesson book needs a name"
inline constexpr const char* kBookNeedsAName = "the lesson book needs a name";

// Whether a line holds nothing but white space (Unicode White_Space).
bool is_blank_line(std::string_view line);

}  // namespace corvane
