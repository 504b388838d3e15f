#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/restore.hpp"
#include "core/config/secrets.hpp"
#include "core/store/store.hpp"
#include "server/api/node_context.hpp"
#include "server/node_fixture.hpp"
#include "support/error_of.hpp"
#include "support/free_port.hpp"

namespace corvane::test {
namespace {

// A backup archive made as it is read, never held: a tar of a `big` entry of zeros and a small file
// after it, in a gzip stream of stored (uncompressed) blocks, so the stream is as long as the tar.
// The big entry's name climbs out of the account folder, so a restore passes it over and writes
// nothing of it; the file after it is written only when the reader got through the whole stream.
class GeneratedArchive : public ArchiveReader {
public:
    GeneratedArchive(uint64_t big, std::string after_name, std::string after)
        : big_(big), after_name_(std::move(after_name)), after_(std::move(after)), zeros_(size_t{1} << 20, '\0'),
          out_(size_t{1} << 20, '\0') {
        rewind();
    }
    ~GeneratedArchive() override { deflateEnd(&z_); }

    void rewind() override {
        deflateEnd(&z_);
        z_ = z_stream{};
        if (deflateInit2(&z_, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Error("deflateInit2");
        parts_.clear();
        parts_.push_back(header("../outside.bin", big_));
        zeros_left_ = big_ + padding(big_);
        std::string rest = header(after_name_, after_.size()) + after_ + std::string(padding(after_.size()), '\0');
        rest += std::string(1024, '\0');
        parts_.push_back(std::move(rest));
        stage_ = 0;
        finished_ = false;
    }

    std::string_view next() override {
        while (!finished_) {
            std::string_view in;
            bool last = false;
            if (stage_ == 0) {
                in = parts_[0];
                stage_ = 1;
            } else if (stage_ == 1 && zeros_left_ > 0) {
                in = std::string_view(zeros_).substr(0, std::min<uint64_t>(zeros_left_, zeros_.size()));
                zeros_left_ -= in.size();
            } else {
                in = parts_[1];
                last = true;
            }
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z_.avail_in = static_cast<uInt>(in.size());
            produced_.clear();
            for (;;) {
                z_.next_out = reinterpret_cast<Bytef*>(out_.data());
                z_.avail_out = static_cast<uInt>(out_.size());
                const int rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
                produced_.append(out_.data(), out_.size() - z_.avail_out);
                if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
            }
            finished_ = last;
            if (!produced_.empty()) return produced_;
        }
        return {};
    }

private:
    static uint64_t padding(uint64_t size) { return (512 - size % 512) % 512; }

    // A ustar header of a regular file.
    static std::string header(const std::string& name, uint64_t size) {
        std::string h(512, '\0');
        auto put = [&](size_t at, std::string_view text) { std::memcpy(h.data() + at, text.data(), text.size()); };
        put(0, name);
        put(100, "0000644");
        put(108, "0000000");
        put(116, "0000000");
        char octal[13];
        std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
        put(124, octal);
        put(136, "00000000000");
        h[156] = '0';
        put(257, "ustar");
        put(263, "00");
        put(148, "        ");
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(octal, sizeof octal, "%06o", sum);
        put(148, std::string_view(octal, 7));
        return h;
    }

    uint64_t big_;
    std::string after_name_, after_;
    std::string zeros_, out_, produced_;
    std::vector<std::string> parts_;
    uint64_t zeros_left_ = 0;
    int stage_ = 0;
    bool finished_ = false;
    z_stream z_{};
};

// The process's resident memory (VmRSS) or its peak since the last reset (VmHWM), in bytes.
uint64_t memory_line(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
    ADD_FAILURE() << "no " << name << " in /proc/self/status";
    return 0;
}

boost::asio::awaitable<NodeConfig> running_node(std::shared_ptr<EngineState> engine) {
    auto config = co_await engine->config.read();
    co_return config->node;
}

// Every file of the account folder and its bytes, but the chat database's (the running store may
// write them): what a restore that changed nothing leaves as it was.
std::map<std::string, std::string> account_files(const fs::path& account_dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(account_dir)) {
        const std::string name = entry.path().lexically_relative(account_dir).generic_string();
        if (!entry.is_regular_file() || name.starts_with(kChatDbName)) continue;
        files[name] = read_file(entry.path());
    }
    return files;
}

// The restore staging folders in the account folder.
std::vector<std::string> staging_folders(const fs::path& account_dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(account_dir))
        if (entry.path().filename().native().starts_with(kRestoreStagingPrefix))
            found.push_back(entry.path().filename().string());
    return found;
}

class BackupRestore : public NodeFixture {
protected:
    // The backup of another computer of the account: its own chat, node, sign-in and secrets.
    std::string backup_of_elsewhere() {
        const AppPaths other_paths = resolve_data_folder(other.path());
        auto other_engine = load_engine(other_paths);
        other_engine->chat_store.create_session("helper", std::nullopt, "from the backup", ModelRef{});
        Secrets secrets = load_secrets(other_engine->app_paths);
        secrets["account_token"] = "token-of-the-backup";
        secrets["backup_key"] = std::string(64, 'b');
        secrets["only_in_backup"] = "kept from the backup";
        save_secrets(secrets, other_engine->app_paths);
        write_file(other_engine->app_paths.account_dir / "team-memory.md", "memory of the backup");
        create_dirs(other_engine->app_paths.account_dir / "notes");
        write_file(other_engine->app_paths.account_dir / "notes" / "plan.md", "plan of the backup");
        return write_backup_archive(other_engine->app_paths, other_engine->chat_store, {});
    }

