/*
 * Packs account folders into gzip-compressed tar archives and unpacks them again, checking what
 * gets in, what comes back and what is refused. The restore tests feed hand-made archives from
 * make_archive to unpack_backup_archive, so they can hold entries that a real backup would not.
 * The build tests start from the filled account folder and open chat store of BackupBuild, and
 * look at the result through entry_names or by restoring it into a new folder. Hooks called during
 * the walk let a test change the folder at a chosen moment. Locale and descriptor limit belong to
 * the whole process, so guard objects put them back.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <random>
#include <thread>
#include <vector>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/sealed_file.hpp"
#include "core/config/paths.hpp"
#include "core/store/store.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// One entry of a test archive.
struct ArchiveItem {
    // With path and data alone the item is a regular file. A link given with AE_IFREG makes a hard
    // link, one with AE_IFLNK a symbolic link.
    ArchiveItem(std::string path, std::string data, mode_t type = AE_IFREG, std::string link = {})
        : path(std::move(path)), data(std::move(data)), type(type), link(std::move(link)) {}
    std::string path;
    std::string data;
    mode_t type;
    std::string link;  // the target of a symbolic or hard link
};

// A tar archive of the items, gzip-compressed unless `gzip` is false.
std::string make_archive(const std::vector<ArchiveItem>& items, bool gzip = true) {
    // The compressed archive has to fit into this 1 MiB: libarchive writes into the buffer as it
    // stands and cannot enlarge it.
    std::string out(1 << 20, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    if (gzip) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // The output stops where the stream stops, with no filling up of the last block.
    archive_write_set_bytes_in_last_block(a, 1);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not compile
    // in a function that returns a string.
    EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    for (const ArchiveItem& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.path.c_str());
        // libarchive has no file type for a hard link; the link target set on the entry is what
        // makes it one, so the item's link text decides here.
        if (!item.link.empty() && item.type == AE_IFREG) {
            archive_entry_set_hardlink(e, item.link.c_str());
            archive_entry_set_filetype(e, AE_IFREG);
        } else {
            archive_entry_set_filetype(e, item.type);
            if (item.type == AE_IFLNK) archive_entry_set_symlink(e, item.link.c_str());
        }
        archive_entry_set_perm(e, item.type == AE_IFDIR ? 0755 : 0640);
        archive_entry_set_mtime(e, 1'700'000'000, 0);
        // The size goes into the header, ahead of the data, and must equal what is written after
        // it; links, folders and fifos carry no data and so declare 0.
        archive_entry_set_size(e, item.type == AE_IFREG && item.link.empty() ? static_cast<la_int64_t>(item.data.size()) : 0);
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << item.path;
        if (item.type == AE_IFREG && item.link.empty() && !item.data.empty())
            archive_write_data(a, item.data.data(), item.data.size());
        archive_entry_free(e);
    }
    // Closing flushes the compressor and writes the tar's end marker and the gzip trailer, so
    // `used` is final only after this.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// An entry that may not be written is passed over without an error, and the good entries around it
// still land.
TEST(BackupArchive, WritesSafeEntriesAndSkipsTheRest) {
    TempDir tmp;
    const fs::path account = tmp / "account";
    const fs::path outside = tmp / "outside";
    create_dirs(account);
    create_dirs(outside);
    write_file(account / "mossgate.db", "old database");
    // These two side files belong to the old database. Left beside the new one, SQLite could take
    // them for its own log and index.
    write_file(account / "mossgate.db-wal", "stale wal");
    write_file(account / "mossgate.db-shm", "stale shm");
    write_file(account / "keep.txt", "not in the archive");
    fs::create_directory_symlink(outside, account / "escape");
    fs::create_directory_symlink(outside / "later", account / "dangling");  // leads out once made

    const std::string bytes = make_archive({
        {"mossgate.db", "new database"},
        {"agents/a/agent.toml", "name = \"A\"\n"},
        {"./agents/b", "", AE_IFDIR},
        {"/etc/x", "absolute"},
        {"../y", "climbs out"},
        {"agents/../../z", "climbs out too"},
        {"escape/inside-link.txt", "through a link"},
        {"dangling/x.txt", "through a dangling link"},
        {"link", "", AE_IFLNK, "/etc/passwd"},
        {"hard", "", AE_IFREG, "mossgate.db"},
        {"fifo", "", AE_IFIFO},
    });
    // Any exception here fails the test: one bad entry must not end the restore of the rest.
    unpack_backup_archive(account, bytes);

    EXPECT_EQ(read_file(account / "mossgate.db"), "new database");
    EXPECT_FALSE(fs::exists(account / "mossgate.db-wal"));
    EXPECT_FALSE(fs::exists(account / "mossgate.db-shm"));
    EXPECT_EQ(read_file(account / "agents/a/agent.toml"), "name = \"A\"\n");
    EXPECT_FALSE(fs::exists(account / "agents/b"));  // folders come only as the places of files
    EXPECT_EQ(read_file(account / "keep.txt"), "not in the archive");
    // account/../y is tmp/y and account/agents/../../z is tmp/z, so both would land beside the
    // account folder.
    EXPECT_FALSE(fs::exists(tmp / "y"));
    EXPECT_FALSE(fs::exists(tmp / "z"));
    EXPECT_FALSE(fs::exists(outside / "inside-link.txt"));
    // Making the parent folders of dangling/x.txt through the link would have created this folder
    // outside.
    EXPECT_FALSE(fs::exists(outside / "later"));
    // symlink_status looks at the link itself; a plain exists would follow it and answer for its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(account / "link")));
    EXPECT_FALSE(fs::exists(account / "hard"));
    EXPECT_FALSE(fs::exists(account / "fifo"));
    EXPECT_FALSE(fs::exists(account / "mossgate.db.cvn-tmp"));

    // Time and mode are the ones make_archive puts on its entries; the mask removes the file type
    // bits from st_mode.
    struct stat st;
    ASSERT_EQ(::stat((account / "mossgate.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Existing links are refused both as the file itself (notes.md) and as a folder on the way
// (linked, inner). Where the link leads does not matter: inner stays within the account and its
// entry is skipped all the same.
TEST(BackupArchive, NeverWritesThroughALinkInTheAccountFolder) {
    TempDir tmp;
    const fs::path account = tmp / "account";
    create_dirs(account / "real");
    create_dirs(tmp / "elsewhere");
    write_file(tmp / "secret", "outside");
    fs::create_symlink(tmp / "secret", account / "notes.md");
    fs::create_directory_symlink(tmp / "elsewhere", account / "linked");
    fs::create_directory_symlink(account / "real", account / "inner");  // a link that stays inside

    unpack_backup_archive(account, make_archive({{"notes.md", "restored"},
                                                 {"linked/new.txt", "through a folder link"},
                                                 {"inner/x.txt", "through an inner link"},
                                                 {"real/ok.txt", "fine"}}));
    EXPECT_EQ(read_file(tmp / "secret"), "outside");
    // The link must also survive as a link, not be replaced by a regular file with the restored
    // text.
    EXPECT_TRUE(fs::is_symlink(account / "notes.md"));
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
    // inner leads to real, so a write through it would show up here.
    EXPECT_FALSE(fs::exists(account / "real/x.txt"));
    EXPECT_EQ(read_file(account / "real/ok.txt"), "fine");
}

TEST(BackupArchive, RefusesWhatIsNotAWholeGzipTarAndWritesNothing) {
    TempDir tmp;
    EXPECT_THROW(unpack_backup_archive(tmp.path(), "plain text, not gzip"), Error);
    // A sound tar without gzip around it is refused as well, so the outer format is part of the
    // check.
    EXPECT_THROW(unpack_backup_archive(tmp.path(), make_archive({{"a.txt", "x"}}, false)), Error);
    EXPECT_FALSE(fs::exists(tmp / "a.txt"));

    // A stream cut short: the first entry is complete, the second is not.
    const std::string big(200'000, 'b');
    // Cutting these bytes directly would only break the gzip stream. The test needs a whole gzip
    // stream around a cut tar, hence the detour below.
    std::string bytes = make_archive({{"first.txt", "one"}, {"second.bin", big}});
    // Recompress without the end: take the tar, cut it, gzip it again.
    archive* r = archive_read_new();
    archive_read_support_filter_gzip(r);
    // The raw format hands out the decompressed stream as one single entry, so the tar's own
    // headers come through as plain bytes.
    archive_read_support_format_raw(r);
    ASSERT_EQ(archive_read_open_memory(r, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(r, &e), ARCHIVE_OK);
    std::string tar;
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(r, buf, sizeof buf)) > 0;) tar.append(buf, static_cast<size_t>(n));
    archive_read_free(r);
    // The first entry takes a 512-byte header and one 512-byte data block, the second another
    // header, so byte 100,000 falls well inside the 200,000 bytes of second.bin.
    tar.resize(100'000);
    // The extra 4096 bytes leave room for the gzip header and trailer even if the data did not
    // shrink.
    std::string cut(tar.size() + 4096, '\0');
    size_t used = 0;
    archive* w = archive_write_new();
    archive_write_add_filter_gzip(w);
    archive_write_set_format_raw(w);
    ASSERT_EQ(archive_write_open_memory(w, cut.data(), cut.size(), &used), ARCHIVE_OK);
    // The raw writer takes exactly one entry, which must be a regular file, and writes its data
    // with no header around it.
    archive_entry* raw = archive_entry_new();
    archive_entry_set_filetype(raw, AE_IFREG);
    archive_write_header(w, raw);
    archive_write_data(w, tar.data(), tar.size());
    archive_entry_free(raw);
    archive_write_close(w);
    archive_write_free(w);
    cut.resize(used);

    EXPECT_EQ(test::error_of([&] { unpack_backup_archive(tmp.path(), cut); }), "backup is cut short");
    EXPECT_FALSE(fs::exists(tmp / "first.txt"));  // checked whole before anything is written
    EXPECT_FALSE(fs::exists(tmp / "second.bin"));
}

// The names of an archive's entries, in order.
std::vector<std::string> entry_names(const std::string& bytes) {
    std::vector<std::string> names;
    // Reads with libarchive directly and not through unpack_backup_archive, so entries that a
    // restore would skip are listed too. A read error ends the list early, just as the end of the
    // archive does.
    archive* r = archive_read_new();
    archive_read_support_filter_gzip(r);
    archive_read_support_format_tar(r);
    EXPECT_EQ(archive_read_open_memory(r, bytes.data(), bytes.size()), ARCHIVE_OK);
    // The entry belongs to the reader and is reused for each header, so names are copied out and
    // only the reader is freed.
    archive_entry* e;
    while (archive_read_next_header(r, &e) == ARCHIVE_OK) names.emplace_back(archive_entry_pathname(e));
    archive_read_free(r);
    return names;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Gives each test a fresh account folder with files on both sides of the backup's rules, and a
// chat store that stays open while the backup is made.
class BackupBuild : public ::testing::Test {
protected:
    void SetUp() override {
        paths.account_dir = tmp / "account";
        paths.data_dir = tmp.path();
        const fs::path a = paths.account_dir;
        create_dirs(a);
        // The folder must exist before the store opens its database file in it.
        store.emplace(open_chat_store(chat_db_path(a), "node-1"));
        store->create_session("helper", std::nullopt, "kept chat", ModelRef{});
        // The pair media/.part and media/b.part marks an edge: a file whose whole name is .part is
        // backed up, one that merely ends in it is not.
        for (const char* name : {"agents/helper/agent.toml", "sessions/s1.json", "config.toml", "trash/item/x.txt",
                                 "tombstones/t1", "training/data.txt", "training/jobs/run.log", "models/m.gguf",
                                 "tmp/scratch", "runtime/bin", "media/a.db-wal", "media/.part", "media/b.part",
                                 "media/pic.png", "out/c.db-shm", "skills/s/SKILL.md"})
            write_file_with_dirs(a / name, std::string("content of ") + name);
        // A link to a file is followed and its content backed up, even from outside the account;
        // the link to a folder further down is not entered.
        write_file(tmp / "outside.txt", "linked in");
        fs::create_symlink(tmp / "outside.txt", a / "agents/linked.txt");
        create_dirs(tmp / "folder");
        write_file(tmp / "folder/inside.txt", "never walked");
        fs::create_directory_symlink(tmp / "folder", a / "agents/folder-link");
    }

    static void write_file_with_dirs(const fs::path& path, const std::string& bytes) {
        create_dirs(path.parent_path());
        write_file(path, bytes);
    }

    // Members are destroyed in reverse order, so the store closes before its folder object goes.
    TempDir tmp;
    AppPaths paths;
    std::optional<ChatStore> store;
};

// An empty include list takes everything the rules admit. A non-empty one picks parts by exact
// name: "agents" brings the training data but no chats, while "Agents" and "nothing" match no part
// and still leave the trash and tombstones in.
TEST_F(BackupBuild, TakesWhatTheIncludeListAndTheRulesAdmit) {
    struct Case {
        std::vector<std::string> include;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Checked against every include list, the empty one too. The open database's -wal file is
    // among them, since the archive carries a copy of the database made under tmp.
    const std::vector<std::string> never = {"training/jobs/run.log", "models/m.gguf", "tmp/scratch", "runtime/bin",
                                            "media/a.db-wal", "media/b.part", "out/c.db-shm", "mossgate.db-wal",
                                            "tmp/backup-mossgate.db", "agents/folder-link/inside.txt"};
    for (const Case& c : std::vector<Case>{
             {{}, {"mossgate.db", "agents/helper/agent.toml", "agents/linked.txt", "media/.part", "media/pic.png",
                   "training/data.txt", "config.toml", "sessions/s1.json"}, {}},
             {{"agents"}, {"agents/helper/agent.toml", "trash/item/x.txt", "tombstones/t1", "training/data.txt"},
              {"mossgate.db", "sessions/s1.json", "config.toml", "media/pic.png"}},
             {{"chats"}, {"mossgate.db", "sessions/s1.json", "trash/item/x.txt"}, {"agents/helper/agent.toml"}},
             {{"Agents", "nothing"}, {"trash/item/x.txt", "tombstones/t1"},
              {"agents/helper/agent.toml", "skills/s/SKILL.md", "mossgate.db"}},
         }) {
        const std::string bytes = write_backup_archive(paths, *store, c.include);
        const std::vector<std::string> names = entry_names(bytes);
        const std::string label = c.include.empty() ? "(all)" : c.include.front();
        // The database has to be the first entry. The list is checked for being empty before
        // front(), which is undefined on an empty vector.
        if (holds(c.present, "mossgate.db")) {
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names.front(), "mossgate.db") << label;
        }
        for (const auto& name : c.present) EXPECT_TRUE(holds(names, name)) << label << ": " << name;
        for (const auto& name : c.absent) EXPECT_FALSE(holds(names, name)) << label << ": " << name;
        for (const auto& name : never) EXPECT_FALSE(holds(names, name)) << label << ": " << name;
        // The tmp folder exists because SetUp writes tmp/scratch; without it the iterator would
        // throw.
        for (const auto& e : fs::directory_iterator(paths.account_dir / "tmp"))
            EXPECT_FALSE(e.path().filename().string().starts_with("backup-")) << "the chat database's copy stays";
        // The gzip header: level 1's flags, no name, a zero time stamp.
        ASSERT_GT(bytes.size(), 10u);
        // 1f 8b marks gzip and 08 the deflate method.
        EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
        EXPECT_EQ(bytes[3], 0);
        // With no time in bytes 4 to 7, the header does not differ between backups made at
        // different moments.
        EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));
    }
}

TEST_F(BackupBuild, UnpacksToTheSameFilesAndRefusesEveryCut) {
    const std::string bytes = write_backup_archive(paths, *store, {});
    const fs::path restored = tmp / "restored";
    create_dirs(restored);
    unpack_backup_archive(restored, bytes);
    for (const char* name : {"agents/helper/agent.toml", "config.toml", "media/pic.png", "training/data.txt"})
        EXPECT_EQ(read_file(restored / name), read_file(paths.account_dir / name)) << name;
    // The archive holds the bytes of the link's target, so the text comes back without the file it
    // was linked from.
    EXPECT_EQ(read_file(restored / "agents/linked.txt"), "linked in");
    struct stat before {}, after {};
    ASSERT_EQ(::stat((paths.account_dir / "config.toml").c_str(), &before), 0);
    ASSERT_EQ(::stat((restored / "config.toml").c_str(), &after), 0);
    // Only whole seconds are compared, as a plain tar header keeps no fractions.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // Opening the restored database and finding its one chat shows that the copy was complete
    // although the original store was still open.
    ChatStore copy = open_chat_store(chat_db_path(restored), "node-1");
    ASSERT_EQ(copy.list_sessions(std::nullopt).size(), 1u);
    EXPECT_EQ(copy.list_sessions(std::nullopt).front().title, "kept chat");

    // Cut anywhere (in the tar, at its end marker, in the gzip trailer): refused, nothing written.
    const fs::path empty = tmp / "empty";
    create_dirs(empty);
    // The gzip trailer is 8 bytes, a CRC and then a length of 4 each. Keeping size - 9 loses the
    // last byte of compressed data as well, size - 4 loses the length, and size - 1 only its last
    // byte; 10 leaves the bare header.
    for (size_t keep : {size_t{0}, size_t{10}, bytes.size() / 2, bytes.size() - 9, bytes.size() - 4, bytes.size() - 1}) {
        EXPECT_EQ(test::error_of([&] { unpack_backup_archive(empty, std::string_view(bytes).substr(0, keep)); }),
                  "backup is cut short")
            << keep;
        EXPECT_TRUE(fs::is_empty(empty)) << keep;
    }
    std::string flipped = bytes;
    // The CRC fills the bytes from size - 8 to size - 5, so this flips a bit in its third byte.
    // The length is unchanged, so any error will do, not just the one for a short backup.
    flipped[bytes.size() - 6] ^= 1;  // the CRC
    EXPECT_NE(test::error_of([&] { unpack_backup_archive(empty, flipped); }), "(no error)");
    EXPECT_TRUE(fs::is_empty(empty));
}

// The process's locale for the life of the object (the test binary runs in the "C" locale, as a
// node without its window does).
class ScopedLocale {
public:
    // setlocale with a null name only asks. The text it returns may be overwritten by the next
    // call, so it is copied into a string first.
    explicit ScopedLocale(const char* name) : before_(std::setlocale(LC_ALL, nullptr)) {
        // A locale that is not installed gives null and leaves the current one in force; callers
        // must look at ok() before they rely on it.
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, before_.c_str()); }
    // A copy would set the old locale back a second time, possibly in the middle of another scope.
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    bool ok() const { return ok_; }

private:
    std::string before_;
    bool ok_ = false;
};

// Files named in any script are backed up in the "C" locale and come back under the same bytes,
// whichever locale the restore runs in; a backup the window made under a UTF-8 locale restores in
// the "C" locale too.
TEST_F(BackupBuild, NamesInAnyScriptComeBackAsTheyWere) {
    const std::vector<std::string> names = {"sessions/x/files/Звіт 2026.pdf", "sessions/x/files/报告 第一季度.pdf",
                                            "agents/Μαρία/prompt.md"};
    for (const std::string& name : names) write_file_with_dirs(paths.account_dir / name, "bytes of " + name);
    // The backup below must run in the "C" locale to prove anything, so the test stops if
    // something has set another.
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");

    const std::string bytes = write_backup_archive(paths, *store, {});
    const std::vector<std::string> stored = entry_names(bytes);
    for (const std::string& name : names) EXPECT_TRUE(holds(stored, name)) << name;
    for (const char* locale : {"C", "C.UTF-8"}) {
        ScopedLocale scope(locale);
        ASSERT_TRUE(scope.ok()) << locale;
        // Each locale gets a folder of its own; otherwise files from the first round could pass
        // for those of the second.
        const fs::path restored = tmp / (std::string("restored-") + locale);
        create_dirs(restored);
        unpack_backup_archive(restored, bytes);
        for (const std::string& name : names)
            EXPECT_EQ(read_file_if_exists(restored / name), "bytes of " + name) << locale << ": " << name;
    }

    std::string made_by_the_window;
    {
        // The scope closes right after the archive is made, so its names are written under UTF-8
        // and unpacked in "C".
        ScopedLocale scope("C.UTF-8");
        ASSERT_TRUE(scope.ok());
        made_by_the_window = make_archive({{names[0], "first"}, {names[1], "second"}});
    }
    const fs::path restored = tmp / "restored-window";
    create_dirs(restored);
    unpack_backup_archive(restored, made_by_the_window);
    EXPECT_EQ(read_file_if_exists(restored / names[0]), "first");
    EXPECT_EQ(read_file_if_exists(restored / names[1]), "second");
}

// Large data that does not compress is stored as it is and the rest still deflated, in one stream
// that unpacks whole, whatever the order.
TEST_F(BackupBuild, StoresWhatDoesNotCompressAndDeflatesTheRest) {
    // A fixed seed gives the same noise, and so the same sizes, at every run.
    std::mt19937_64 gen(11);
    auto noise = [&] {
        std::string out(size_t{1} << 20, '\0');
        for (auto& c : out) c = char(gen());
        return out;
    };
    std::string text;
    while (text.size() < (size_t{1} << 20)) text += "the same line once more\n";
    const fs::path a = paths.account_dir;
    // Two noise files and one text force a change between storing and deflating in whatever order
    // the folder lists them.
    write_file_with_dirs(a / "media/a-film.bin", noise());
    write_file_with_dirs(a / "media/b-notes.txt", text);
    write_file_with_dirs(a / "media/c-film.bin", noise());
    const std::string bytes = write_backup_archive(paths, *store, {});
    // The limit is 2 MiB for the noise plus 100 KiB for all the rest. Were the 1 MiB of text
    // stored too, the archive would pass 3 MiB.
    EXPECT_LT(bytes.size(), (size_t{2} << 20) + 100 * 1024);  // the text in a few kilobytes, the noise as it is
    const fs::path restored = tmp / "restored";
    create_dirs(restored);
    unpack_backup_archive(restored, bytes);
    for (const char* name : {"media/a-film.bin", "media/b-notes.txt", "media/c-film.bin", "config.toml"})
        EXPECT_EQ(read_file(restored / name), read_file(a / name)) << name;
}

// The archive of the whole account folder, with `before_opening` run as the walk opens each entry.
std::string archive_with_hook(const AppPaths& paths, const ChatStore& store, const BackupWalkHook& before_opening,
                              const BackupSink& also = {}) {
    std::string out;
    write_backup_archive(
        paths, store, {},
        [&](std::string_view bytes) {
            out.append(bytes);
            // `also` runs in the middle of the build, after the bytes are kept, which lets a test
            // act while a file is still being read. Left out, it is empty and must not be called.
            if (also) also(bytes);
        },
        before_opening);
    return out;
}

// What is removed or replaced after its folder was listed and before the walk opens it is passed
// over, and the walk goes on to everything after it (in whatever order the folder lists).
TEST_F(BackupBuild, PassesOverWhatGoesAwayDuringTheWalk) {
    const fs::path notes = paths.account_dir / "notes";
    struct Case {
        const char* what;
        // The depth tells the hook which entries to match, and below it decides which archive name
        // must be missing.
        int depth;  // 1: one of the three folders, 2: the file in one
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"a folder removed", 1, [](const fs::path& p) { fs::remove_all(p); }},
        {"a folder replaced by a file", 1,
         [](const fs::path& p) {
             fs::remove_all(p);
             write_file(p, "now a file");
         }},
        {"a file removed", 2, [](const fs::path& p) { fs::remove(p); }},
    };
    for (const Case& c : cases) {
        for (const char* name : {"a/a.txt", "b/b.txt", "c/c.txt"}) write_file_with_dirs(notes / name, "in a folder");
        // The listing order is not known, so the first matching entry is the one changed, and its
        // path is kept for the checks.
        std::optional<fs::path> changed;
        const std::string bytes = archive_with_hook(paths, *store, [&](const fs::path& p) {
            // At depth 1 notes/a matches, its parent being notes; at depth 2 notes/a/a.txt does,
            // two steps up. Entries of the other level give a different folder and are left alone.
            const fs::path folder = c.depth == 1 ? p.parent_path() : p.parent_path().parent_path();
            if (!changed && folder == notes) {
                changed = p;
                c.change(p);
            }
        });
        ASSERT_TRUE(changed) << c.what;
        // The division binds before +=, so notes/a becomes notes/a/a and then notes/a/a.txt. The
        // += appends to the name without a separator.
        const std::string gone = (c.depth == 1 ? *changed / changed->filename() += ".txt" : *changed)
                                     .lexically_relative(paths.account_dir)
                                     .generic_string();
        const std::vector<std::string> names = entry_names(bytes);
        EXPECT_FALSE(holds(names, gone)) << c.what;
        // Catches the file that took the folder's place: notes/a must not turn up as an entry of
        // its own.
        EXPECT_FALSE(holds(names, "notes/" + changed->filename().string())) << c.what;
        for (const char* name : {"mossgate.db", "notes/a/a.txt", "notes/b/b.txt", "notes/c/c.txt",
                                 "agents/helper/agent.toml", "config.toml", "sessions/s1.json", "skills/s/SKILL.md"}) {
            if (name != gone) EXPECT_TRUE(holds(names, name)) << c.what << ": " << name;
        }
        // The next case needs all three folders again, and a file left at notes/a would stand in
        // the way of making that folder.
        fs::remove_all(notes);
    }
}

// No descriptor can be opened from the call on, until the returned guard ends.
auto no_more_descriptors() {
    struct rlimit before {};
    ::getrlimit(RLIMIT_NOFILE, &before);
    // The limit is one above the highest number allowed. If the lowest free number is 7, a limit
    // of 7 leaves 0 to 6, which are all taken. Closing one of those would make room for one open
    // again.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
    ::close(next);
    struct rlimit limited = before;
    // Only the soft limit is lowered; with the hard limit untouched the process may raise it
    // again.
    limited.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &limited);
    struct Restore {
        struct rlimit before {};
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &before); }
    };
    // Held by pointer so that the guard can be handed on while its destructor, which restores the
    // limit, runs just once.
    auto restore = std::make_unique<Restore>();
    restore->before = before;
    return restore;
}

// A folder that cannot be listed or a file that cannot be read whole (not one that went away) ends
// the build with its path and the reason, where it was left out or padded with zeros before.
TEST_F(BackupBuild, FailsWhenAFolderOrFileCannotBeReadWhole) {
    const fs::path a = paths.account_dir;
    for (const char* name : {"a/a.txt", "b/b.txt", "c/c.txt"}) write_file_with_dirs(a / name, "in a folder");
    for (const fs::path& at : {a / "b", a / "b/b.txt"}) {
        // Starts out empty and lives outside the hook, so the limit set in there holds until the
        // build has failed.
        decltype(no_more_descriptors()) limit;
        const std::string error = test::error_of([&] {
            archive_with_hook(paths, *store, [&](const fs::path& p) {
                if (p == at) limit = no_more_descriptors();
            });
        });
        // The limit must go before the next round, which has to open files again.
        limit.reset();
        const std::string what = at == a / "b" ? "could not read the folder " : "could not read ";
        EXPECT_EQ(error, what + at.string() + ": Too many open files");
    }

    // A file cut short while it is being read (here once its first bytes are on their way out).
    std::mt19937_64 gen(5);
    // Four MiB that do not compress make output flow long before the file is read to its end. Data
    // that shrank well could be read whole before the sink saw any of it.
    std::string noise(size_t{4} << 20, '\0');
    for (auto& c : noise) c = char(gen());
    const fs::path big = a / "media/big.bin";
    write_file(big, noise);
    bool reading = false;
    bool cut = false;
    const std::string error = test::error_of([&] {
        archive_with_hook(
            paths, *store, [&](const fs::path& p) { reading = p == big; },
            [&](std::string_view) {
                // Truncates once, at the first output after the walk reached the big file; output
                // from earlier entries does not count.
                if (reading && !cut) cut = (::truncate(big.c_str(), 0) == 0);
            });
    });
    // Had the truncation not happened, the message below would be checked for the wrong reason.
    EXPECT_TRUE(cut);
    EXPECT_TRUE(error.starts_with("could not read " + big.string() +
                                  ": it became shorter while it was being backed up ("))
        << error;
}

// Two backups written into one file at once take turns: the file that stays opens whole.
TEST_F(BackupBuild, TwoWritersOfOneFileTakeTurns) {
    // The key's value does not matter as long as writing and reading use the same one.
    AccountKey key{};
    key.fill(9);
    const fs::path dest = tmp / "corvane-account-2026-01-01_10-00.cvnbackup";
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&] { write_sealed_backup_file(paths, *store, {}, key, "acc-1", dest); });
    // The threads hold references to locals of this test, so both must end before anything goes
    // out of scope.
    for (auto& w : writers) w.join();
    const fs::path restored = tmp / "restored";
    create_dirs(restored);
    // Bytes of two writers mixed in one file would not open and unpack here.
    unpack_backup_archive(restored, read_backup_file_at(key, dest));
    EXPECT_EQ(read_file(restored / "config.toml"), read_file(paths.account_dir / "config.toml"));
    // No partial file may stay beside the finished one, whichever writer came last.
    EXPECT_FALSE(fs::exists(dest.string() + ".part"));
}

}  // namespace
}  // namespace corvane
