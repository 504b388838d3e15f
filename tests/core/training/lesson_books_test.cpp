/*
 * Covers lesson books as stored files: summing one up, listing them, joining several into one,
 * writing and deleting. A book is a .jsonl file in the datasets folder with one lesson per line.
 * The tests put raw files there, call the functions, then compare the returned LessonBookInfo with
 * the text on disk. Sizes, odd bytes and line ends are chosen so that counting and cutting meet
 * their edge cases.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/training/lesson_books.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

std::string lesson_qa(const std::string& q, const std::string& a) { return lesson_line({{"user", q}, {"assistant", a}}); }

class LessonBooks : public ::testing::Test {
protected:
    TempDir dir;
    AppPaths paths{dir.path() / "account", dir.path() / "data"};

    // Writes under the exact file name given, extension and case included, and returns the path so
    // that a call can be passed straight to lesson_book_info.
    fs::path put(const std::string& file, const std::string& text) {
        fs::create_directories(datasets_dir(paths));
        write_file(datasets_dir(paths) / file, text);
        return datasets_dir(paths) / file;
    }
    std::string text_of(const std::string& name) { return read_file(datasets_dir(paths) / (name + ".jsonl")); }
};

TEST_F(LessonBooks, LinesAreCountedAndTheFirstThreeShownInShort) {
    const std::string long_answer(200, 'x');
    std::string greek;
    for (int i = 0; i < 200; ++i) greek += "\xce\xb1";  // α
    const fs::path book = put("mixed.jsonl",
                              lesson_qa("one", "1") + "\r\n" + "not json\n" + "   \t\n" +
                                  R"({"messages":[{"role":"assistant","content":"first"},{"role":"user","content":7}]})" +
                                  "\n" + lesson_qa(greek, long_answer) + "\n");
    const std::optional<LessonBookInfo> info = lesson_book_info(book);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "mixed");
    EXPECT_EQ(info->path, book.string());
    // Every line that is not blank counts, even "not json"; only the line of spaces and a tab is
    // left out, which gives 4 of 5.
    EXPECT_EQ(info->conversations, 4u);
    EXPECT_EQ(info->bytes, fs::file_size(book));
    // The preview looks at the first three counted lines and shows those it can read. Here the
    // second is no JSON, so two entries remain and the fourth line does not move up to fill the
    // gap. A content that is no text, such as 7, shows as empty. Each pair holds the assistant's
    // text first, then the user's.
    EXPECT_EQ(info->preview, (std::vector<LessonPreview>{{"1", "one"}, {"first", ""}}));
    EXPECT_EQ(lesson_book_to_json(*info).dump(),
              R"({"name":"mixed","path":")" + book.string() + R"(","conversations":4,"bytes":)" +
                  std::to_string(info->bytes) +
                  R"(,"preview":[{"assistant":"1","user":"one"},{"assistant":"first","user":""}]})");

    // A long text is cut to 160 characters, never inside one.
    put("long.jsonl", lesson_qa(greek, long_answer) + "\n");
    const auto cut = lesson_book_info(datasets_dir(paths) / "long.jsonl");
    ASSERT_TRUE(cut);
    // The cut counts characters, not bytes: 160 Greek letters of two bytes each make 320 bytes,
    // while the ASCII answer below is cut at 160.
    EXPECT_EQ(cut->preview.at(0).user, greek.substr(0, 320));
    EXPECT_EQ(cut->preview.at(0).assistant, long_answer.substr(0, 160));

    // What is no UTF-8 text, a folder and nothing at all give nothing.
    EXPECT_FALSE(lesson_book_info(put("bad.jsonl", lesson_qa("a", "b") + "\n\xff\n")));
    // The path exists but is a folder, which gives no value, just like a path where nothing is.
    EXPECT_FALSE(lesson_book_info(datasets_dir(paths)));
    EXPECT_FALSE(lesson_book_info(datasets_dir(paths) / "none.jsonl"));
}

TEST_F(LessonBooks, ABookLargerThanOneReadIsCountedWhole) {
    // Lines of two-byte characters, so that pieces of the reading end inside characters and lines.
    std::string text;
    // The two-byte character sits near the end of a long line, and the line repeats until the text
    // passes 3.5 million bytes, so its position keeps shifting against any fixed read size.
    const std::string line = lesson_qa(std::string(997, 'q') + "\xc3\xa9", "a");
    while (text.size() < 3'500'000) text += line + "\n";
    // The last lesson has no line end and must be counted all the same, hence the + 1 on the
    // number of line ends below.
    text += lesson_qa("last", "line without its end");
    put("big.jsonl", text);
    const auto info = lesson_book_info(datasets_dir(paths) / "big.jsonl");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->conversations, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n') + 1));
    EXPECT_EQ(info->bytes, text.size());
    EXPECT_EQ(info->preview.size(), 3u);
}

TEST_F(LessonBooks, TheListTakesJsonlFilesByName) {
    // Nothing has made the datasets folder yet, and listing must not fail for that.
    EXPECT_TRUE(list_lesson_books(paths).empty());
    put("b.jsonl", lesson_qa("q", "a") + "\n");
    put("notes.old.jsonl", lesson_qa("q", "a") + "\n");
    put("CAPS.JSONL", lesson_qa("q", "a") + "\n");
    put("a.jsonl", lesson_qa("q", "a") + "\n" + lesson_qa("q2", "a2") + "\n");
    put("c.txt", "x");
    put(".jsonl", lesson_qa("q", "a") + "\n");
    fs::create_directories(datasets_dir(paths) / "folder.jsonl");
    std::vector<std::string> names;
    for (const LessonBookInfo& book : list_lesson_books(paths)) names.push_back(book.name);
    // Only the last extension is removed, so "notes.old" keeps its dot. Left out are CAPS.JSONL,
    // since the extension is matched in lower case only, ".jsonl", which has no name before it,
    // and the folder that merely looks like a book.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "notes.old"}));
}

TEST_F(LessonBooks, CombiningCopiesTheLessonsOfEachPartInOrder) {
    put("a.jsonl", lesson_qa("a1", "x") + "\r\n\n  \n" + lesson_qa("a2", "x") + "\r\n");
    put("b.jsonl", lesson_qa("b1", "x") + "\n");
    // "Missing" is passed over, and "A" means book "a" again, whose lessons are then copied a
    // second time: 2 + 2 + 1 = 5. Blank lines are dropped, and each \r\n comes out as \n.
    const LessonBookInfo info = combine_lesson_books(paths, "Both Books", {"a", "Missing", "A", "b"});
    EXPECT_EQ(info.name, "both-books");
    EXPECT_EQ(info.conversations, 5u);
    EXPECT_EQ(text_of("both-books"), lesson_qa("a1", "x") + "\n" + lesson_qa("a2", "x") + "\n" + lesson_qa("a1", "x") + "\n" +
                                         lesson_qa("a2", "x") + "\n" + lesson_qa("b1", "x") + "\n");

    // Into one of its own parts: the part is replaced by the whole.
    EXPECT_EQ(combine_lesson_books(paths, "b", {"b", "a"}).conversations, 3u);
    EXPECT_EQ(text_of("b"), lesson_qa("b1", "x") + "\n" + lesson_qa("a1", "x") + "\n" + lesson_qa("a2", "x") + "\n");

    EXPECT_EQ(error_of([&] { combine_lesson_books(paths, "?!", {"a"}); }), "the lesson book needs a name");
    // Skipping unknown parts has a limit: when none of them exists the call fails instead of
    // writing an empty book, the same as for an empty list.
    EXPECT_EQ(error_of([&] { combine_lesson_books(paths, "c", {"missing", "other"}); }), "nothing to combine");
    EXPECT_EQ(error_of([&] { combine_lesson_books(paths, "c", {}); }), "nothing to combine");
    EXPECT_FALSE(fs::exists(datasets_dir(paths) / "c.jsonl"));
    // Nothing of a failed write is left beside the books.
    for (const auto& entry : fs::directory_iterator(datasets_dir(paths)))
        EXPECT_EQ(entry.path().extension(), ".jsonl") << entry.path();
}

TEST_F(LessonBooks, WritingAndDeleting) {
    // The line break and the quotes inside the answer must stay escaped. A raw line break would
    // split the lesson in two and spoil the one-line-per-lesson form that counting relies on.
    const LessonBookInfo info = write_lesson_book(paths, "my-book", {lesson_qa("q", "a\n\"quoted\""), lesson_qa("q2", "a2")});
    EXPECT_EQ(text_of("my-book"),
              R"({"messages":[{"content":"q","role":"user"},{"content":"a\n\"quoted\"","role":"assistant"}]})"
              "\n"
              R"({"messages":[{"content":"q2","role":"user"},{"content":"a2","role":"assistant"}]})"
              "\n");
    EXPECT_EQ(info.conversations, 2u);
    EXPECT_EQ(error_of([&] { delete_lesson_book(paths, "My Book"); }), "(no error)");
    EXPECT_FALSE(fs::exists(datasets_dir(paths) / "my-book.jsonl"));
    // Unlike removing a training job, deleting a book that is already gone is an error, and it
    // carries the system's own text.
    EXPECT_EQ(error_of([&] { delete_lesson_book(paths, "My Book"); }), "No such file or directory");
}

}  // namespace
}  // namespace corvane
