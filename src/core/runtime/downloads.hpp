// Downloads of runtimes, models and model-hub files: the download registry (what runs, how far it
// has come, what failed, which pause was asked for, and the HTTP client they use), the speed estimate,
// and resumable_download, which fetches one file into its ".part" file so that a pause, a failure
// or a restart carries on from the bytes already on disk.
//
// The registry lives in memory only, one per node process, and hands out copies. Each operation
// holds its lock for a few map operations; no file or network work ever runs under it.
//
// resumable_download writes only the partial file it is given and its validator file beside it: it
// never renames, unpacks or checks the finished file (the caller does), and it never deletes it
// except where the server says the file changed (a 416 on a resume, a range that does not start
// where the partial file ends, or one sent under another ETag). A partial file is only ever continued with bytes of the file it
// began with: the first answer's ETag (else Last-Modified) is kept in the validator file and sent
// as If-Range, so that a server whose file changed answers with the whole new file.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/blocking.hpp"
#include "core/common/http_client.hpp"
#include "core/config/records.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

namespace fs = std::filesystem;

// ---- the registry ---------------------------------------------------------------------------------

// The registry of every download and package install of the process. Keys name the work: the file
// name of the partial file ("llama.part", "<model file>.part") or "install:<label>".
struct DownloadRegistry {
    struct Entry {
        DownloadState state;
        std::optional<fs::path> file_path;  // the partial file; none for work without one
        bool pause_requested = false;
    };
    // Guards `entries` and `client`; held for one operation at a time, never across a wait.
    mutable std::mutex mutex;
    std::map<std::string, Entry> entries;  // ordered: listings come in key order
    // The client of every download and model-hub request; made by download_client at first use and
    // handed on with the registry (the engine state keeps one registry per node process). Kept apart
    // from the engine state's client for its settings: the hosts downloaded from are sent our
    // User-Agent, and a connection may take 20 s to set up.
    std::shared_ptr<HttpClient> client;
};

// Puts a new entry under the key (replacing any, a failed one too): state "running", speed 0, no
// error, no pause asked. An empty `file_path` means none.
void download_registry_begin(DownloadRegistry& registry, const std::string& key, const std::string& label,
                             const fs::path& file_path, uint64_t completed, uint64_t total, bool approx);
// The running check and the registration in one step: false, changing nothing, when the key's entry
// is "running"; else as download_registry_begin and true.
bool download_registry_begin_unless_running(DownloadRegistry& registry, const std::string& key,
                                            const std::string& label, const fs::path& file_path,
                                            uint64_t completed, uint64_t total, bool approx);
// Sets completed and speed, total only when not 0, and the state "running"; nothing without an entry.
void download_registry_progress(DownloadRegistry& registry, const std::string& key, uint64_t completed,
                                uint64_t total, uint64_t speed);
// State "failed" with the error and speed 0; nothing without an entry.
void download_registry_fail(DownloadRegistry& registry, const std::string& key, const std::string& error);
void download_registry_remove(DownloadRegistry& registry, const std::string& key);
std::optional<DownloadState> download_registry_get(const DownloadRegistry& registry, const std::string& key);
// Copies of every entry in ascending byte order of their keys.
std::vector<DownloadState> list_downloads(const DownloadRegistry& registry);
// Asks a running entry to pause; false when there is none or it is not running.
bool download_registry_pause(DownloadRegistry& registry, const std::string& key);
bool download_pause_requested(const DownloadRegistry& registry, const std::string& key);

// The file beside a partial file that keeps the validator of the answer its bytes came from:
// "<partial file>.validator".
fs::path download_validator_path(const fs::path& partial);

// Throws away a stopped download and its partial file (with its validator file): the entry's file,
// else `fallback`. Refuses
// a running one with "it is still downloading: pause it first"; a failed delete throws the system's
// text and keeps the entry. Blocking file work.
void remove_download(DownloadRegistry& registry, const std::string& key, const std::optional<fs::path>& fallback);

// ---- speed ----------------------------------------------------------------------------------------

// The caller's ring of (time, bytes done) samples; one per download attempt.
struct SpeedSamples {
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples;
};

// Adds (now, bytes) and drops samples older than 5 s while more than two are held; answers the
// byte rate since the oldest sample kept, 0 while that is less than 0.5 s old.
uint64_t download_speed(SpeedSamples& ring, uint64_t bytes);
uint64_t download_speed(SpeedSamples& ring, uint64_t bytes, std::chrono::steady_clock::time_point now);

// ---- the download client and small texts ---------------------------------------------------------

// The registry's client of runtime, model and model-hub downloads (made at the first call): user
// agent "corvane", 20 s to connect, no limit on a whole request. Throws Error when it cannot be set up.
std::shared_ptr<HttpClient> download_client(DownloadRegistry& registry);

// The host of the address with its port when one is written ("127.0.0.1:8080", "[::1]:80",
// "example.org"), or the whole text when it does not read as an address.
std::string url_host(std::string_view url);

// The part after the last "/" of a Content-Range value (the whole text without one): its total.
std::string range_total(std::string_view content_range);

// ---- resumable download --------------------------------------------------------------------------

// The rhythm of a download; the defaults are the program's, tests shorten them.
struct DownloadTimings {
    std::chrono::milliseconds report_every{400};  // progress when more than this has passed
    std::chrono::milliseconds chunk_wait{60'000};  // the longest wait for the next piece of body
    std::chrono::milliseconds retry_step{5'000};   // retry k waits k times this
    // The longest wait for the head of an answer read whole (an update manifest, a release listing
    // or index), and for each piece of its body.
    std::chrono::milliseconds answer_limit{30'000};
};

// A whole answer of fetch_whole.
struct WholeAnswer {
    int status = 0;
    std::string body;
};

// Sends the request through `client` and reads its body whole. The answer's head and each piece of
// its body must come within `limit`: else Error "<host> did not answer within <n> seconds" or
// "<host> sent nothing for <n> seconds". Throws "the answer is over 256 MiB" past kWholeBodyLimit; a
// failure of the request or of the reading is rethrown with its own text.
boost::asio::awaitable<WholeAnswer> fetch_whole(std::shared_ptr<HttpClient> client, HttpRequest request,
                                                std::chrono::milliseconds limit);

struct DownloadJob {
    std::string url;
    fs::path file;           // the partial file; its name is the registry key
    std::string label;       // "Downloading the text model runtime"
    uint64_t size_hint = 0;  // the expected size, 0 when unknown
};

// Completes when the partial file holds the whole body; throws Error with the download's message
// otherwise ("... is already downloading; ...", "could not reach <host> (<error>)", "<host> did not
// answer for a minute" when no answer's head comes within the chunk wait, "Paused. ...").
// A pause asked while an attempt fails ends the download paused instead of trying again.
// Progress events are offered to `progress` and dropped when it is full or closed.
// File work runs on `blocking`, which must outlive the call; the request goes through the
// registry's download_client.
boost::asio::awaitable<void> resumable_download(std::shared_ptr<DownloadRegistry> registry, DownloadJob job,
                                                ProgressSender progress, BlockingPool& blocking,
                                                DownloadTimings timings = {});

// The result of a download that was paused.
inline constexpr const char* kPausedText = "Paused. It carries on from where it stopped when you press Resume.";

}  // namespace corvane
