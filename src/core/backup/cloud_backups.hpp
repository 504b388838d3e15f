// Cloud backups: the account service keeps one sealed backup file of the account, uploaded in
// pieces of 4 MiB by any computer of the account and downloaded whole to restore it.
//
// An upload sends its pieces one after another under the id its own "backup_begin" gave
// (percent-encoded in the address), never retries one, and tells the service nothing after a
// failure; `last_backup` changes only once "backup_end" succeeded, so a failed upload stays due.
// The account token goes only in a header marked sensitive. No lock is held while the archive is
// built, sealed or sent; building and sealing run on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EngineState;
class ArchiveReader;
class BlockingPool;

inline constexpr uint64_t kUploadPieceSize = 4'194'304;
inline constexpr const char* kNoBackupToRestore = "no backup to restore";

// The account service's refusal of a download (an answer outside 200-299 but 404), as account calls
// give it: the body's "error" text, kUnexpectedAccountAnswer for a body that is not JSON, else
// kAccountServiceError.
std::string backup_refusal_text(std::string_view body);

// The refusal of one piece of an upload: "backup upload failed on part <index>: <the answer's body>",
// invalid UTF-8 in the body replaced (one U+FFFD per maximal invalid subpart).
std::string backup_piece_refusal_text(uint64_t index, std::string_view body);

// The refusal of a backup whose sealed copy grows past the `max_bytes` the service keeps.
std::string backup_too_large_text(uint64_t max_bytes);

// How many pieces a sealed file of `size` bytes is sent in: ceil(size / 4 MiB).
uint64_t upload_piece_count(uint64_t size);

// The limit on downloading a stored copy of `size` bytes whole: the 120 s an upload allows for each
// of its pieces of 4 MiB, and never less than 10 minutes.
std::chrono::seconds cloud_download_limit(uint64_t size);

// The address of one piece: base + "backup.php?op=part&id=" + the id percent-encoded (unreserved
// characters kept) + "&i=" + index.
std::string upload_piece_url(const std::string& base, const std::string& id, uint64_t index);

// Makes and uploads one cloud backup of the whole account folder and sets `last_backup` (clearing
// `last_backup_error`). The service's limit is asked first (backup_info's max_bytes): the build
// stops with backup_too_large_text as soon as the sealed copy passes it. Answers
// {"ok": true, "size", "plain_size", "updated"} ("size" and "updated" as "backup_end" gave them, null
// when absent). Throws the backup key's, the archive's and the seal's errors, account_call's,
// the transport's, "backup upload failed on part <i>: <answer body>", or the save's.
boost::asio::awaitable<nlohmann::json> upload_cloud_backup_now(std::shared_ptr<EngineState> engine,
                                                               std::shared_ptr<BlockingPool> blocking);

// The archive of the account's stored copy, opened under the stored backup key or, given the
// `password` of the account that made it, the key made from that (see open_sealed_backup). Without
// a password the backup key is read first: without one, Error(kBackupNeedsPassword, 400) flagged
// kBackupNeedsPasswordFlag before anything is downloaded. Then the copy's size is asked of the
// service (backup_info: the download's time limit grows with it, see cloud_download_limit), then
// the whole copy downloaded into a file of its own in the account folder's "tmp" (removed from the
// folder at once: it lasts while the reader holds it open), never into memory. Throws account_call's
// errors, the transport's text, kNoBackupToRestore for a 404, the account service's texts for
// another status outside 200-299, the file system's, or open_sealed_backup's; the reader throws the
// opening's errors as it goes.
boost::asio::awaitable<std::shared_ptr<ArchiveReader>> download_cloud_backup(std::shared_ptr<EngineState> engine,
                                                                             std::shared_ptr<BlockingPool> blocking,
                                                                             std::optional<std::string> password);

}  // namespace corvane
