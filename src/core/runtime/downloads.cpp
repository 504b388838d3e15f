#include "core/runtime/downloads.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/first_of.hpp"
#include "core/common/url.hpp"
#include "core/runtime/copies.hpp"

namespace corvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- the registry ---------------------------------------------------------------------------------

namespace {

void put_entry(DownloadRegistry& registry, const std::string& key, const std::string& label, const fs::path& file_path,
               uint64_t completed, uint64_t total, bool approx) {
    DownloadRegistry::Entry entry;
    entry.state.key = key;
    entry.state.label = label;
    entry.state.completed = completed;
    entry.state.total = total;
    entry.state.approx = approx;
    entry.state.speed = 0;
    entry.state.state = "running";
    if (!file_path.empty()) entry.file_path = file_path;
    registry.entries[key] = std::move(entry);
}

}  // namespace

void download_registry_begin(DownloadRegistry& registry, const std::string& key, const std::string& label,
                             const fs::path& file_path, uint64_t completed, uint64_t total, bool approx) {
    std::lock_guard lock(registry.mutex);
    put_entry(registry, key, label, file_path, completed, total, approx);
}

bool download_registry_begin_unless_running(DownloadRegistry& registry, const std::string& key,
                                            const std::string& label, const fs::path& file_path,
                                            uint64_t completed, uint64_t total, bool approx) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key);
    if (it != registry.entries.end() && it->second.state.state == "running") return false;
    put_entry(registry, key, label, file_path, completed, total, approx);
    return true;
}

void download_registry_progress(DownloadRegistry& registry, const std::string& key, uint64_t completed,
                                uint64_t total, uint64_t speed) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key);
    if (it == registry.entries.end()) return;
    DownloadState& s = it->second.state;
    s.completed = completed;
    s.speed = speed;
    if (total != 0) s.total = total;
    s.state = "running";
}

void download_registry_fail(DownloadRegistry& registry, const std::string& key, const std::string& error) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key);
    if (it == registry.entries.end()) return;
    it->second.state.state = "failed";
    it->second.state.error = error;
    it->second.state.speed = 0;
}

void download_registry_remove(DownloadRegistry& registry, const std::string& key) {
    std::lock_guard lock(registry.mutex);
    registry.entries.erase(key);
}

std::optional<DownloadState> download_registry_get(const DownloadRegistry& registry, const std::string& key) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key);
    if (it == registry.entries.end()) return std::nullopt;
    return it->second.state;
}

std::vector<DownloadState> list_downloads(const DownloadRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    std::vector<DownloadState> out;
    out.reserve(registry.entries.size());
    for (const auto& [key, entry] : registry.entries) out.push_back(entry.state);
    return out;
}

bool download_registry_pause(DownloadRegistry& registry, const std::string& key) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key);
    if (it == registry.entries.end() || it->second.state.state != "running") return false;
    it->second.pause_requested = true;
    return true;
}

bool download_pause_requested(const DownloadRegistry& registry, const std::string& key) {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(key);
    return it != registry.entries.end() && it->second.pause_requested;
}

fs::path download_validator_path(const fs::path& partial) { return fs::path(partial.string() + ".validator"); }

void remove_download(DownloadRegistry& registry, const std::string& key, const std::optional<fs::path>& fallback) {
    std::optional<fs::path> file = fallback;
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.entries.find(key);
        if (it != registry.entries.end()) {
            if (it->second.state.state == "running") throw Error("it is still downloading: pause it first");
            if (it->second.file_path) file = it->second.file_path;
        }
    }
    if (file && ::unlink(file->c_str()) != 0 && errno != ENOENT) throw_os_error(errno);
    // A validator left behind is harmless: a download without a partial file starts afresh and
    // replaces it.
    if (file) ::unlink(download_validator_path(*file).c_str());
    download_registry_remove(registry, key);
}

// ---- speed ----------------------------------------------------------------------------------------

uint64_t download_speed(SpeedSamples& ring, uint64_t bytes) {
    return download_speed(ring, bytes, Clock::now());
}

