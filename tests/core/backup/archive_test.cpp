#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/backup/archive.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// One entry of a test archive.
struct Item {
    Item(std::string path, std::string data, mode_t type = AE_IFREG, std::string link = {})
        : path(std::move(path)), data(std::move(data)), type(type), link(std::move(link)) {}
    std::string path;
    std::string data;
    mode_t type;
    std::string link;  // the target of a symbolic or hard link
};

// A tar archive of the items, gzip-compressed unless `gzip` is false.
std::string make_archive(const std::vector<Item>& items, bool gzip = true) {
    std::string out(1 << 20, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    if (gzip) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);
    EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    for (const Item& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.path.c_str());
        if (!item.link.empty() && item.type == AE_IFREG) {
            archive_entry_set_hardlink(e, item.link.c_str());
            archive_entry_set_filetype(e, AE_IFREG);
        } else {
            archive_entry_set_filetype(e, item.type);
            if (item.type == AE_IFLNK) archive_entry_set_symlink(e, item.link.c_str());
        }
        archive_entry_set_perm(e, item.type == AE_IFDIR ? 0755 : 0640);
        archive_entry_set_mtime(e, 1'700'000'000, 0);
        archive_entry_set_size(e, item.type == AE_IFREG && item.link.empty() ? static_cast<la_int64_t>(item.data.size()) : 0);
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << item.path;
        if (item.type == AE_IFREG && item.link.empty() && !item.data.empty())
            archive_write_data(a, item.data.data(), item.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

TEST(BackupArchive, WritesSafeEntriesAndSkipsTheRest) {
    TempDir tmp;
    const fs::path account = tmp / "account";
    const fs::path outside = tmp / "outside";
    create_dirs(account);
    create_dirs(outside);
    write_file(account / "mossgate.db", "old database");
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
    unpack_backup_archive(account, bytes);

    EXPECT_EQ(read_file(account / "mossgate.db"), "new database");
    EXPECT_FALSE(fs::exists(account / "mossgate.db-wal"));
    EXPECT_FALSE(fs::exists(account / "mossgate.db-shm"));
    EXPECT_EQ(read_file(account / "agents/a/agent.toml"), "name = \"A\"\n");
    EXPECT_TRUE(fs::is_directory(account / "agents/b"));
    EXPECT_EQ(read_file(account / "keep.txt"), "not in the archive");
    EXPECT_FALSE(fs::exists(tmp / "y"));
    EXPECT_FALSE(fs::exists(tmp / "z"));
    EXPECT_FALSE(fs::exists(outside / "inside-link.txt"));
    EXPECT_FALSE(fs::exists(outside / "later"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(account / "link")));
    EXPECT_FALSE(fs::exists(account / "hard"));
    EXPECT_FALSE(fs::exists(account / "fifo"));
    EXPECT_FALSE(fs::exists(account / "mossgate.db.cvn-tmp"));

    struct stat st;
    ASSERT_EQ(::stat((account / "mossgate.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(BackupArchive, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir tmp;
    create_dirs(tmp / "account");
    write_file(tmp / "secret", "outside");
    fs::create_symlink(tmp / "secret", tmp / "account/notes.md");
    unpack_backup_archive(tmp / "account", make_archive({{"notes.md", "restored"}}));
    EXPECT_EQ(read_file(tmp / "secret"), "outside");
    EXPECT_FALSE(fs::is_symlink(tmp / "account/notes.md"));
    EXPECT_EQ(read_file(tmp / "account/notes.md"), "restored");
}

TEST(BackupArchive, RefusesWhatIsNotAGzipTarAndKeepsWhatWasWritten) {
    TempDir tmp;
    EXPECT_THROW(unpack_backup_archive(tmp.path(), "plain text, not gzip"), Error);
    EXPECT_THROW(unpack_backup_archive(tmp.path(), make_archive({{"a.txt", "x"}}, false)), Error);
    EXPECT_FALSE(fs::exists(tmp / "a.txt"));

    // A stream cut short: the first entry is complete, the second is not.
    const std::string big(200'000, 'b');
    std::string bytes = make_archive({{"first.txt", "one"}, {"second.bin", big}});
    // Recompress without the end: take the tar, cut it, gzip it again.
    archive* r = archive_read_new();
    archive_read_support_filter_gzip(r);
    archive_read_support_format_raw(r);
    ASSERT_EQ(archive_read_open_memory(r, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(r, &e), ARCHIVE_OK);
    std::string tar;
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(r, buf, sizeof buf)) > 0;) tar.append(buf, static_cast<size_t>(n));
    archive_read_free(r);
    tar.resize(100'000);
    std::string cut(tar.size() + 4096, '\0');
    size_t used = 0;
    archive* w = archive_write_new();
    archive_write_add_filter_gzip(w);
    archive_write_set_format_raw(w);
    ASSERT_EQ(archive_write_open_memory(w, cut.data(), cut.size(), &used), ARCHIVE_OK);
    archive_entry* raw = archive_entry_new();
    archive_entry_set_filetype(raw, AE_IFREG);
    archive_write_header(w, raw);
    archive_write_data(w, tar.data(), tar.size());
    archive_entry_free(raw);
    archive_write_close(w);
    archive_write_free(w);
    cut.resize(used);

    EXPECT_THROW(unpack_backup_archive(tmp.path(), cut), Error);
    EXPECT_EQ(read_file(tmp / "first.txt"), "one");
    EXPECT_FALSE(fs::exists(tmp / "second.bin"));
}

}  // namespace
}  // namespace corvane
