#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/file_jobs.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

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

TEST(FileJobs, RestoreWritesSafeEntriesAndSkipsTheRest) {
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
    restore_backup_archive(bytes, account);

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

TEST(FileJobs, RestoreReplacesALinkInsteadOfWritingThroughIt) {
    TempDir tmp;
    create_dirs(tmp / "account");
    write_file(tmp / "secret", "outside");
    fs::create_symlink(tmp / "secret", tmp / "account/notes.md");
    restore_backup_archive(make_archive({{"notes.md", "restored"}}), tmp / "account");
    EXPECT_EQ(read_file(tmp / "secret"), "outside");
    EXPECT_FALSE(fs::is_symlink(tmp / "account/notes.md"));
    EXPECT_EQ(read_file(tmp / "account/notes.md"), "restored");
}

TEST(FileJobs, RestoreRefusesWhatIsNotAGzipTarAndKeepsWhatWasWritten) {
    TempDir tmp;
    EXPECT_THROW(restore_backup_archive("plain text, not gzip", tmp.path()), Error);
    EXPECT_THROW(restore_backup_archive(make_archive({{"a.txt", "x"}}, false), tmp.path()), Error);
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

    EXPECT_THROW(restore_backup_archive(cut, tmp.path()), Error);
    EXPECT_EQ(read_file(tmp / "first.txt"), "one");
    EXPECT_FALSE(fs::exists(tmp / "second.bin"));
}

TEST(FileJobs, TrashJobTexts) {
    TempDir tmp;
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "share").string());
    write_file(tmp / "doomed.txt", "x");
    const std::string path = (tmp / "doomed.txt").string();
    EXPECT_EQ(trash_file_job(path), "moved " + path + " to the Trash");
    EXPECT_FALSE(fs::exists(tmp / "doomed.txt"));
    EXPECT_EQ(read_file(tmp / "share/Trash/files/doomed.txt"), "x");
    try {
        trash_file_job(path);
        FAIL() << "a missing file went to the trash";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), path + " could not be moved to the Trash (No such file or directory)");
    }
}

class BackupFolder : public ::testing::Test {
protected:
    TempDir tmp;
    AppPaths paths;
    fs::path folder;

    void SetUp() override {
        paths.data_dir = tmp.path();
        paths.account_dir = tmp / "accounts/acc1";
        folder = tmp / "backups";
        create_dirs(paths.account_dir);
        create_dirs(folder);
    }
    fs::path file(const std::string& name, std::string_view bytes = "12345", time_t mtime = 1'700'000'000) {
        const fs::path p = folder / name;
        write_file(p, bytes);
        struct utimbuf times{mtime, mtime};
        ::utime(p.c_str(), &times);
        return p;
    }
};

TEST_F(BackupFolder, LocalBackupEntries) {
    const fs::path mine = file("corvane-acc1-2026-01-01.cvnbackup");
    EXPECT_EQ(local_backup_entry(mine, paths)->dump(),
              R"({"file":")" + mine.string() +
                  R"(","name":"corvane-acc1-2026-01-01.cvnbackup","size":5,"when":1700000000,"mine":true})");

    EXPECT_EQ((*local_backup_entry(file("corvane-acc2-2026-01-01.cvnbackup"), paths))["mine"], false);
    EXPECT_EQ((*local_backup_entry(file(".cvnbackup"), paths))["mine"], false);
    EXPECT_FALSE(local_backup_entry(file("notes.txt"), paths));
    EXPECT_FALSE(local_backup_entry(file("x.CVNBACKUP"), paths));
    EXPECT_FALSE(local_backup_entry(file("old.cvnbackup", "", -10), paths));
    EXPECT_FALSE(local_backup_entry(folder / "gone.cvnbackup", paths));
}

TEST_F(BackupFolder, OwnBackupEntries) {
    const fs::path mine = file("corvane-acc1-2026.cvnbackup", "x", 1'700'000'123);
    auto own = own_backup_entry(mine, paths);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->second, mine);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(own->first.time_since_epoch()).count(), 1'700'000'123);
    EXPECT_FALSE(own_backup_entry(file("corvane-acc2-2026.cvnbackup"), paths));
    EXPECT_FALSE(own_backup_entry(file("corvane-acc1-.txt"), paths));
    EXPECT_FALSE(own_backup_entry(folder / "corvane-acc1-missing.cvnbackup", paths));
}

TEST(FileJobs, AccountComputerAndHeaderFilters) {
    EXPECT_FALSE(has_wrapped_key_elsewhere(json({{"node_id", "me"}, {"wrapped_key", "k"}}), "me"));
    EXPECT_FALSE(has_wrapped_key_elsewhere(json({{"node_id", "other"}, {"wrapped_key", ""}}), "me"));
    EXPECT_TRUE(has_wrapped_key_elsewhere(json({{"node_id", "other"}, {"wrapped_key", "k"}}), "me"));
    EXPECT_TRUE(has_wrapped_key_elsewhere(json({{"node_id", 5}, {"wrapped_key", "k"}}), "me"));
    EXPECT_FALSE(has_wrapped_key_elsewhere(json({{"node_id", "other"}, {"wrapped_key", 1}}), "me"));
    EXPECT_FALSE(has_wrapped_key_elsewhere(json::array({"wrapped_key"}), "me"));

    EXPECT_EQ(string_members("a", json("text")), (std::pair<std::string, std::string>{"a", "text"}));
    EXPECT_FALSE(string_members("a", json(1)));
    EXPECT_FALSE(string_members("a", json(nullptr)));

    EXPECT_EQ(printable_header_pairs("content-type", "text/event-stream; charset=utf-8"),
              (std::pair<std::string, std::string>{"content-type", "text/event-stream; charset=utf-8"}));
    EXPECT_TRUE(printable_header_pairs("x", "a\tb"));
    EXPECT_FALSE(printable_header_pairs("x", "caf\xC3\xA9"));
    EXPECT_FALSE(printable_header_pairs("x", "a\x7F"));
    EXPECT_FALSE(printable_header_pairs("x", "a\r\nb"));
}

}  // namespace
}  // namespace corvane
