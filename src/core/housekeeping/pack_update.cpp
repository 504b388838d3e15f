/*
 * Runs one interface pack check as a coroutine: fetch the list, choose an entry or a withdrawal,
 * compare sequence numbers, verify the signature, fetch the archive, install it. Network waits
 * happen in the coroutine, while disk work, hashing and unpacking go to the blocking pool. The
 * shared slot holds the pack in use and is changed only after the files are in place. The
 * ui-pack-seq file outlives a withdrawal and sets the lowest number that may be installed.
 */
#include "core/housekeeping/pack_update.hpp"

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/app_version.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/housekeeping/active_pack.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kPackRequestLimit{60};

// Counts only a non-negative JSON integer: -1, 2.0 and "7" all read as 0. An entry with 0 is never
// installed, since the check wants more than the active number, which is at least 0.
uint64_t seq_member(const nlohmann::json& object) {
    auto it = object.find("seq");
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// GET `url` on the check's terms: 60 s for the whole request, a failing status as the client's text,
// at most `limit` bytes of body (a longer one, announced or arriving, is `too_large`).
asio::awaitable<std::string> fetch_at_most(const HttpClient& client, std::string url, size_t limit,
                                           const char* too_large) {
    HttpRequest request;
    // Copied rather than moved, because the error text below still needs the address.
    request.url = url;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPackRequestLimit);
    HttpResponse response = co_await client.send(std::move(request));
    if (response.status >= 400 && response.status <= 599) throw Error(http_status_error_text(response.status, url));
    uint64_t announced = 0;
    // The announced length lets an oversized body be refused before any of it is read. It is only
    // a hint: a text such as "12abc" or a number too large for 64 bits counts as 0, and the limit
    // is then enforced while reading.
    if (auto length = response.header("content-length")) {
        const std::string_view text = trim_ascii(*length);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
        if (ec != std::errc() || end != text.data() + text.size()) announced = 0;
        if (announced > limit) throw Error(too_large);
    }
    std::optional<std::string> body = co_await read_at_most(*response.body, limit, announced);
    if (!body) throw Error(too_large);
    co_return std::move(*body);
}

// The archive checked and unpacked, then put in place: the folder, pack.tar.gz (through
// pack.tar.gz.part), active.json and ui-pack-seq. Blocking.
std::shared_ptr<const ActivePack> install_pack(const fs::path& data_dir, const PackEntry& entry, const std::string& archive) {
    if (archive.size() > kMaxPackArchiveBytes) throw Error("pack is too large");
    // The signature covers this hash, not the archive itself, so this comparison is what ties the
    // downloaded bytes to the signed entry.
    if (sha256_hex(archive) != entry.sha256) throw Error("pack checksum does not match");
    auto pack = std::make_shared<ActivePack>();
    // Unpacked before the first write, so a malformed archive throws with the disk unchanged.
    pack->files = unpack_ui_pack(archive);
    pack->notes = entry.notes;
    pack->seq = entry.seq;

    const fs::path dir = ui_pack_dir(data_dir);
    create_dirs(dir);
    const fs::path part = dir / "pack.tar.gz.part";
    write_file(part, archive);
    std::error_code ec;
    fs::rename(part, dir / "pack.tar.gz", ec);
    if (ec) throw Error(ec.message());
    // The record is written after the archive's rename, so active.json names this pack only once
    // its bytes are in place.
    ActivePackRecord record{kAppVersion, entry.notes, entry.seq, entry.sha256, entry.sig};
    write_file_atomic(dir / "active.json", active_pack_record_text(record));
    // Raised, never lowered: putting pack 7 back when 7 is already the highest leaves the file
    // alone.
    if (entry.seq > highest_ui_pack_seq(data_dir)) keep_highest_ui_pack_seq(data_dir, entry.seq);
    return pack;
}

}  // namespace

PackEntry pack_entry_of(const nlohmann::json& entry) {
    PackEntry out;
    if (!entry.is_object()) return out;
    out.app = member_text(entry, "app");
    out.seq = seq_member(entry);
    out.sha256 = member_text(entry, "sha256");
    out.sig = member_text(entry, "sig");
    out.file = member_text(entry, "file");
    out.notes = member_text(entry, "notes");
    return out;
}