uint64_t download_speed(SpeedSamples& ring, uint64_t bytes, Clock::time_point now) {
    auto& s = ring.samples;
    s.emplace_back(now, bytes);
    while (s.size() > 2 && now - s.front().first > std::chrono::seconds(5)) s.pop_front();
    auto window = now - s.front().first;
    double seconds = window.count() < 0 ? 0.0 : std::chrono::duration<double>(window).count();
    if (seconds < 0.5) return 0;
    uint64_t done = bytes >= s.front().second ? bytes - s.front().second : 0;
    double rate = static_cast<double>(done) / seconds;
    if (rate >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rate);
}

// ---- the download client and small texts ---------------------------------------------------------

std::shared_ptr<HttpClient> download_client(DownloadRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    if (!registry.client) {
        // A failed setup leaves none: the next call tries again.
        HttpClientOptions options;
        options.connect_timeout = std::chrono::seconds(20);
        options.total_timeout.reset();
        options.user_agent = "corvane";
        registry.client = HttpClient::create(options);
    }
    return registry.client;
}

std::string url_host(std::string_view url) {
    const std::optional<Url> parts = try_parse_url(url);
    return parts && parts->has_authority ? parts->authority() : std::string(url);
}

std::string range_total(std::string_view content_range) {
    size_t slash = content_range.rfind('/');
    return std::string(slash == std::string_view::npos ? content_range : content_range.substr(slash + 1));
}

// ---- resumable download --------------------------------------------------------------------------

namespace {

std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool visible_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// The first byte of a "bytes <first>-<last>/<total>" range; nothing when it does not read so.
std::optional<uint64_t> range_start(std::string_view content_range) {
    std::string_view s = content_range;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.substr(0, 6) != "bytes ") return std::nullopt;
    s.remove_prefix(6);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    size_t dash = s.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_u64(s.substr(0, dash));
}

// The file name part of an address for messages: the text after its last "/".
std::string url_file_name(std::string_view url) {
    size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// What an attempt finds on disk: the partial file's size and the validator of its bytes.
struct PartOnDisk {
    uint64_t have = 0;
    std::optional<std::string> validator;
};

// A validator as it may go into a request's head: one line of visible text of a sane length.
bool usable_validator(std::string_view text) {
    return !text.empty() && text.size() <= 1024 && visible_ascii(text);
}

PartOnDisk part_on_disk(const fs::path& file) {
    PartOnDisk part;
    part.have = file_size_or_zero(file);
    if (part.have == 0) return part;
    try {
        part.validator = read_file_if_exists(download_validator_path(file));
    } catch (const std::exception&) {
        // An unreadable validator file counts as none: the partial file resumes as one kept without.
    }
    if (part.validator && !usable_validator(*part.validator)) part.validator.reset();
    return part;
}

// The validator that names the bytes of an answer: a strong ETag, else Last-Modified (a weak ETag
// never matches an If-Range); nothing when the answer has neither.
std::optional<std::string> answer_validator(const HttpResponse& res) {
    if (auto etag = res.header("etag"); etag && !etag->starts_with("W/") && usable_validator(*etag)) return etag;
    if (auto modified = res.header("last-modified"); modified && usable_validator(*modified)) return modified;
    return std::nullopt;
}

// The partial file while an attempt writes it. Writes are collected up to a megabyte before they go
// to the blocking pool, so that a fast download does not pay one thread hop per network piece.
class PartWriter {
public:
    static constexpr size_t kBatch = 1 << 20;

    PartWriter(unique_fd fd, BlockingPool& blocking)
        : fd_(std::make_shared<unique_fd>(std::move(fd))), blocking_(&blocking) {}

    // Queues the piece; writes the batch when it is full. Throws Error with the system's text.
    asio::awaitable<void> append(std::string piece) {
        if (pending_.empty()) {
            pending_ = std::move(piece);
        } else {
            pending_ += piece;
        }
        if (pending_.size() >= kBatch) co_await write_pending();
    }

    // Writes what is queued. Throws Error with the system's text.
    asio::awaitable<void> flush() {
        if (!pending_.empty()) co_await write_pending();
    }

    // Closes the file, reporting a failure of the last writes the system held back.
    asio::awaitable<void> close() {
        auto fd = fd_;
        auto job = [fd] { fd->close(); };
        co_await run_blocking(*blocking_, std::move(job));
    }

private:
    asio::awaitable<void> write_pending() {
        auto fd = fd_;
        auto job = [fd, bytes = std::move(pending_)] { write_all(fd->get(), bytes); };
        pending_.clear();
        co_await run_blocking(*blocking_, std::move(job));
    }

    std::shared_ptr<unique_fd> fd_;
    BlockingPool* blocking_;
    std::string pending_;
};

struct Attempt {
    enum Kind { complete, paused, failed } kind = failed;
    std::string error;
    bool retry = false;

    static Attempt fail(std::string text, bool retry) { return Attempt{failed, std::move(text), retry}; }
};

// One piece of the body, its end, a read error, or no piece within the wait.
struct Piece {
    std::optional<std::string> bytes;  // nothing: the body ended
    std::optional<std::string> error;
};

asio::awaitable<Piece> read_piece(ByteStream& body) {
    Piece piece;
    try {
        piece.bytes = co_await body.next_chunk();
    } catch (const std::exception& e) {
        piece.error = e.what();
    }
    co_return piece;
}

// The next piece, or nothing when `limit` passed first.
asio::awaitable<std::optional<Piece>> next_piece_within(ByteStream& body, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto read = read_piece(body);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto result = co_await first_of(std::move(read), std::move(wait));
    if (result.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(result));
}

}  // namespace