    TempDir other;
};

TEST_F(BackupRestore, KeepsTheSignInAndShowsTheRestoredChats) {
    // No account service answers: the made-up sign-in below is never judged signed out.
    edit_config([](AppConfig& c) { c.account.service_url = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/"; });
    start();
    const auto before = current();
    Secrets mine = load_secrets(before->app_paths);
    mine["account_token"] = "token-of-this-computer";
    mine["backup_key"] = std::string(64, 'a');
    save_secrets(mine, before->app_paths);
    before->chat_store.create_session("helper", std::nullopt, "made here", ModelRef{});
    const NodeConfig node_before = load_app_config(before->app_paths).node;
    // What no backup holds (the models) and what this one lacks (notes made since) stay.
    const fs::path& dir = before->app_paths.account_dir;
    write_file(dir / "team-memory.md", "memory made here");
    create_dirs(dir / "models");
    write_file(dir / "models" / "local.gguf", "weights");
    create_dirs(dir / "notes");
    write_file(dir / "notes" / "since.md", "made since the backup");

    const std::string archive = backup_of_elsewhere();
    const auto after = on_node(restore_backup(node->context(), std::make_shared<ArchiveBytes>(archive)));
    EXPECT_EQ(read_file(dir / "team-memory.md"), "memory of the backup");
    EXPECT_EQ(read_file(dir / "models" / "local.gguf"), "weights");
    EXPECT_EQ(read_file(dir / "notes" / "since.md"), "made since the backup");
    EXPECT_EQ(staging_folders(dir), std::vector<std::string>{});

    EXPECT_EQ(current(), after);
    EXPECT_NE(after, before);
    EXPECT_TRUE(before->retired.load());
    const Secrets secrets = load_secrets(after->app_paths);
    EXPECT_EQ(secrets.at("account_token"), "token-of-this-computer");
    EXPECT_EQ(secrets.at("backup_key"), std::string(64, 'a'));
    EXPECT_EQ(secrets.at("only_in_backup"), "kept from the backup");
    EXPECT_EQ(load_app_config(after->app_paths).node, node_before);
    EXPECT_EQ(on_node(running_node(after)), node_before);

    // The running store is the restored database; the old state's store writes nothing any more.
    const auto chats = after->chat_store.list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats.front().title, "from the backup");
    EXPECT_EQ(error_of([&] { before->chat_store.create_session("helper", std::nullopt, "late", ModelRef{}); }),
              "the chat store is closed");
}

TEST_F(BackupRestore, ACutArchiveChangesNothing) {
    start();
    const auto before = current();
    before->chat_store.create_session("helper", std::nullopt, "made here", ModelRef{});
    const std::string archive = backup_of_elsewhere();
    const std::string config_before = read_file(before->app_paths.account_dir / "config.toml");

    auto cut = std::make_shared<ArchiveBytes>(std::string_view(archive).substr(0, archive.size() / 2));
    EXPECT_EQ(error_of([&] { on_node(restore_backup(node->context(), cut)); }),
              "backup is cut short");
    EXPECT_EQ(current(), before);
    EXPECT_FALSE(before->retired.load());
    EXPECT_EQ(read_file(before->app_paths.account_dir / "config.toml"), config_before);
    ASSERT_EQ(before->chat_store.list_sessions(std::nullopt).size(), 1u);
    EXPECT_EQ(before->chat_store.list_sessions(std::nullopt).front().title, "made here");
}

// An archive that reads whole while it is checked, then fails just before its end while it is
// unpacked (as a disk that gives way would): every entry is written by then.
class FailsWhileUnpacking : public ArchiveReader {
public:
    explicit FailsWhileUnpacking(std::string bytes) : bytes_(std::move(bytes)) {}
    void rewind() override {
        ++passes_;
        pos_ = 0;
    }
    std::string_view next() override {
        if (passes_ > 1 && bytes_.size() - pos_ <= 16) throw Error("the disk gave way");
        const size_t n = std::min<size_t>(passes_ > 1 ? bytes_.size() - pos_ - 16 : bytes_.size() - pos_, 4096);
        std::string_view run = std::string_view(bytes_).substr(pos_, n);
        pos_ += n;
        return run;
    }

private:
    std::string bytes_;
    size_t pos_ = 0;
    int passes_ = 0;
};

TEST_F(BackupRestore, ARestoreThatFailsPartWayChangesNothing) {
    start();
    const auto before = current();
    Secrets mine = load_secrets(before->app_paths);
    mine["account_token"] = "token-of-this-computer";
    save_secrets(mine, before->app_paths);
    before->chat_store.create_session("helper", std::nullopt, "made here", ModelRef{});
    write_file(before->app_paths.account_dir / "team-memory.md", "memory made here");
    const std::string archive = backup_of_elsewhere();
    const auto files_before = account_files(before->app_paths.account_dir);

    EXPECT_EQ(error_of([&] {
                  on_node(restore_backup(node->context(), std::make_shared<FailsWhileUnpacking>(archive)));
              }),
              "the disk gave way");
    // The node goes on with the state it had, every file as it was and its chats readable.
    EXPECT_EQ(current(), before);
    EXPECT_FALSE(before->retired.load());
    EXPECT_EQ(account_files(before->app_paths.account_dir), files_before);
    const auto chats = before->chat_store.list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats.front().title, "made here");
    EXPECT_EQ(staging_folders(before->app_paths.account_dir), std::vector<std::string>{});
}

// A task of the old state's background work, as a loop is: it waits until the state's end cancels
// it, then reads what the account folder holds at that moment.
boost::asio::awaitable<void> read_memory_when_stopped(fs::path file, std::shared_ptr<std::promise<std::string>> seen) {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    boost::system::error_code ec;
    co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    seen->set_value(read_file(file));
}

TEST_F(BackupRestore, TheOldStatesWorkEndsBeforeItsFilesAreReplaced) {
    start();
    const auto before = current();
    const fs::path memory = before->app_paths.account_dir / "team-memory.md";
    write_file(memory, "memory made here");
    const std::string archive = backup_of_elsewhere();
    auto seen = std::make_shared<std::promise<std::string>>();
    auto seen_text = seen->get_future();
    before->background_tasks->spawn(node->context()->executor, read_memory_when_stopped(memory, seen));

    on_node(restore_backup(node->context(), std::make_shared<ArchiveBytes>(archive)));
    ASSERT_EQ(seen_text.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(seen_text.get(), "memory made here");
    EXPECT_EQ(read_file(memory), "memory of the backup");
}

// As read_memory_when_stopped, but what it does then is to put a file where the restore sets aside
// the account folder's notes: the swap fails there, after the files before it were swapped.
boost::asio::awaitable<void> block_the_aside_when_stopped(fs::path account_dir) {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    boost::system::error_code ec;
    co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    for (const std::string& name : staging_folders(account_dir)) {
        create_dirs(account_dir / name / "old");
        write_file(account_dir / name / "old" / "notes", "");
    }
}

TEST_F(BackupRestore, ASwapThatFailsPartWayPutsTheOldFilesBack) {
    start();
    const auto before = current();
    const fs::path dir = before->app_paths.account_dir;
    before->chat_store.create_session("helper", std::nullopt, "made here", ModelRef{});
    create_dirs(dir / "notes");
    write_file(dir / "notes" / "plan.md", "plan made here");
    const std::string archive = backup_of_elsewhere();
    auto files_before = account_files(dir);
    before->background_tasks->spawn(node->context()->executor, block_the_aside_when_stopped(dir));

    EXPECT_EQ(error_of([&] { on_node(restore_backup(node->context(), std::make_shared<ArchiveBytes>(archive))); }),
              "could not set notes/plan.md aside: its folder there is no folder");
    // The node goes on with the old files (the settings and chats swapped before the failure too).
    const auto after = current();
    EXPECT_NE(after, before);
    EXPECT_EQ(account_files(dir), files_before);
    const auto chats = after->chat_store.list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats.front().title, "made here");
    EXPECT_EQ(staging_folders(dir), std::vector<std::string>{});
}

TEST_F(BackupRestore, NeverWritesThroughALinkInTheAccountFolder) {
    start();
    const fs::path dir = current()->app_paths.account_dir;
    TempDir outside;
    fs::create_directory_symlink(outside.path(), dir / "notes");
    write_file(outside.path() / "elsewhere.md", "not the account's");
    write_file(outside.path() / "memory.md", "not the account's");
    fs::create_symlink(outside.path() / "memory.md", dir / "team-memory.md");
    const std::string archive = backup_of_elsewhere();

    on_node(restore_backup(node->context(), std::make_shared<ArchiveBytes>(archive)));
    EXPECT_TRUE(fs::is_symlink(dir / "notes"));
    EXPECT_TRUE(fs::is_symlink(dir / "team-memory.md"));
    EXPECT_FALSE(fs::exists(outside.path() / "plan.md"));
    EXPECT_EQ(read_file(outside.path() / "memory.md"), "not the account's");
}

TEST_F(BackupRestore, AStagingFolderLeftByACrashIsRemovedAndNeverBackedUp) {
    // One left before the node starts goes at the start.
    const fs::path left = paths.account_dir / (std::string(kRestoreStagingPrefix) + "left");
    create_dirs(left / "new");
    write_file(left / "new" / "team-memory.md", "half restored");
    start();
    EXPECT_FALSE(fs::exists(left));

    // One left meanwhile is in no backup, and goes at the next restore.
    create_dirs(left / "new");
    write_file(left / "new" / "team-memory.md", "half restored");
    const auto engine = current();
    const std::string archive = write_backup_archive(engine->app_paths, engine->chat_store, {});
    TempDir unpacked;
    unpack_backup_archive(unpacked.path(), archive);
    EXPECT_TRUE(fs::exists(unpacked.path() / "config.toml"));
    EXPECT_EQ(staging_folders(unpacked.path()), std::vector<std::string>{});

    const auto after = on_node(restore_backup(node->context(), std::make_shared<ArchiveBytes>(archive)));
    EXPECT_EQ(staging_folders(after->app_paths.account_dir), std::vector<std::string>{});
}

TEST_F(BackupRestore, AnArchiveOverFourGibibytesRestoresWithinBoundedMemory) {
    start();
    constexpr uint64_t kBig = (uint64_t{4} << 30) + (uint64_t{1} << 20);
    auto archive = std::make_shared<GeneratedArchive>(kBig, "notes/after.txt", "past the big entry");
    {
        // The stream really is longer than 32 bits count.
        uint64_t length = 0;
        for (std::string_view run = archive->next(); !run.empty(); run = archive->next()) length += run.size();
        ASSERT_GT(length, kBig);
    }

    // The peak is taken from here on; a restore that held the archive would need gigabytes.
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const uint64_t before = memory_line("VmRSS");
    const auto after = on_node(restore_backup(node->context(), archive));
    const uint64_t peak = memory_line("VmHWM");

    EXPECT_EQ(read_file(after->app_paths.account_dir / "notes" / "after.txt"), "past the big entry");
    EXPECT_FALSE(fs::exists(after->app_paths.account_dir.parent_path() / "outside.bin"));
    EXPECT_LT(peak, before + (uint64_t{512} << 20))
        << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
}

}  // namespace
}  // namespace corvane::test
