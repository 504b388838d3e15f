#include "core/common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/common/error.hpp"
#include "support/error_of.hpp"
#include "support/file_size_limit.hpp"
#include "support/fsync_probe.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::FileSizeLimit;

TEST(Containment, ComparesRealPathsWholeComponentByComponent) {
    TempDir t;
    const fs::path work = t / "work";
    create_dirs(work / "sub");
    create_dirs(t / "workshop");
    create_dirs(t / "elsewhere");
    write_file(t / "elsewhere" / "secret", "x");
    fs::create_symlink(t / "elsewhere", work / "out-link");                 // a link leading out
    fs::create_symlink(t / "elsewhere" / "missing", work / "dangling-out");  // a dangling link leading out
    fs::create_symlink(work / "sub", t / "elsewhere" / "in-link");          // a link leading in
    fs::create_symlink("loop-b", work / "loop-a");
    fs::create_symlink("loop-a", work / "loop-b");

    struct Case {
        fs::path candidate;
        bool inside;
    } cases[] = {
        {work, true},
        {work / "sub", true},
        {work / "sub" / "new-file", true},
        {work / "missing" / ".." / "sub", true},
        {work / "sub" / ".." / ".." / "work" / "x", true},
        {t / "elsewhere" / "in-link" / "file", true},
        {t / "workshop", false},  // a name that only begins like the folder
        {work / ".." / ".." / ".." / "etc" / "passwd", false},
        {work / "out-link" / "secret", false},
        {work / "out-link", false},
        {work / "dangling-out", false},
        {work / "missing" / ".." / ".." / "elsewhere", false},
        // Once the missing folder is made, ".." leads back to a real folder and on through its link.
        {work / "missing" / ".." / "out-link" / "secret", false},
        {work / "missing" / "deeper" / ".." / ".." / "out-link", false},
        {work / "missing" / "deeper" / ".." / "sub", true},
        // The system reads a path only up to a NUL byte.
        {fs::path(work.string() + std::string("/..\0", 4)), false},
        {work / "loop-a", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_within(work, c.candidate), c.inside) << c.candidate;

    // The folder itself may be reached through a link.
    fs::create_symlink(work, t / "work-link");
    EXPECT_TRUE(path_is_within(t / "work-link", work / "sub"));
    EXPECT_TRUE(path_is_within(work, t / "work-link" / "sub"));
    EXPECT_EQ(resolve_real_path(t / "work-link" / "sub" / "." / "x"), fs::canonical(work) / "sub" / "x");
}

TEST(Containment, SafeRelativeNames) {
    for (const char* ok : {"a", "a/b", "a.txt", "..a", "a..", ".hidden", "a//b"}) EXPECT_TRUE(is_safe_relative_name(ok)) << ok;
    for (const char* bad : {"", "/a", ".", "..", "a/..", "../a", "a/./b", "a/../b"}) EXPECT_FALSE(is_safe_relative_name(bad)) << bad;
    EXPECT_FALSE(is_safe_relative_name(std::string_view("a\0b", 3)));
    // Paths another computer wrote: also no "\\" and no empty component.
    for (const char* ok : {"agents/a", "skills/s/x.md", "..a/b"}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
    for (const char* bad : {"a//b", "a/", "a\\b", "..\\x", "", "/a", "a/../b"})
        EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
}

TEST(AtomicWrite, TheFolderIsFlushedAfterTheRename) {
    TempDir t;
    test::FsyncProbe probe;
    write_file_atomic(t / "config.toml", "a = 1\n", 0600);
    // The new content is on disk before the rename, and the rename itself after it.
    const std::vector<fs::path> expected{t / "config.toml.cvn-tmp", t.path()};
    EXPECT_EQ(probe.flushed(), expected);
    EXPECT_EQ(read_file(t / "config.toml"), "a = 1\n");
}

TEST(PrivateFolders, NewOnesAreOwnerOnlyAndOldOnesKeepTheirBits) {
    TempDir t;
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    create_private_dir(t / "data/accounts");
    EXPECT_EQ(mode(t / "data/accounts"), 0700u);
    EXPECT_TRUE(is_dir_following_links(t / "data"));

    create_dirs(t / "shared");
    ::chmod((t / "shared").c_str(), 0750);
    create_private_dir(t / "shared");
    EXPECT_EQ(mode(t / "shared"), 0750u);

    write_file(t / "file", "x");
    EXPECT_THROW(create_private_dir(t / "file"), Error);
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, OwnsOneDescriptorAndClosesItOnce) {
    TempDir t;
    auto open_one = [&] { return unique_fd(::open(t.path().c_str(), O_RDONLY | O_CLOEXEC)); };
    int first = -1, second = -1;
    {
        unique_fd a = open_one();
        ASSERT_TRUE(a);
        first = a.get();
        unique_fd b = std::move(a);  // moved: only `b` owns it
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), first);
        b = open_one();  // the one held before is closed when replaced
        second = b.get();
        EXPECT_FALSE(is_open(first));
        const int raw = b.release();
        EXPECT_FALSE(b);
        EXPECT_TRUE(is_open(raw));
        b.reset(raw);
    }
    EXPECT_FALSE(is_open(second));

    unique_fd c = open_one();
    const int raw = c.get();
    c.close();
    EXPECT_FALSE(c);
    EXPECT_FALSE(is_open(raw));
    c.close();  // nothing held: nothing to report
    // close() reports what the system says; the descriptor is given up either way.
    unique_fd bad(1000000);
    EXPECT_THROW(bad.close(), Error);
    EXPECT_FALSE(bad);
}