asio::awaitable<WholeAnswer> fetch_whole(std::shared_ptr<HttpClient> client, HttpRequest request,
                                         std::chrono::milliseconds limit) {
    const std::string host = url_host(request.url);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    const std::string span = fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
    auto sending = client->send(std::move(request));
    std::optional<HttpResponse> response = co_await within(limit, std::move(sending));
    if (!response) throw Error(fmt::format("{} did not answer within {}", host, span));
    WholeAnswer out;
    out.status = response->status;
    for (;;) {
        auto piece = co_await next_piece_within(*response->body, limit);
        if (!piece) throw Error(fmt::format("{} sent nothing for {}", host, span));
        if (piece->error) throw Error(*piece->error);
        if (!piece->bytes) break;
        if (piece->bytes->size() > kWholeBodyLimit - out.body.size())
            throw Error(fmt::format("the answer is over {} MiB", kWholeBodyLimit >> 20));
        out.body += *piece->bytes;
    }
    co_return out;
}

namespace {

struct DownloadRun {
    std::shared_ptr<DownloadRegistry> registry;
    DownloadJob job;
    ProgressSender progress;
    BlockingPool* blocking;
    DownloadTimings timings;
    std::string key;
};

asio::awaitable<Attempt> download_attempt(DownloadRun& run) {
    const DownloadJob& job = run.job;
    const fs::path file = job.file;
    const fs::path side = download_validator_path(file);
    auto look_job = [file] { return part_on_disk(file); };
    const PartOnDisk part = co_await run_blocking(*run.blocking, std::move(look_job));
    const uint64_t have = part.have;
    const std::string host = url_host(job.url);

    auto client = download_client(*run.registry);
    HttpRequest request;
    request.url = job.url;
    if (have > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", have)});
    // A server whose file is no longer the one the partial file began with answers 200 with the
    // whole file instead of the rest of another one.
    if (have > 0 && part.validator) request.headers.push_back({"If-Range", *part.validator});
    // A server that takes the request and sends no answer's head is given the same wait as a body
    // that stops.
    std::optional<HttpResponse> answer;
    bool silent = false;
    std::string send_error;
    try {
        auto sending = client->send(std::move(request));
        answer = co_await within(run.timings.chunk_wait, std::move(sending));
        silent = !answer;
    } catch (const std::exception& e) {
        send_error = e.what();
    }
    if (silent) co_return Attempt::fail(fmt::format("{} did not answer for a minute", host), true);
    if (!answer) co_return Attempt::fail(fmt::format("could not reach {} ({})", host, send_error), true);
    HttpResponse& res = *answer;
    const int status = res.status;

    // A partial file that does not belong to the file the server has now is thrown away.
    auto restart = [&]() -> asio::awaitable<Attempt> {
        auto job_rm = [file, side] {  // a failed delete is not an error here
            ::unlink(file.c_str());
            ::unlink(side.c_str());
        };
        co_await run_blocking(*run.blocking, std::move(job_rm));
        co_return Attempt::fail("the file changed on the server, so it starts again", true);
    };

    if (status == 416 && have > 0) {
        if (job.size_hint != 0 && have == job.size_hint) co_return Attempt{Attempt::complete, {}, false};
        co_return co_await restart();
    }
    if (status == 429 || status >= 500) co_return Attempt::fail(fmt::format("{} answered {}", host, status), true);
    if (status < 200 || status > 299)
        co_return Attempt::fail(fmt::format("{} answered {} for {}", host, status, url_file_name(job.url)), false);

    const bool resumes = status == 206 && have > 0;
    uint64_t total = job.size_hint;
    std::optional<uint64_t> length;
    if (auto cl = res.header("content-length")) length = parse_u64(*cl);
    const std::optional<std::string> validator = answer_validator(res);
    if (resumes) {
        auto range = res.header("content-range");
        if (!range || range_start(*range) != have) co_return co_await restart();
        // A server that sends ranges without heeding If-Range still names the file it has now.
        const bool kept_etag = part.validator && part.validator->starts_with('"');
        if (kept_etag && validator && validator->starts_with('"') && *validator != *part.validator)
            co_return co_await restart();
        std::optional<uint64_t> whole;
        if (visible_ascii(*range)) whole = parse_u64(range_total(*range));
        if (whole)
            total = *whole;
        else if (length)
            total = *length + have;
    } else if (length) {
        total = *length;
    }

    // The ".part" file is written in place on purpose: what arrived stays for the next attempt to resume.
    // A fresh start keeps this answer's validator beside it, after the old bytes are gone, so that
    // a validator never names bytes of another answer.
    auto open_job = [file, side, resumes, validator] {
        unique_fd fd(resumes ? ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                             : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) throw Error(os_error_text(errno));
        if (resumes) return fd;
        if (validator) {
            write_file_atomic(side, *validator);
        } else if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
            throw Error(os_error_text(errno));
        }
        return fd;
    };
    unique_fd fd;
    std::string open_error;
    try {
        fd = co_await run_blocking(*run.blocking, std::move(open_job));
    } catch (const std::exception& e) {
        open_error = e.what();
    }
    if (!fd) co_return Attempt::fail(fmt::format("could not write {} ({})", file.string(), open_error), false);
    PartWriter writer(std::move(fd), *run.blocking);

    uint64_t got = resumes ? have : 0;
    SpeedSamples ring;
    download_speed(ring, got);
    auto last_report = Clock::now();
    download_registry_progress(*run.registry, run.key, got, total, 0);

    // Ends the attempt: what was received is written out first, whatever the outcome.
    auto finish = [&](Attempt outcome) -> asio::awaitable<Attempt> {
        std::string write_error;
        try {
            co_await writer.flush();
            co_await writer.close();
        } catch (const std::exception& e) {
            write_error = e.what();
        }
        if (!write_error.empty() && outcome.kind != Attempt::paused)
            co_return Attempt::fail(fmt::format("could not write to the disk ({})", write_error), false);
        co_return outcome;
    };

    for (;;) {
        auto piece = co_await next_piece_within(*res.body, run.timings.chunk_wait);
        // Outcomes are named before they are awaited: g++ 12 may destroy a temporary inside co_await twice.
        if (!piece) {
            Attempt timed_out = Attempt::fail("nothing arrived for a minute", true);
            co_return co_await finish(std::move(timed_out));
        }
        if (piece->error) {
            Attempt dropped = Attempt::fail(fmt::format("the connection dropped ({})", *piece->error), true);
            co_return co_await finish(std::move(dropped));
        }
        if (!piece->bytes) {
            Attempt whole{Attempt::complete, {}, false};
            Attempt end = co_await finish(std::move(whole));
            if (end.kind != Attempt::complete) co_return end;
            if (total != 0 && got < total) co_return Attempt::fail("the connection closed early", true);
            run.progress.offer(nlohmann::json{{"status", job.label}, {"completed", got}, {"total", std::max(total, got)}});
            co_return end;
        }
        got += piece->bytes->size();
        std::string write_error;
        try {
            co_await writer.append(std::move(*piece->bytes));
        } catch (const std::exception& e) {
            write_error = e.what();
        }
        if (!write_error.empty()) {
            // Closing only; the failed batch is not written again.
            try {
                co_await writer.close();
            } catch (const std::exception&) {
            }
            co_return Attempt::fail(fmt::format("could not write to the disk ({})", write_error), false);
        }
        if (download_pause_requested(*run.registry, run.key)) {
            Attempt paused{Attempt::paused, {}, false};
            co_return co_await finish(std::move(paused));
        }
        auto now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report) > run.timings.report_every) {
            last_report = now;
            uint64_t speed = download_speed(ring, got, now);
            download_registry_progress(*run.registry, run.key, got, total, speed);
            run.progress.offer(
                nlohmann::json{{"status", job.label}, {"completed", got}, {"total", total}, {"speed", speed}});
        }
    }
}

