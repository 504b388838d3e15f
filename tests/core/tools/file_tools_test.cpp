/*
 * Calls the file tools directly on a temporary folder tree and compares the exact reply or error
 * text, then checks what is left on disk. The fixture gives the context a single permitted root,
 * tmp/Shared, and points the Trash at tmp/data; other folders made under tmp serve as places
 * outside that root. Tests reach the tools through run for replies and fails for error texts,
 * except one that calls the path check and the action separately so a link can change between
 * them. File size limits and reduced rights are held in inner braces, so the checks that need
 * normal conditions come after the closing brace.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/config/shared_folders.hpp"
#include "core/documents/doc_fixtures.hpp"
#include "core/documents/documents.hpp"
#include "core/tools/file_tools.hpp"
#include "core/tools/tool_state.hpp"
#include "support/error_of.hpp"
#include "support/file_size_limit.hpp"
#include "support/plain_file_rights.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::error_of;

class FileTools : public ::testing::Test {
protected:
    // Declared first on purpose: members are initialised in declaration order, and both data_home
    // and shared build their values from tmp.
    TempDir tmp;
    // Sends deleted files to tmp/data/Trash, where the tests read them back. Without it
    // delete_file would use the data folder of the user who runs the tests.
    ScopedEnv data_home{"XDG_DATA_HOME", (tmp / "data").string()};
    fs::path shared = tmp / "Shared";
    BuiltinContext ctx;
    AgentSpec agent;

    // The only root is Shared, not tmp, so a sibling such as tmp/elsewhere is outside the agent's
    // folders. Tests that need a second root or a data folder add it to ctx themselves, before the
    // call.
    void SetUp() override {
        create_dirs(shared);
        ctx.roots = {shared.string()};
    }

    // Runs the tool on the calling thread with the fixture's ctx as it stands at that moment, so
    // changes to ctx.roots or ctx.data_dir count from the next call on.
    std::string run(const char* tool, json args) { return run_file_tool(tool, args, ctx, agent); }
    // Gives back the error's text, so a test can compare the whole message and not just the fact
    // that the call failed.
    std::string fails(const char* tool, json args) { return error_of([&] { run(tool, args); }); }
    // Joins the text without resolving it: at("x/../out") keeps its dots. The replies name a path
    // in this same form, even where the tool acted on another real place.
    std::string at(const std::string& name) { return (shared / name).string(); }
};

TEST_F(FileTools, ReadFileKinds) {
    // 300,000 bytes is over the limit of 200 * 1024 = 204,800, so the reply holds the first
    // 204,800 bytes and a note that gives the full size.
    std::string big(300000, 'x');
    write_file(shared / "big.txt", big);
    EXPECT_EQ(run("read_file", {{"path", "big.txt"}}),
              big.substr(0, 204800) + "\n…[truncated at 200 KB of 300000 bytes]");

    // The PNG signature is 8 bytes, and 3,000 more make 3,008. The size in the reply is rounded
    // down: 3008 / 1024 gives 2 KB. The reply opens with a marker, the path between two \x01
    // bytes, ahead of the readable sentence.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
    write_file(shared / "pic.png", png);
    EXPECT_EQ(run("read_file", {{"path", "pic.png"}}),
              "\x01picture:" + at("pic.png") + "\x01" + at("pic.png") + " is a picture (2 KB).");

    // A NUL at index 10 among control bytes makes this file count as no text. Its 100 bytes round
    // down to 0 KB in the message.
    std::string noise(100, '\x07');
    noise[10] = '\0';
    write_file(shared / "noise.bin", noise);
    EXPECT_EQ(run("read_file", {{"path", "noise.bin"}}),
              at("noise.bin") + " is not a text file (unknown kind, 0 KB), so it cannot be read as text. If it should "
                                "be a picture or a document, its contents do not match.");

    // The lone byte E9 is not valid UTF-8, so it comes back as the replacement character EF BF BD
    // while the text around it is kept. One bad byte must not turn a text file into an unknown
    // kind.
    write_file(shared / "latin.txt", "a caf\xE9 that was written in Latin-1");
    EXPECT_EQ(run("read_file", {{"path", "latin.txt"}}), "a caf\xEF\xBF\xBD that was written in Latin-1");

    test::write_docx(shared / "r.docx", "<w:p><w:r><w:t>Report</w:t></w:r></w:p>");
    EXPECT_EQ(run("read_file", {{"path", "r.docx"}}),
              "[The text of " + at("r.docx") + ". Change it with edit_document.]\n\nReport");

    // A relative path is taken from the shared folder, so this one passes the folder check and
    // fails at the open. The absolute path below fails the folder check itself, whose message
    // lists the permitted root.
    EXPECT_EQ(fails("read_file", {{"path", "missing.txt"}}), "No such file or directory");
    EXPECT_EQ(fails("read_file", {{"path", "/etc/hostname"}}),
              "/etc/hostname is outside the folders this agent may use: " + shared.string());
}

TEST_F(FileTools, WriteAppendAndDocuments) {
    // write_file makes the missing folders new and new/deep. append_file does not make folders, as
    // the call on other/b.txt shows, so the order of these calls matters.
    EXPECT_EQ(run("write_file", {{"path", "new/deep/a.txt"}, {"content", "one"}}), "wrote " + at("new/deep/a.txt"));
    EXPECT_EQ(run("append_file", {{"path", "new/deep/a.txt"}, {"content", "two"}}),
              "appended to " + at("new/deep/a.txt"));
    EXPECT_EQ(read_file(shared / "new/deep/a.txt"), "onetwo");
    EXPECT_EQ(fails("append_file", {{"path", "other/b.txt"}, {"content", "x"}}), "No such file or directory");
    // The folder holds a.txt alone, so neither the write nor the append left a working file beside
    // it.
    EXPECT_EQ(list_dir_sorted(shared / "new/deep"), (std::vector<fs::path>{shared / "new/deep/a.txt"}));

    // For a .docx name the content is read as Markdown: "# Memo" becomes a heading, and the text
    // read back has no "# ".
    EXPECT_EQ(run("write_file", {{"path", "memo.docx"}, {"content", "# Memo\nfirst"}}), "wrote " + at("memo.docx"));
    EXPECT_EQ(read_document_text(shared / "memo.docx"), "Memo\nfirst");
    EXPECT_EQ(run("append_file", {{"path", "memo.docx"}, {"content", "second"}}),
              "added 1 paragraph to the end of " + at("memo.docx"));
    // When both find and append are given, only the replacement is made. The "x" is missing from
    // the final text checked below.
    EXPECT_EQ(run("edit_document", {{"path", "memo.docx"}, {"find", "first"}, {"replace", "1st"}, {"append", "x"}}),
              "replaced 1 place in " + at("memo.docx"));
    EXPECT_EQ(run("edit_document", {{"path", "memo.docx"}, {"append", "third"}}),
              "added 1 paragraph to the end of " + at("memo.docx"));
    EXPECT_EQ(read_document_text(shared / "memo.docx"), "Memo\n1st\nsecond\nthird");

    // A document that does not exist yet is made as a real document.
    EXPECT_EQ(run("append_file", {{"path", "log.odt"}, {"content", "entry"}}), "appended to " + at("log.odt"));
    EXPECT_EQ(read_document_text(shared / "log.odt"), "entry");
    // The refusal goes by the name's ending; no x.pdf exists beforehand.
    EXPECT_EQ(fails("write_file", {{"path", "x.pdf"}, {"content", "a"}}),
              "PDFs cannot be written here. Write a .docx or .odt; it can be printed or saved as PDF from the word "
              "processor.");
}

TEST_F(FileTools, DeleteListAndMove) {
    create_dirs(shared / "a");
    write_file(shared / "b.txt", "abc");
    // Each entry is a name, a tab and a size in bytes. A folder gets a trailing slash and an empty
    // size, so the tab stays even there.
    EXPECT_EQ(run("list_dir", {{"path", ""}}), "a/\t\nb.txt\t3");
    // The target is never created, so this link dangles. It must still be listed, with the link's
    // own size, which is the length of the path it stores, and not the size of what it points to.
    fs::create_symlink(tmp / "elsewhere", shared / "c");
    EXPECT_EQ(run("list_dir", {{"path", "."}}),
              "a/\t\nb.txt\t3\nc\t" + std::to_string((tmp / "elsewhere").string().size()));
    // An empty folder gives an empty reply, not an error or a notice.
    EXPECT_EQ(run("list_dir", {{"path", "a"}}), "");
    EXPECT_EQ(fails("list_dir", {{"path", "b.txt"}}), "Not a directory");

    EXPECT_EQ(fails("delete_file", {{"path", "a"}}), at("a") + " is a folder; delete_file moves files only");
    EXPECT_EQ(fails("delete_file", {{"path", "nothing"}}), at("nothing") + " does not exist");
    EXPECT_EQ(run("delete_file", {{"path", "b.txt"}}), "moved " + at("b.txt") + " to the Trash");
    EXPECT_FALSE(fs::exists(shared / "b.txt"));
    // The Trash keeps the contents under Trash/files by the file's name, so a deleted file can
    // still be recovered.
    EXPECT_EQ(read_file(tmp / "data" / "Trash" / "files" / "b.txt"), "abc");
    // A link is moved itself; the file it leads to stays.
    write_file(shared / "kept.txt", "kept");
    fs::create_symlink(shared / "kept.txt", shared / "link.txt");
    EXPECT_EQ(run("delete_file", {{"path", "link.txt"}}), "moved " + at("link.txt") + " to the Trash");
    EXPECT_TRUE(fs::is_symlink(tmp / "data" / "Trash" / "files" / "link.txt"));
    EXPECT_EQ(read_file(shared / "kept.txt"), "kept");

    // The target folder a/sub does not exist yet: move_file makes it, as write_file does for its
    // parents.
    write_file(shared / "m.txt", "move me");
    EXPECT_EQ(run("move_file", {{"from", "m.txt"}, {"to", "a/sub/n.txt"}}),
              "moved " + at("m.txt") + " -> " + at("a/sub/n.txt"));
    EXPECT_EQ(read_file(shared / "a/sub/n.txt"), "move me");
    EXPECT_EQ(fails("move_file", {{"from", "gone.txt"}, {"to", "x.txt"}}),
              at("gone.txt") + " could not be moved to " + at("x.txt"));
    // The destination is checked against the permitted folders as well as the source, which here
    // is a valid file.
    EXPECT_EQ(fails("move_file", {{"from", "a/sub/n.txt"}, {"to", "/etc/n.txt"}}),
              "/etc/n.txt is outside the folders this agent may use: " + shared.string());
}

TEST_F(FileTools, MoveAcrossFileSystemsCopiesAndRemoves) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "this computer has no /dev/shm, which the setup does not make";
    // This folder lies outside tmp, so the process id keeps two runs at the same time apart, and
    // the test has to remove the folder itself at the end.
    std::string other = "/dev/shm/corvane-move-" + std::to_string(::getpid());
    create_dirs(other);
    // Makes the second file system a permitted folder; otherwise the moves below would be refused
    // before a copy is tried.
    ctx.roots.push_back(other);
    write_file(shared / "far.txt", std::string(70000, 'f'));
    // The destination already exists, so the failing move has something to lose and the later one
    // has something to replace.
    write_file(other + "/far.txt", "old");
    {
        // A copy that fails part-way leaves the file it would replace, and the original, as they were.
        test::FileSizeLimit limit(4096);
        // The source has 70,000 bytes and the limit is 4,096, so the copy stops part-way with
        // "File too large". The limit has to end with this block, or the second move would fail in
        // the same way.
        EXPECT_EQ(fails("move_file", {{"from", "far.txt"}, {"to", other + "/far.txt"}}),
                  at("far.txt") + " could not be moved to " + other + "/far.txt (File too large); the original is untouched");
    }
    EXPECT_EQ(read_file(other + "/far.txt"), "old");
    // One entry means that only the old far.txt is there: the broken copy was cleaned up and not
    // left under a temporary name.
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
    EXPECT_EQ(run("move_file", {{"from", "far.txt"}, {"to", other + "/far.txt"}}),
              "moved " + at("far.txt") + " -> " + other + "/far.txt");
    EXPECT_FALSE(fs::exists(shared / "far.txt"));
    // The full size shows that the second move copied past the earlier limit, while the original
    // is gone only after that success.
    EXPECT_EQ(read_file(other + "/far.txt").size(), 70000u);
    fs::remove_all(other);
}

// A folder its owner may change but not list (a drop box): files still leave it and come into it.
TEST_F(FileTools, FilesLeaveAndEnterAFolderThatCannotBeListed) {
    create_dirs(shared / "box");
    write_file(shared / "box" / "gone.txt", "gone");
    write_file(shared / "box" / "out.txt", "out");
    write_file(shared / "in.txt", "in");
    // Mode 0300 gives the owner write and search but no read: a file whose name is known can be
    // opened, made, renamed or removed, while listing the folder is denied. A tool that opens the
    // parent folder for reading would fail here.
    ASSERT_EQ(::chmod((shared / "box").c_str(), 0300), 0);
    {
        // Root ignores permission bits, so the calls that depend on mode 0300 stay within this
        // scope, where list_dir is denied.
        test::PlainFileRights plain;
        EXPECT_EQ(fails("list_dir", {{"path", "box"}}), "Permission denied");
        EXPECT_EQ(run("delete_file", {{"path", "box/gone.txt"}}), "moved " + at("box/gone.txt") + " to the Trash");
        EXPECT_EQ(run("move_file", {{"from", "box/out.txt"}, {"to", "out.txt"}}),
                  "moved " + at("box/out.txt") + " -> " + at("out.txt"));
        EXPECT_EQ(run("move_file", {{"from", "in.txt"}, {"to", "box/in.txt"}}),
                  "moved " + at("in.txt") + " -> " + at("box/in.txt"));
        // Appending opens an existing file by name, which needs search permission on the folder
        // but no listing of it.
        EXPECT_EQ(run("append_file", {{"path", "box/in.txt"}, {"content", "+"}}), "appended to " + at("box/in.txt"));
    }
    ::chmod((shared / "box").c_str(), 0700);
    // These checks wait until the mode is back at 0700, since listing box below needs read
    // permission.
    EXPECT_EQ(read_file(tmp / "data" / "Trash" / "files" / "gone.txt"), "gone");
    EXPECT_EQ(read_file(shared / "out.txt"), "out");
    EXPECT_EQ(list_dir_sorted(shared / "box"), (std::vector<fs::path>{shared / "box" / "in.txt"}));
    EXPECT_EQ(read_file(shared / "box" / "in.txt"), "in+");
}

// Paths whose text and whose real place differ: the tool acts on the place that was checked.
TEST_F(FileTools, PathsAreActedOnWhereTheyReallyLead) {
    create_dirs(tmp / "elsewhere");
    fs::create_symlink(tmp / "elsewhere", shared / "out");
    // "x" does not exist, but once made, "x/.." is the shared folder and "out" leads out of it.
    EXPECT_EQ(fails("write_file", {{"path", "x/../out/secret.txt"}, {"content", "a"}}),
              at("x/../out/secret.txt") + " is outside the folders this agent may use: " + shared.string());
    EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "secret.txt"));
    // The refusal has to come before folders are made: creating x first would leave it behind even
    // though the write was turned down.
    EXPECT_FALSE(fs::exists(shared / "x"));

    // "l/../.." is the shared folder itself (l leads two folders down), not the folder above it.
    create_dirs(shared / "a" / "b");
    fs::create_symlink(shared / "a" / "b", shared / "l");
    write_file(shared / "target.txt", "inside");
    // A second target.txt shows which reading was used. Cancelling the dots as text turns
    // Shared/l/../../target.txt into tmp/target.txt, this outside file; following the link gives
    // Shared/target.txt, the one that must go.
    write_file(tmp / "target.txt", "outside");
    EXPECT_EQ(run("delete_file", {{"path", "l/../../target.txt"}}), "moved " + at("l/../../target.txt") + " to the Trash");
    EXPECT_FALSE(fs::exists(shared / "target.txt"));
    EXPECT_EQ(read_file(tmp / "target.txt"), "outside");

    // The explicit length of 3 keeps the NUL in the string. C file calls stop at a NUL and would
    // see just "..", a different path from the one given, so such a path is refused outright.
    EXPECT_EQ(fails("list_dir", {{"path", std::string("..\0", 3)}}), "A path cannot hold a NUL character.");

    // A link planted where a write keeps its unfinished file leads nowhere: the outside file stays as
    // it was and the written file is a file of the shared folder.
    create_dirs(tmp / "outside");
    write_file(tmp / "outside" / "secret.txt", "secret");
    ::chmod((tmp / "outside" / "secret.txt").c_str(), 0600);
    // One plain text file and one document, so both ways of writing meet the planted link.
    for (const char* name : {"notes.md", "report.docx"}) {
        fs::create_symlink(tmp / "outside" / "secret.txt", shared / (std::string(name) + ".cvn-tmp"));
        EXPECT_EQ(run("write_file", {{"path", name}, {"content", "agent text"}}), "wrote " + at(name));
        // symlink_status looks at the entry itself. is_regular_file on the path would follow a
        // link and pass even if the planted link had been renamed into place.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / name))) << name;
        EXPECT_TRUE(read_file(tmp / "outside" / "secret.txt") == "secret") << name;
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "outside" / "secret.txt").c_str(), &st), 0);
        // The mode is checked too: setting permissions on the unfinished file through the link
        // would change the outside file without touching its text.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    EXPECT_TRUE(read_file(shared / "notes.md") == "agent text");
}

// A link at a document's name that led into the shared folder when the path was checked, and leads
// into the data folder or out of the agent's folders when the document is written: the write and
// the edit are refused and the file the link leads to stays as it was. The race itself is not run;
// its two moments are taken one after the other.
TEST_F(FileTools, DocumentsAreWrittenOnlyWhereTheirPathWasChecked) {
    // The data folder is beside Shared, so it is outside the permitted roots as well. The cases
    // expect the data folder's own refusal there, which means that check wins over the one on the
    // roots.
    const fs::path data = tmp / "corvane";
    create_dirs(data);
    ctx.data_dir = data;
    write_file(data / "config.toml", "[server]\nport = 7788\n");
    test::write_docx(data / "kept.docx", "<w:p><w:r><w:t>data</w:t></w:r></w:p>");
    create_dirs(tmp / "outside");
    test::write_docx(tmp / "outside" / "letter.docx", "<w:p><w:r><w:t>theirs</w:t></w:r></w:p>");
    create_dirs(shared / "plain");
    test::write_docx(shared / "plain" / "report.docx", "<w:p><w:r><w:t>mine</w:t></w:r></w:p>");
    const fs::path link = shared / "report.docx";
    // The old link has to go first, since create_symlink fails on a name that is taken. fs::remove
    // takes away the link and not its target, and does nothing on the first call, when there is no
    // link yet.
    auto point_link_at = [&](const fs::path& target) {
        fs::remove(link);
        fs::create_symlink(target, link);
    };

    // One call, the place its link is switched to after the check, and the exact refusal expected.
    struct Case {
        const char* tool;
        json args;
        fs::path swapped_to;
        std::string refusal;
    };
    const std::string in_data(kPathInDataFolder);
    const std::string outside = at("report.docx") + " is outside the folders this agent may use: " + shared.string();
    const Case cases[] = {
        {"write_file", {{"path", "report.docx"}, {"content", "# Over"}}, data / "config.toml", in_data},
        {"write_file", {{"path", "report.docx"}, {"content", "# Over"}}, tmp / "outside" / "letter.docx", outside},
        {"append_file", {{"path", "report.docx"}, {"content", "more"}}, data / "kept.docx", in_data},
        {"edit_document", {{"path", "report.docx"}, {"find", "data"}, {"replace", "x"}}, data / "kept.docx", in_data},
        {"edit_document", {{"path", "report.docx"}, {"append", "more"}}, tmp / "outside" / "letter.docx", outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " -> " + c.swapped_to.string());
        // The order is the test: the link leads inside while the paths are placed, then moves
        // before the tool runs with that earlier result. Placing the paths after the switch would
        // only test the ordinary refusal.
        point_link_at(shared / "plain" / "report.docx");
        const PlacedToolPaths placed = place_file_tool_paths(c.tool, c.args, ctx, agent);
        point_link_at(c.swapped_to);  // swapped after the check
        // Read through the new target before the call, so the comparison after it catches any
        // change to that file.
        const std::string before = read_file(c.swapped_to);
        EXPECT_EQ(error_of([&] { run_placed_file_tool(c.tool, c.args, placed, ctx, agent); }), c.refusal);
        EXPECT_TRUE(read_file(c.swapped_to) == before);
    }
    // Besides unchanged files, the data folder must hold no new entry, such as an unfinished file
    // made next to the link's target.
    EXPECT_EQ(list_dir_sorted(data), (std::vector<fs::path>{data / "config.toml", data / "kept.docx"}));

    // Through a link that leads inside, the document it leads to is edited and written; the link stays.
    point_link_at(shared / "plain" / "report.docx");
    EXPECT_EQ(run("edit_document", {{"path", "report.docx"}, {"find", "mine"}, {"replace", "ours"}}),
              "replaced 1 place in " + at("report.docx"));
    EXPECT_EQ(read_document_text(shared / "plain" / "report.docx"), "ours");
    EXPECT_EQ(run("write_file", {{"path", "report.docx"}, {"content", "# New"}}), "wrote " + at("report.docx"));
    EXPECT_EQ(read_document_text(shared / "plain" / "report.docx"), "New");
    // The write replaces the document at the link's target. Renaming a finished file over the
    // link's own name would give the same text but destroy the link.
    EXPECT_TRUE(fs::is_symlink(link));
}

// A document that cannot be written whole (a full disk) stays as it was, with no unfinished file
// beside it.
TEST_F(FileTools, ADocumentNotWrittenWholeStaysAsItWas) {
    EXPECT_EQ(run("write_file", {{"path", "keep.docx"}, {"content", "old"}}), "wrote " + at("keep.docx"));
    const std::string before = read_file(shared / "keep.docx");
    // The three ways to change an existing document, each of which has to build the complete new
    // file before it replaces the old one.
    const std::pair<const char*, json> calls[] = {
        {"write_file", {{"path", "keep.docx"}, {"content", "new"}}},
        {"append_file", {{"path", "keep.docx"}, {"content", "new"}}},
        {"edit_document", {{"path", "keep.docx"}, {"find", "old"}, {"replace", "new"}}},
    };
    for (const auto& [tool, args] : calls) {
        std::string failed;
        {
            // 16 bytes is less than a .docx, a zip archive, can take, so the write is sure to
            // break off. The inner block lifts the limit before the checks, and failed is declared
            // outside it to outlive the block.
            const test::FileSizeLimit full_disk(16);
            failed = fails(tool, args);
        }
        EXPECT_EQ(failed, "File too large") << tool;
        EXPECT_TRUE(read_file(shared / "keep.docx") == before) << tool;
        EXPECT_EQ(list_dir_sorted(shared), (std::vector<fs::path>{shared / "keep.docx"})) << tool;
    }
    // A new document is not made where its folder is missing.
    EXPECT_EQ(fails("append_file", {{"path", "no/x.docx"}, {"content", "a"}}), "No such file or directory");
}

// A named pipe nobody writes to (or reads) is answered at once: it never holds the worker.
TEST_F(FileTools, NamedPipesDoNotHoldTheCall) {
    // Three names, because plain text, Word documents and PDFs may be read by different code, and
    // an ordinary open of a pipe waits in each until the other end is opened.
    for (const char* name : {"p", "p.docx", "p.pdf"}) ASSERT_EQ(::mkfifo((shared / name).c_str(), 0600), 0) << name;
    const std::pair<const char*, json> calls[] = {
        {"read_file", {{"path", "p"}}},
        {"read_file", {{"path", "p.docx"}}},
        {"read_file", {{"path", "p.pdf"}}},
        {"append_file", {{"path", "p"}, {"content", "x"}}},
        {"append_file", {{"path", "p.docx"}, {"content", "x"}}},
        {"edit_document", {{"path", "p.docx"}, {"find", "a"}, {"replace", "b"}}},
        {"search", {{"path", ""}, {"pattern", "x"}}},
    };
    for (const auto& [tool, args] : calls) {
        // The call runs on its own thread so that a blocked open can be noticed. tool and args are
        // copied into the lambda because they are structured bindings, which not all compilers let
        // a lambda capture by reference.
        auto call = std::async(std::launch::async, [&, tool = tool, args = args] {
            try {
                // Whether the call replies or fails does not matter here, only that it ends.
                run(tool, args);
            } catch (const Error&) {
            }
        });
        // Twenty seconds is far more than these calls need on a slow computer. On a timeout the
        // pipes are opened without blocking: the read end frees a waiting writer, and the write
        // end then frees a waiting reader.
        if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << tool << " " << args.dump() << " is held by a named pipe";
            // Let it go: a pipe opened from both ends no longer holds an open.
            for (const char* name : {"p", "p.docx", "p.pdf"}) {
                ::close(::open((shared / name).c_str(), O_RDONLY | O_NONBLOCK));
                ::close(::open((shared / name).c_str(), O_WRONLY | O_NONBLOCK));
            }
        }
        // The thread uses the fixture, so it must end before the next round. The future's
        // destructor would wait for it as well, which is why a held call has to be released above.
        call.wait();
    }
}

// A search passes named pipes by without opening them: an open would let go a writer waiting on
// the pipe, which our close then leaves with no reader.
TEST_F(FileTools, SearchNeverOpensNamedPipes) {
    // A real match beside the pipes shows that the search did go through this folder and did not
    // simply stop early.
    write_file(shared / "notes.txt", "stoves");
    // Non-blocking, because the read at the end is expected to find nothing and would otherwise
    // wait forever.
    unique_fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    for (const char* name : {"pipe", "pipe.docx"}) {
        ASSERT_EQ(::mkfifo((shared / name).c_str(), 0600), 0) << name;
        // The watch is set before the search, so an open of either pipe leaves an event in the
        // queue, even one that is closed again at once.
        ASSERT_GE(::inotify_add_watch(watch.get(), (shared / name).c_str(), IN_OPEN), 0) << name;
    }
    EXPECT_EQ(run("search", {{"path", ""}, {"pattern", "stoves"}}), at("notes.txt") + ":1: stoves");
    char events[4096];
    // With no event queued, a non-blocking read returns -1 and sets errno to EAGAIN. A result
    // above 0 would be the record of an open.
    EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "a named pipe was opened";
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(FileTools, SearchFindsLinesCaseInsensitively) {
    write_file(shared / "notes.txt", "first line\n  Wood STOVES are warm  \r\nlast");
    create_dirs(shared / "sub");
    write_file(shared / "sub" / "more.md", "\xC3\x84PFEL und stoves\n");
    // Each of these folders holds a matching file, so a search that entered one would add a line
    // to the result. The hidden file and the file with a NUL below work the same way.
    for (const char* skipped : {".git", "target", "node_modules"}) {
        create_dirs(shared / skipped);
        write_file(shared / skipped / "x.txt", "stoves");
    }
    write_file(shared / ".hidden.txt", "stoves");
    write_file(shared / "bin.dat", std::string("stoves\0", 7));
    // A document has no lines to count, so a match is given by paragraph: "Stoves!" is in the
    // second one.
    test::write_docx(shared / "doc.docx", "<w:p><w:r><w:t>intro</w:t></w:r></w:p><w:p><w:r><w:t>Stoves!</w:t></w:r></w:p>");
    // A link back to the folder itself is not followed twice; a link out is not followed at all.
    fs::create_symlink(shared, shared / "loop");
    create_dirs(tmp / "outside");
    write_file(tmp / "outside" / "secret.txt", "stoves");
    fs::create_symlink(tmp / "outside", shared / "out");
    fs::create_symlink(tmp / "outside" / "secret.txt", shared / "out.txt");

    std::string found = run("search", {{"path", ""}, {"pattern", "STOVES"}});
    // Sorted because the order in which the search visits files is not part of what is checked.
    std::vector<std::string> lines = test::lines_of(found);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{at("doc.docx") + " (paragraph 2): Stoves!",
                                               at("notes.txt") + ":2: Wood STOVES are warm",
                                               at("sub/more.md") + ":1: \xC3\x84PFEL und stoves"}))
        << found;
    // The pattern has a small ä (C3 A4) and the file a capital Ä (C3 84), so ignoring case has to
    // work beyond ASCII. The reply keeps the file's own spelling.
    EXPECT_EQ(run("search", {{"path", "sub"}, {"pattern", "\xC3\xA4pfel"}}),
              at("sub/more.md") + ":1: \xC3\x84PFEL und stoves");
    EXPECT_EQ(run("search", {{"path", ""}, {"pattern", "nowhere"}}), "no matches");
    // A missing folder counts as nothing found, unlike read_file and list_dir, which report
    // errors.
    EXPECT_EQ(run("search", {{"path", "missing"}, {"pattern", "x"}}), "no matches");
    EXPECT_EQ(test::lines_of(run("search", {{"path", ""}, {"pattern", "stoves"}, {"max_results", 1}})).size(), 1u);
    // A limit of 0 is raised to 1 and does not mean "no results" or "no limit".
    EXPECT_EQ(test::lines_of(run("search", {{"path", ""}, {"pattern", "stoves"}, {"max_results", 0}})).size(), 1u);
    // A number given as text is not taken as a limit, so all three matches come back.
    EXPECT_EQ(test::lines_of(run("search", {{"path", ""}, {"pattern", "stoves"}, {"max_results", "1"}})).size(), 3u);
}

}  // namespace
}  // namespace corvane