TEST(AtomicFileWriter, CommitReplacesTheTargetWithEveryPiece) {
    TempDir t;
    write_file(t / "model.bin", "old");
    AtomicFileWriter out(t / "model.bin");
    EXPECT_EQ(out.temp_path(), t / "model.bin.cvn-tmp");
    for (const char* piece : {"one ", "two ", "three"}) out.write(piece);
    EXPECT_EQ(read_file(t / "model.bin"), "old");  // nobody sees the new content before the commit
    out.commit();
    EXPECT_EQ(read_file(t / "model.bin"), "one two three");
    EXPECT_FALSE(exists_itself(t / "model.bin.cvn-tmp"));
}

TEST(AtomicFileWriter, AFailureOnTheWayLeavesTheOldFileWholeAndNoTemporary) {
    TempDir t;
    write_file(t / "settings.toml", "a = 1\n");
    // Abandoned part-way, as when the source of the bytes fails.
    EXPECT_THROW(
        {
            AtomicFileWriter out(t / "settings.toml", {.temp = TempName::fresh});
            out.write("a = ");
            throw Error("the source broke");
        },
        Error);
    // The rename fails: a folder with entries stands at the target.
    create_dirs(t / "busy/inside");
    {
        AtomicFileWriter out(t / "busy");
        out.write("bytes");
        EXPECT_THROW(out.commit(), Error);
        EXPECT_FALSE(exists_itself(out.temp_path()));
    }
    // A failed write: a file may not grow past the limit (a signal would end the test instead).
    {
        AtomicFileWriter out(t / "settings.toml");
        const FileSizeLimit limit(4);
        EXPECT_THROW(out.write("a = 2, and more than four bytes\n"), Error);
    }
    EXPECT_EQ(read_file(t / "settings.toml"), "a = 1\n");
    EXPECT_TRUE(is_dir_following_links(t / "busy/inside"));
    EXPECT_EQ(list_dir_sorted(t.path()), (std::vector<fs::path>{t / "busy", t / "settings.toml"}));
}

// The whole listing, or nothing for a folder that is not there; any other failure to list it throws.
// (A failure part-way through reading an open folder, as EIO from a failing disk, cannot be made
// here; it throws the same way.)
TEST(ListWholeDir, AllOfTheFolderNothingWhenGoneElseAnError) {
    TempDir t;
    for (const char* name : {"b", "a", "\xc3\xa9", "Z"}) write_file(t / name, "x");
    EXPECT_EQ(list_whole_dir_sorted(t.path()),
              (std::vector<fs::path>{t / "Z", t / "a", t / "b", t / "\xc3\xa9"}));
    EXPECT_EQ(list_whole_dir_sorted(t / "missing"), std::nullopt);
    EXPECT_EQ(list_whole_dir_sorted(t / "a"), std::nullopt);  // a file where the folder was
    EXPECT_EQ(list_whole_dir_sorted(t / "missing/deeper"), std::nullopt);
    EXPECT_EQ(test::error_of([&] { list_whole_dir_sorted(t / std::string(300, 'n')); }), "File name too long");
}