// Leaves a "failed" entry behind when the download ends in a way it did not report itself (its task
// was cancelled or destroyed), so that the key is not refused as "already downloading" for ever.
struct EntryGuard {
    DownloadRegistry* registry;
    std::string key;
    bool settled = false;
    ~EntryGuard() {
        if (!settled) download_registry_fail(*registry, key, "the download stopped");
    }
};

}  // namespace

asio::awaitable<void> resumable_download(std::shared_ptr<DownloadRegistry> registry, DownloadJob job,
                                         ProgressSender progress, BlockingPool& blocking, DownloadTimings timings) {
    DownloadRun run{std::move(registry), std::move(job), std::move(progress), &blocking, timings, {}};
    run.key = path_file_name(run.job.file);

    std::string_view name = run.job.label;
    while (name.substr(0, 12) == "Downloading ") name.remove_prefix(12);
    const fs::path file = run.job.file;
    auto size_job = [file] { return file_size_or_zero(file); };
    const uint64_t have = co_await run_blocking(blocking, std::move(size_job));
    if (!download_registry_begin_unless_running(*run.registry, run.key, run.job.label, file, have, run.job.size_hint,
                                                false))
        throw Error(fmt::format("{} is already downloading; its progress shows on its line", name));
    EntryGuard guard{run.registry.get(), run.key};

    Attempt outcome;
    for (unsigned retries = 0;; ++retries) {
        outcome = co_await download_attempt(run);
        if (outcome.kind != Attempt::failed || !outcome.retry || retries >= 3) break;
        // A pause asked while the attempt waited in vain is honoured now rather than after the tries.
        if (download_pause_requested(*run.registry, run.key)) {
            outcome = Attempt{Attempt::paused, {}, false};
            break;
        }
        unsigned k = retries + 1;
        run.progress.offer(nlohmann::json{{"status", fmt::format("{}: {}; trying again ({} of 3)", run.job.label,
                                                                  outcome.error, k)}});
        asio::steady_timer timer(co_await asio::this_coro::executor, run.timings.retry_step * k);
        co_await timer.async_wait(asio::use_awaitable);
    }
    guard.settled = true;
    switch (outcome.kind) {
        case Attempt::complete: {
            // The finished file needs no validator any more; one left behind is replaced by the
            // next download of this name, which starts afresh.
            auto forget = [side = download_validator_path(file)] { ::unlink(side.c_str()); };
            co_await run_blocking(blocking, std::move(forget));
            download_registry_remove(*run.registry, run.key);
            co_return;
        }
        case Attempt::paused:
            download_registry_remove(*run.registry, run.key);
            throw Error(kPausedText);
        case Attempt::failed:
            download_registry_fail(*run.registry, run.key, outcome.error);
            throw Error(outcome.error);
    }
}

}  // namespace corvane
