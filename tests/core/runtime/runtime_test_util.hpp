// Shared pieces of the runtime tests: collecting a job's progress events, quick download timings,
// files written in one line, and archives made by the system's tools.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/common/files.hpp"
#include "support/error_of.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/progress.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

// Every event left in the channel, in order, until its senders are gone.
inline boost::asio::awaitable<std::vector<nlohmann::json>> drain_events(ProgressReceiver& receiver) {
    std::vector<nlohmann::json> out;
    while (auto e = co_await receiver.next()) out.push_back(std::move(*e));
    co_return out;
}

// Runs the job with a fresh channel of `room` events and answers (the job's error or "", events).
template <class Job>
std::pair<std::string, std::vector<nlohmann::json>> run_job(Job job, std::size_t room = 1024) {
    auto channel = progress_channel(room);
    std::string error;
    ProgressReceiver receiver = std::move(channel.receiver);
    try {
        run_async(job(std::move(channel.sender)));
    } catch (const Error& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = std::string("unexpected exception: ") + e.what();
    }
    auto events = run_async(drain_events(receiver));
    return {error, events};
}

inline DownloadTimings quick_timings() {
    DownloadTimings t;
    t.report_every = std::chrono::milliseconds(0);
    t.chunk_wait = std::chrono::milliseconds(400);
    t.retry_step = std::chrono::milliseconds(5);
    t.answer_limit = std::chrono::milliseconds(400);
    return t;
}

// A body of `n` bytes that differ from place to place, so a misplaced byte shows.
inline std::string pattern_bytes(size_t n, unsigned seed = 7) {
    std::string out(n, '\0');
    uint32_t x = seed;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The permission bits of a file (links followed).
inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Lower-case hex SHA-256 of the bytes.
inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// A fake uv in the data folder's runtime/uv that appends each call's arguments as a line to
// `calls`; "venv" makes the environment's Python, which answers the engine's torch check.
inline void write_fake_uv(const fs::path& data, const fs::path& calls) {
    fs::create_directories(uv_runtime_dir(data));
    write_file(uv_program_path(data, "uv"),
               "#!/bin/sh\necho \"$*\" >> " + calls.string() +
                   "\nif [ \"$1\" = venv ]; then eval last=\\${$#}; mkdir -p \"$last/bin\";"
                   " printf '#!/bin/sh\\necho \"torch 2.5.1+cpu cpu\"\\n' > \"$last/bin/python\";"
                   " chmod 755 \"$last/bin/python\"; fi\n",
               0755);
}

// Runs a shell command line made by the test itself; fails the test when it fails.
inline void sh(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace corvane::test

#include <archive.h>
#include <archive_entry.h>

namespace corvane::test {

struct ZipMember {
    std::string name;
    std::string content;
    unsigned mode = 0644;
    std::string link;  // a symbolic link to this target when not empty
    bool folder = false;

    static ZipMember file(std::string name, std::string content, unsigned mode = 0644) {
        return ZipMember{std::move(name), std::move(content), mode, "", false};
    }
    static ZipMember symlink(std::string name, std::string target) {
        return ZipMember{std::move(name), "", 0777, std::move(target), false};
    }
    static ZipMember dir(std::string name) { return ZipMember{std::move(name), "", 0755, "", true}; }
};

// Writes a zip archive holding the members in order (written by libarchive, names as given).
inline void make_zip(const fs::path& path, const std::vector<ZipMember>& members) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        if (!m.link.empty()) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.link.c_str());
            archive_entry_set_perm(e, 0777);
        } else if (m.folder) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, m.mode);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        archive_write_header(a, e);
        if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace corvane::test

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "core/common/blocking.hpp"
#include "core/common/http_client.hpp"

namespace corvane::test {

// An io_context run by a thread of its own for the life of the object, for tasks that go on in the
// background (output collectors of runners); `run` waits for one piece of work done on it.
class IoThread {
public:
    IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    // For work that hands jobs to `blocking` (which must outlive the thread): the context goes only
    // once every job of the pool has handed its result back.
    explicit IoThread(BlockingPool& blocking) : IoThread() { blocking_ = &blocking; }
    ~IoThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
        // A request still under way (a health poll given up on) lets go of its waiter before the
        // runtime goes, and the pool's jobs have handed back their results, as the node's own stop
        // does (src/server/THREADS.md).
        abandon_http_waits(io_);
        if (blocking_) blocking_->wait_idle(std::chrono::seconds(30));
    }
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
    }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    BlockingPool* blocking_ = nullptr;
};

// The blocking pool of the runtime tests, shared by all of them.
inline std::shared_ptr<BlockingPool> shared_pool() {
    static auto pool = std::make_shared<BlockingPool>(4);
    return pool;
}
inline BlockingPool& pool() {
    return *shared_pool();
}

}  // namespace corvane::test
