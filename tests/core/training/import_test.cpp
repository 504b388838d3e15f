/*
 * Follows an import from a single JSON record, through the text of one file, up to a file or
 * folder turned into a book on disk. The first tests call the parsing functions directly on
 * literals; the fixture tests lay out files in a temporary folder, run import_lesson_book and read
 * the written .jsonl back. Expected lessons are mostly built by `qa`, so results are compared as
 * exact text, order included. Refused imports are checked by their full message and by what they
 * leave on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/training/import.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

// Expected lines come from lesson_line itself, so a change in its format moves both sides of a
// comparison together. In this file only the first record case spells out the literal JSON.
std::string qa(const std::string& q, const std::string& a) { return lesson_line({{"user", q}, {"assistant", a}}); }

// Gathers the lines handed to the callback, in call order. Each view is copied into a string of
// its own, so the result does not depend on how long the viewed text lives.
std::vector<std::string> lessons_of(LessonFileKind kind, std::string_view text) {
    std::vector<std::string> out;
    lessons_of_text(kind, text, [&](std::string_view line) { out.emplace_back(line); });
    return out;
}

// A `messages` list decides alone: with only a user turn it gives nothing, although prompt and
// completion stand beside it, while a `messages` that is no list is passed over. A null completion
// is not replaced by the response, yet instruction and output can still apply. An empty prompt is
// accepted. A non-empty input is joined to the instruction by a blank line with its spaces kept,
// so "i" and " in " give "i\n\n in ".
TEST(LessonImport, EachRecordGivesAtMostOneLessonByTheFirstRuleThatApplies) {
    struct Case {
        const char* record;
        std::optional<std::string> lesson;
    } cases[] = {
        {R"({"messages":[{"role":"user","content":"q","x":1},{"content":"a","role":"assistant"}],"prompt":"p"})",
         R"({"messages":[{"content":"q","role":"user","x":1},{"content":"a","role":"assistant"}]})"},
        {R"({"messages":[{"role":"user","content":"q"}],"prompt":"p","completion":"c"})", std::nullopt},
        {R"({"messages":"not a list","prompt":"p","completion":"c"})", qa("p", "c")},
        {R"({"prompt":"p","response":"r"})", qa("p", "r")},
        {R"({"prompt":"p","completion":null,"response":"r"})", std::nullopt},
        {R"({"prompt":"p","completion":null,"response":"r","instruction":"i","output":"o"})", qa("i", "o")},
        {R"({"prompt":"","completion":"c"})", qa("", "c")},
        {R"({"instruction":"i","input":"","output":"o"})", qa("i", "o")},
        {R"({"instruction":"i","input":" in ","output":"o"})", qa("i\n\n in ", "o")},
        {R"({"instruction":"i","output":5})", std::nullopt},
        {R"(["prompt","completion"])", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lesson_of_record(nlohmann::json::parse(c.record)), c.lesson) << c.record;
}

// The extension decides, in upper or lower case. A name such as ".txt" is all stem to
// std::filesystem and has no extension, so it is of no lesson kind, just like "README".
TEST(LessonImport, FileKindsAndTheirTexts) {
    struct Kind {
        const char* name;
        LessonFileKind kind;
    } kinds[] = {{"a.jsonl", LessonFileKind::jsonl}, {"A.JSON", LessonFileKind::json}, {"t.Csv", LessonFileKind::csv},
                 {"NOTES.TXT", LessonFileKind::text}, {"x.md", LessonFileKind::text}, {"data.xlsx", LessonFileKind::none},
                 {".txt", LessonFileKind::none},     {"README", LessonFileKind::none}};
    for (const Kind& k : kinds) EXPECT_EQ(lesson_file_kind(k.name), k.kind) << k.name;

    // JSON lines: one lesson per usable line, in order; blank and broken lines passed over.
    EXPECT_EQ(lessons_of(LessonFileKind::jsonl,
                         "{\"prompt\":\"p\",\"completion\":\"c\"}\r\n\n{broken\n"
                         "{\"instruction\":\"i\",\"input\":\"x\",\"output\":\"o\"}\n"
                         "{\"messages\":[{\"role\":\"user\",\"content\":\"u\"},{\"role\":\"assistant\",\"content\":\"a\"}]}"),
              (std::vector<std::string>{qa("p", "c"), qa("i\n\nx", "o"), qa("u", "a")}));
    // JSON: the elements of an array; one object is nothing.
    EXPECT_EQ(lessons_of(LessonFileKind::json, R"([{"prompt":"p","response":"r"}, 3, {"prompt":"q","response":"s"}])"),
              (std::vector<std::string>{qa("p", "r"), qa("q", "s")}));
    EXPECT_TRUE(lessons_of(LessonFileKind::json, R"({"prompt":"p","response":"r"})").empty());
    // Broken JSON gives an empty list; no exception reaches the caller.
    EXPECT_TRUE(lessons_of(LessonFileKind::json, "[").empty());
    // Text and Markdown: the first line asks, the rest answers.
    EXPECT_EQ(lessons_of(LessonFileKind::text, "\n  ## How do I start?\nPress the button.\n\nThen wait.\n "),
              (std::vector<std::string>{qa("How do I start?", "Press the button.\n\nThen wait.")}));
    // With one line there is a question but nothing to answer it, so no lesson is made.
    EXPECT_TRUE(lessons_of(LessonFileKind::text, "only one line\n").empty());
    // Once the heading mark is stripped the question is empty, and a text file needs one, unlike a
    // JSON record, whose prompt may be empty.
    EXPECT_TRUE(lessons_of(LessonFileKind::text, "#\nanswer").empty());
}

// Headers are compared without outer spaces and without regard to case, so " Prompt " matches at
// index 1. The leftmost matching header wins, not the first name asked for: "question" at index 0
// is taken even though "prompt" leads the wanted names.
TEST(LessonImport, CsvColumnsAreFoundByTheirHeaders) {
    EXPECT_EQ(find_column({"id", " Prompt ", "question"}, {"prompt", "question"}), 1u);
    EXPECT_EQ(find_column({"question", "prompt"}, {"prompt", "question"}), 0u);
    EXPECT_EQ(find_column({"a", "b"}, {"prompt"}), std::nullopt);

    // Rows may end in \n, \r\n or a lone \r. With unknown headers such as "x,y" the first row is
    // still used up as the header and the first two columns serve as question and answer. Quoted
    // cells may hold commas, line breaks and doubled quotes. A row lacking either cell, or holding
    // only spaces in one, is dropped; surplus cells are ignored and "  a  " is trimmed to "a".
    struct Case {
        const char* text;
        std::vector<std::string> lessons;
    } cases[] = {
        {" Question ,ANSWER\nq1,a1\r\nq2,a2\rq3,a3", {qa("q1", "a1"), qa("q2", "a2"), qa("q3", "a3")}},
        {"id,prompt,response\n1,p,r\n", {qa("p", "r")}},
        {"x,y\nq,a\n", {qa("q", "a")}},
        {"prompt,response\n\"a, b\",\"line one\nline \"\"two\"\"\"\n", {qa("a, b", "line one\nline \"two\"")}},
        {"prompt,response\nq,\n  ,a\nshort\nq,  a  ,extra\n", {qa("q", "a")}},
        {"id,prompt,response\n1,only", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(lessons_of(LessonFileKind::csv, c.text), c.lessons) << c.text;
}

class LessonImportFiles : public ::testing::Test {
protected:
    // Must stay the first member: `paths` and `in` are initialised from dir.path(), and members
    // are built in the order of their declaration.
    TempDir dir;
    AppPaths paths{dir.path() / "account", dir.path() / "data"};
    fs::path in = dir.path() / "in";

    // The parent folders are made first, so a nested name such as "deep/er/two.MD" takes one call.
    void put(const std::string& rel, const std::string& text) {
        fs::create_directories((in / rel).parent_path());
        write_file(in / rel, text);
    }
    // Takes the name in its stored form, "from-files" and not "From Files", because the file name
    // is put together here without any folding.
    std::string book(const std::string& name) { return read_file(datasets_dir(paths) / (name + ".jsonl")); }
};

TEST_F(LessonImportFiles, AFolderIsReadAtEveryDepth) {
    put("one.md", "# Q one\nA one");
    put("deep/er/two.MD", "Q two\nA two");
    put("deep/three.csv", "prompt,response\nQ three,A three\n");
    put("skip.xlsx", "Q\nA");
    // The byte 0xff cannot occur in UTF-8. This file must add no lesson, and it must not stop the
    // rest of the folder from being imported.
    put("bad.txt", "Q bad\n\xff");
    fs::create_directories(dir.path() / "elsewhere");
    write_file(dir.path() / "elsewhere" / "linked.txt", "Q linked\nA linked");
    // The text in "elsewhere" can be reached in two ways, through this folder link and through
    // link.txt, yet it must add just one lesson to the total of 4.
    fs::create_directory_symlink(dir.path() / "elsewhere", in / "link-to-folder");
    fs::create_symlink(dir.path() / "elsewhere" / "linked.txt", in / "link.txt");

    const LessonBookInfo info = import_lesson_book(paths, "From Files", in.string());
    EXPECT_EQ(info.name, "from-files");
    EXPECT_EQ(info.conversations, 4u);
    const std::string text = book("from-files");
    for (const char* q : {"Q one", "Q two", "Q three", "Q linked"}) EXPECT_NE(text.find(q), std::string::npos) << q;
    EXPECT_EQ(text.find("Q bad"), std::string::npos);

    // Again under the same name: the book is replaced.
    put("single.jsonl", "{\"prompt\":\"p\",\"response\":\"r\"}\n");
    // "from files" and the earlier "From Files" both become "from-files", which is why this import
    // lands on the same book. The source is now a single file instead of a folder.
    EXPECT_EQ(import_lesson_book(paths, "from files", (in / "single.jsonl").string()).conversations, 1u);
    EXPECT_EQ(book("from-files"), qa("p", "r") + "\n");

    // Names in another script keep their letters: books that share only their digits stay two.
    put("other.jsonl", "{\"prompt\":\"q\",\"response\":\"s\"}\n");
    // Lower-casing reaches beyond ASCII: the capital Cyrillic letter is folded, and the space
    // becomes a hyphen.
    EXPECT_EQ(import_lesson_book(paths, "Відгуки 2025", (in / "single.jsonl").string()).name, "відгуки-2025");
    EXPECT_EQ(import_lesson_book(paths, "Листи 2025", (in / "other.jsonl").string()).name, "листи-2025");
    EXPECT_EQ(book("відгуки-2025"), qa("p", "r") + "\n");
    EXPECT_EQ(book("листи-2025"), qa("q", "s") + "\n");
    std::vector<std::string> names;
    for (const LessonBookInfo& each : list_lesson_books(paths)) names.push_back(each.name);
    // The order is that of the UTF-8 bytes: the ASCII name comes first, then the Cyrillic names by
    // their first letter.
    EXPECT_EQ(names, (std::vector<std::string>{"from-files", "відгуки-2025", "листи-2025"}));
}

TEST_F(LessonImportFiles, ALargeFileKeepsTheOrderOfItsLessons) {
    // Large enough to be read by several workers at once.
    std::string text;
    std::string want;
    // Each question carries its own rising number, so a piece that is lost, doubled or swapped
    // shows up in the comparison. At i = 7, 1007, 2007 and so on a broken line and a blank one go
    // in, and `want` gets nothing for them.
    for (int i = 0; text.size() < (5u << 20); ++i) {
        const std::string q = "question " + std::to_string(i) + " " + std::string(80, 'q');
        if (i % 1000 == 7) {
            text += "{broken\n\n";
            continue;
        }
        text += R"({"prompt":")" + q + R"(","response":"r"})" + "\n";
        want += qa(q, "r") + "\n";
    }
    put("big.jsonl", text);
    const LessonBookInfo info = import_lesson_book(paths, "big", (in / "big.jsonl").string());
    EXPECT_EQ(book("big"), want);
    // Counting line ends counts lessons, because each lesson fills one line and the last one is
    // ended too.
    EXPECT_EQ(info.conversations, static_cast<uint64_t>(std::count(want.begin(), want.end(), '\n')));
    EXPECT_EQ(info.bytes, want.size());
    EXPECT_EQ(info.preview.size(), 3u);
    // What the import returns must equal a fresh reading of the finished file, preview and size
    // included.
    EXPECT_EQ(info, lesson_book_info(datasets_dir(paths) / "big.jsonl"));
}

TEST_F(LessonImportFiles, AFileTooLargeToReadWholeOrAFolderTooDeepIsRefusedBeforeAnythingIsWritten) {
    put("ok.md", "Q\nA");
    // Sparse: a size past the cap without the bytes. Files of no lesson kind are never read, whatever
    // their size.
    put("other/huge.bin", "");
    // One byte past the limit is the smallest size that a lesson file would be refused for.
    fs::resize_file(in / "other" / "huge.bin", kMaxLessonFileBytes + 1);
    EXPECT_EQ(import_lesson_book(paths, "ok", in.string()).conversations, 1u);
    put("big/huge.jsonl", "");
    fs::resize_file(in / "big" / "huge.jsonl", kMaxLessonFileBytes + 1);
    // The message names the offending file by its full path, so it is the same whether the import
    // was given the folder or the file itself. In the folder case ok.md is usable, and still
    // nothing of it is imported.
    const std::string large = (in / "big" / "huge.jsonl").string() +
                              " is larger than 1 GiB: lesson files are read whole, so split it into smaller ones.";
    EXPECT_EQ(error_of([&] { import_lesson_book(paths, "large", in.string()); }), large);
    EXPECT_EQ(error_of([&] { import_lesson_book(paths, "large", (in / "big" / "huge.jsonl").string()); }), large);
    // The later imports read the same `in` folder and would be refused for this file before its
    // depth mattered.
    fs::remove_all(in / "big");

    // Lessons 16 folders down are read; one folder more refuses the import.
    std::string down = "deep";
    // "deep" is the first level and the loop adds the rest: with a limit of 16 it appends 1 to 15,
    // which puts deepest.md exactly 16 folders down.
    for (int i = 1; i < kMaxLessonFolderDepth; ++i) down += "/" + std::to_string(i);
    put(down + "/deepest.md", "Q deep\nA deep");
    // The two lessons are ok.md, still at the top, and deepest.md at the limit.
    EXPECT_EQ(import_lesson_book(paths, "deep", in.string()).conversations, 2u);
    put(down + "/17/too-deep.md", "Q\nA");
    EXPECT_EQ(error_of([&] { import_lesson_book(paths, "deeper", in.string()); }),
              (in / down / "17" / "too-deep.md").string() + " lies more than 16 folders below " + in.string() +
                  ": import a folder nearer to the lessons.");
    // Both refused names must have no file at all, not even an empty or partial book.
    for (const char* name : {"large", "deeper"}) EXPECT_FALSE(fs::exists(datasets_dir(paths) / (std::string(name) + ".jsonl")));
}

TEST_F(LessonImportFiles, TheHomeFolderAndTheRefusals) {
    // "~" is resolved through HOME, so pointing HOME at `in` makes "~/lessons.jsonl" the file
    // written on the next line.
    ScopedEnv home("HOME", in.string());
    put("lessons.jsonl", "{\"prompt\":\"p\",\"response\":\"r\"}\n");
    EXPECT_EQ(import_lesson_book(paths, "home", "~/lessons.jsonl").conversations, 1u);

    // Nothing of " ?! " is left once it is reduced to a book name, and an empty name would leave
    // no file name but the extension.
    EXPECT_EQ(error_of([&] { import_lesson_book(paths, " ?! ", in.string()); }), "the lesson book needs a name");
    // The message shows the path after "~" was expanded, so the reader sees where the import
    // really looked.
    EXPECT_EQ(error_of([&] { import_lesson_book(paths, "x", "~/nowhere"); }), "nothing found at " + (in / "nowhere").string());
    // A file of an accepted kind that gives no lesson: finding files is not enough for an import
    // to succeed.
    put("empty/notes.txt", "just one line");
    EXPECT_EQ(error_of([&] { import_lesson_book(paths, "home", (in / "empty").string()); }),
              "No usable lessons found. Accepted: JSONL (messages, or prompt and completion, or instruction and output), "
              "CSV with prompt and response columns, or a folder of .txt/.md files.");
    // A refused import leaves the book of that name as it was.
    EXPECT_EQ(book("home"), qa("p", "r") + "\n");
}

}  // namespace
}  // namespace corvane