std::optional<nlohmann::json> newest_pack_for_app(const nlohmann::json& packs, std::string_view app) {
    if (!packs.is_array()) return std::nullopt;
    const nlohmann::json* best = nullptr;
    uint64_t best_seq = 0;
    for (const nlohmann::json& entry : packs) {
        if (!entry.is_object()) continue;
        auto it = entry.find("app");
        if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>() != app) continue;
        const uint64_t seq = seq_member(entry);
        // With numbers 3, 5, 5 the third entry wins, as an equal number replaces the earlier
        // choice.
        if (!best || seq >= best_seq) {
            best = &entry;
            best_seq = seq;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

// Sets either `withdraw` or `entry`, never both and never neither, which is why the check may
// dereference `entry` once `withdraw` is ruled out. `withdrawn` counts only as a JSON true and
// then outranks any packs listed. Valid JSON that is not an object also ends in a withdrawal.
PackListChoice choose_ui_pack(const nlohmann::json& list) {
    PackListChoice choice;
    if (list.is_object()) {
        auto withdrawn = list.find("withdrawn");
        if (withdrawn != list.end() && withdrawn->is_boolean() && withdrawn->get<bool>()) {
            choice.withdraw = true;
            return choice;
        }
        auto packs = list.find("packs");
        if (packs != list.end())
            if (std::optional<nlohmann::json> newest = newest_pack_for_app(*packs, kAppVersion))
                choice.entry = pack_entry_of(*newest);
    }
    choice.withdraw = !choice.entry;
    return choice;
}

// The name is appended to "/ui/" in the request address, so it must stay a single path part. Two
// dots in a row are refused anywhere, even in "a..b".
bool is_pack_file_name(std::string_view file) {
    return !file.empty() && file.find('/') == std::string_view::npos && file.find("..") == std::string_view::npos;
}

uint64_t highest_ui_pack_seq(const fs::path& data_dir) {
    try {
        const std::string text = read_file(data_dir / "ui-pack-seq");
        const std::string_view digits = trim_ascii(text);
        uint64_t seq = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
        // The whole trimmed text must be the number: "41\n" gives 41, "41x" gives 0.
        if (ec == std::errc() && end == digits.data() + digits.size()) return seq;
    } catch (const std::exception&) {
        // No pack was ever installed here.
    }
    return 0;
}

void keep_highest_ui_pack_seq(const fs::path& data_dir, uint64_t seq) {
    write_file_atomic(data_dir / "ui-pack-seq", std::to_string(seq) + "\n");
}

// `place` is taken by value, so its client stays alive in the coroutine across every wait;
// `blocking` is a plain reference and must outlive the check.
asio::awaitable<nlohmann::json> check_ui_pack(UiPackPlace place, std::shared_ptr<ActivePackSlot> slot,
                                              BlockingPool& blocking) {
    if (!interface_pack_public_key()) co_return ui_pack_status(*slot);
    const std::string site = std::move(place.site);
    const fs::path data_dir = std::move(place.data_dir);
    const HttpClient& client = *place.client;

    std::string list_text = co_await fetch_at_most(client, site + "/ui/pack.json", kMaxPackListBytes,
                                                   "the pack list is too large");
    nlohmann::json list = try_parse_json_strict(list_text);
    if (list.is_discarded()) throw Error(json_decode_error_text("the pack list is not JSON"));
    const PackListChoice choice = choose_ui_pack(list);
    if (choice.withdraw) {
        // The job owns copies of what it uses, as it runs on a pool thread.
        auto withdraw = [slot, data_dir] { withdraw_ui_pack(*slot, data_dir); };
        co_await run_blocking(blocking, std::move(withdraw));
        co_return ui_pack_status(*slot);
    }
    const PackEntry& entry = *choice.entry;
    std::shared_ptr<const ActivePack> active = slot->get();
    const uint64_t active_seq = active ? active->seq : 0;
    auto highest_job = [data_dir] { return highest_ui_pack_seq(data_dir); };
    const uint64_t highest = co_await run_blocking(blocking, std::move(highest_job));
    // With pack 5 active and 7 the highest, entry 6 is passed over. After a withdrawal the active
    // number is 0, so entry 7 can be installed again, but 6 still cannot.
    if (entry.seq <= active_seq || entry.seq < highest) co_return ui_pack_status(*slot);
    if (!is_pack_file_name(entry.file)) throw Error("bad pack file name");
    // Reports a bad signature by throwing, so the download below is not reached.
    verify_ui_pack_signature(kAppVersion, entry.seq, entry.sha256, entry.sig);

    std::string archive = co_await fetch_at_most(client, site + "/ui/" + entry.file, kMaxPackArchiveBytes,
                                                 "pack is too large");
    auto install_job = [data_dir, entry, archive = std::move(archive)] { return install_pack(data_dir, entry, archive); };
    std::shared_ptr<const ActivePack> pack = co_await run_blocking(blocking, std::move(install_job));
    // Reached only when the install returned, so a failed one leaves the previous pack in use.
    slot->put(std::move(pack));
    spdlog::info("interface pack {} installed", entry.seq);
    co_return ui_pack_status(*slot);
}

}  // namespace corvane
