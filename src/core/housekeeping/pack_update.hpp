// Interface pack updates: the publisher's list "<site>/ui/pack.json" and the archives beside it
// under "<site>/ui/", the site being service_site of the account service address. A check installs
// the newest pack listed for this program version when it is newer than the active pack, and
// withdraws the active pack when the list withdraws packs or lists none for this version. The node
// runs a check 20 s after its background work starts and then every 6 hours, and POST /api/ui-pack
// runs one at once.
//
// What a check guarantees: nothing is fetched in a build that takes no packs; no archive is fetched
// before its entry's signature is good; the list is read to at most 1 MiB and an archive to at most
// 20 MiB (a larger one stops the transfer); an archive is hashed, verified and unpacked in memory
// before anything is written; a failed check leaves the active pack, the ui-pack folder and
// ui-pack-seq as they were. The highest seq ever installed is kept in <data folder>/ui-pack-seq, so
// that a withdrawal never lets an older pack in again: an entry is installed only when its seq is
// above the active pack's and at least that highest seq.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane {

namespace fs = std::filesystem;

class ActivePackSlot;
class BlockingPool;
class HttpClient;

inline constexpr size_t kMaxPackListBytes = 1'048'576;
inline constexpr size_t kMaxPackArchiveBytes = 20'971'520;

// One entry of the published list; members missing or of another type read as 0 or "".
struct PackEntry {
    std::string app;
    uint64_t seq = 0;
    std::string sha256;
    std::string sig;
    std::string file;
    std::string notes;
};
PackEntry pack_entry_of(const nlohmann::json& entry);

// Of the list's entries (a JSON array; anything else holds none), the object whose text `app` is
// `app` exactly with the largest `seq` (read as by pack_entry_of); of equals the later one. Nothing
// when none matches.
std::optional<nlohmann::json> newest_pack_for_app(const nlohmann::json& packs, std::string_view app);

// What a published list asks for.
struct PackListChoice {
    bool withdraw = false;           // `withdrawn` true, or no pack for this version
    std::optional<PackEntry> entry;  // the newest entry for this version otherwise
};
PackListChoice choose_ui_pack(const nlohmann::json& list);

// A pack file name the site may be asked for: not empty, holding neither "/" nor "..".
bool is_pack_file_name(std::string_view file);

// The highest seq ever installed on this computer (0 when the file is missing or unreadable), and
// its keeping (an atomic replace; throws the file error).
uint64_t highest_ui_pack_seq(const fs::path& data_dir);
void keep_highest_ui_pack_seq(const fs::path& data_dir, uint64_t seq);

// Where a check looks and what it writes with: the pack site (service_site of the account service
// address), this computer's data folder and the HTTP client it fetches with.
struct UiPackPlace {
    std::string site;
    fs::path data_dir;
    std::shared_ptr<const HttpClient> client;
};

// One check at `place`, as described above; gives the status (ui_pack_status) after it. File work
// and hashing run on `blocking`. Throws Error with the HTTP client's text, "the pack list is too
// large", "bad pack file name", the signature's error, "pack is too large", "pack checksum does not
// match", the unpacking's error or a file error.
boost::asio::awaitable<nlohmann::json> check_ui_pack(UiPackPlace place, std::shared_ptr<ActivePackSlot> slot,
                                                     BlockingPool& blocking);

}  // namespace corvane