TEST(AtomicFileWriter, ModesAndTemporaryNames) {
    TempDir t;
    const ScopedUmask mask(022);
    struct Case {
        AtomicWriteOptions options;
        bool stale_temp;  // a temporary file an earlier run left behind, with bits of its own
        unsigned expected;
    };
    const Case cases[] = {
        {{.mode = 0600}, true, 0600},
        {{.mode = 0666}, true, 0666},  // exact: the process mask does not narrow it
        {{.mode = 0666, .exact_mode = false}, false, 0644},
        {{.mode = 0640, .temp = TempName::fresh}, true, 0640},
        {{.mode = 0755, .temp = TempName::fixed_no_follow}, true, 0755},
    };
    for (const Case& c : cases) {
        const fs::path target = t / "file";
        ::unlink(target.c_str());
        if (c.stale_temp) {
            write_file(t / "file.cvn-tmp", "stale");
            ::chmod((t / "file.cvn-tmp").c_str(), 0700);
        }
        AtomicFileWriter out(target, c.options);
        out.write("x");
        out.commit();
        EXPECT_EQ(mode_of(target), c.expected) << std::oct << c.options.mode;
        EXPECT_EQ(read_file(target), "x");
        ::unlink((t / "file.cvn-tmp").c_str());
    }

    // A link planted at the fixed temporary name is removed, never written through.
    write_file(t / "elsewhere", "keep");
    fs::create_symlink(t / "elsewhere", t / "file.cvn-tmp");
    {
        AtomicFileWriter out(t / "file", {.temp = TempName::fixed_no_follow});
        out.write("new");
        out.commit();
    }
    EXPECT_EQ(read_file(t / "elsewhere"), "keep");
    EXPECT_EQ(read_file(t / "file"), "new");
    EXPECT_FALSE(fs::is_symlink(t / "file"));

    // A fresh name is never an existing one, and a hidden one sits in the target's folder.
    AtomicFileWriter fresh(t / "file", {.temp = TempName::fresh});
    AtomicFileWriter hidden(t / "file", {.temp = TempName::fresh_hidden});
    EXPECT_EQ(fresh.temp_path().parent_path(), t.path());
    EXPECT_TRUE(fresh.temp_path().filename().native().starts_with("file."));
    EXPECT_TRUE(hidden.temp_path().filename().native().starts_with("."));
    EXPECT_TRUE(hidden.temp_path().native().ends_with(".cvn-tmp"));
}

// replace_file_contents writes into folders others write to: what stands at the fixed temporary
// name is never written through, and two writers of one file never mix their bytes.
TEST(ReplaceFileContents, APlantedTemporaryLinkOrASecondWriterLeavesOneWholeFile) {
    TempDir t;
    const ScopedUmask mask(022);
    struct Case {
        const char* name;
        bool target_exists;
        bool elsewhere_exists;  // false: the planted link dangles
    };
    const Case cases[] = {
        {"existing file, link to a file", true, true},
        {"new file, link to a file", false, true},
        {"new file, dangling link", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = t / "file";
        const fs::path elsewhere = t / "elsewhere";
        ::unlink(file.c_str());
        ::unlink(elsewhere.c_str());
        ::unlink((t / "file.cvn-tmp").c_str());
        if (c.target_exists) {
            write_file(file, "old");
            ::chmod(file.c_str(), 0640);
        }
        if (c.elsewhere_exists) {
            write_file(elsewhere, "keep");
            ::chmod(elsewhere.c_str(), 0600);
        }
        fs::create_symlink(elsewhere, t / "file.cvn-tmp");

        replace_file_contents(file, "new");
        EXPECT_EQ(read_file(file), "new");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(mode_of(file), c.target_exists ? 0640u : 0644u);
        if (c.elsewhere_exists) {
            EXPECT_EQ(read_file(elsewhere), "keep");
            EXPECT_EQ(mode_of(elsewhere), 0600u);
        } else {
            EXPECT_FALSE(exists_itself(elsewhere));
        }
    }

    // Two writers at once, many times over: each one's save succeeds and the file is always one of
    // the two contents, whole.
    const fs::path file = t / "shared";
    const std::string contents[] = {std::string(256 * 1024, 'a'), std::string(192 * 1024, 'b')};
    for (int round = 0; round < 40; ++round) {
        std::string failures[2];
        std::thread writers[2];
        for (int i = 0; i < 2; ++i) {
            writers[i] = std::thread([&, i] {
                try {
                    replace_file_contents(file, contents[i]);
                } catch (const std::exception& e) {
                    failures[i] = e.what();
                }
            });
        }
        for (std::thread& w : writers) w.join();
        EXPECT_EQ(failures[0], "") << "round " << round;
        EXPECT_EQ(failures[1], "") << "round " << round;
        const std::string now = read_file(file);
        ASSERT_TRUE(now == contents[0] || now == contents[1]) << "round " << round << ": " << now.size() << " bytes";
    }
}

TEST(CreateFileIfMissing, AFileItCouldNotFillIsRemoved) {
    TempDir t;
    EXPECT_TRUE(create_file_if_missing(t / "a", "one"));
    EXPECT_FALSE(create_file_if_missing(t / "a", "two"));
    EXPECT_EQ(read_file(t / "a"), "one");

    {
        const FileSizeLimit limit(2);
        EXPECT_THROW(create_file_if_missing(t / "b", "too long"), Error);
    }
    EXPECT_FALSE(exists_itself(t / "b"));
}

TEST(ExistingPaths, ThosePresentInOrder) {
    TempDir tmp;
    std::ofstream(tmp.path() / "f") << "x";
    std::filesystem::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
    EXPECT_EQ(existing_paths({tmp.path() / "f", std::nullopt, tmp.path() / "dangling", tmp.path(), tmp.path() / "none"}),
              (std::vector<std::string>{(tmp.path() / "f").string(), tmp.path().string()}));
}

}  // namespace
}  // namespace corvane
