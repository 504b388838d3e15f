#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>

#include "core/assembly/state_assembly.hpp"
#include "core/backup/archive.hpp"
#include "core/backup/restore.hpp"
#include "core/config/secrets.hpp"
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

    const std::string archive = backup_of_elsewhere();
    const auto after = on_node(restore_backup(node->context(), std::make_shared<ArchiveBytes>(archive)));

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

TEST_F(BackupRestore, ARestoreThatFailsPartWayKeepsThisComputersSignIn) {
    const std::string ours = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/";
    edit_config([&](AppConfig& c) { c.account.service_url = ours; });
    start();
    const auto before = current();
    Secrets mine = load_secrets(before->app_paths);
    mine["account_token"] = "token-of-this-computer";
    save_secrets(mine, before->app_paths);
    const NodeConfig node_before = load_app_config(before->app_paths).node;

    const std::string archive = backup_of_elsewhere();
    EXPECT_EQ(error_of([&] {
                  on_node(restore_backup(node->context(), std::make_shared<FailsWhileUnpacking>(archive)));
              }),
              "the disk gave way");
    // What was unpacked stays (the backup's chat), and the node goes on with it, signed in as before.
    const auto after = current();
    EXPECT_NE(after, before);
    EXPECT_EQ(load_secrets(after->app_paths).at("account_token"), "token-of-this-computer");
    EXPECT_EQ(load_app_config(after->app_paths).account.service_url, ours);
    EXPECT_EQ(load_app_config(after->app_paths).node, node_before);
    const auto chats = after->chat_store.list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats.front().title, "from the backup");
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
