/*
 * Moves an interface pack from disk into a shared slot, serves its files and status from there,
 * and withdraws it again. Loading publishes a pack only after its record, version, digest,
 * signature and unpacking have all passed, so readers never meet a half-built one. Readers take
 * their own reference first and then work without the lock.
 */
#include "core/housekeeping/active_pack.hpp"

#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/app_version.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"

namespace corvane {

// The returned reference keeps its pack alive even if the slot is changed or emptied right
// afterwards.
std::shared_ptr<const ActivePack> ActivePackSlot::get() const {
    std::shared_lock lock(mutex_);
    return pack_;
}

// The parameter outlives the local lock, so freeing a replaced pack's files does not hold up
// readers.
void ActivePackSlot::put(std::shared_ptr<const ActivePack> pack) {
    std::unique_lock lock(mutex_);
    pack_.swap(pack);
    // The pack that was held (now in `pack`) is let go after the lock.
}

std::shared_ptr<const ActivePack> ActivePackSlot::take() {
    std::unique_lock lock(mutex_);
    // Reading and emptying happen under one lock, so two callers cannot both receive the same
    // pack.
    return std::exchange(pack_, nullptr);
}

fs::path ui_pack_dir(const fs::path& data_dir) { return data_dir / "ui-pack"; }

std::optional<ActivePackRecord> read_active_pack_record(std::string_view text) {
    const nlohmann::json value = try_parse_json_strict(text);
    // Text that fails to parse is told apart from a valid JSON `null`, which gives a default
    // record below.
    if (value.is_discarded()) return std::nullopt;
    ActivePackRecord record;
    if (!value.is_object()) return record;
    record.app = member_text(value, "app");
    record.notes = member_text(value, "notes");
    record.sha256 = member_text(value, "sha256");
    record.sig = member_text(value, "sig");
    // Values such as -1, 2.5 or "3" are not unsigned integers and leave `seq` at 0.
    if (auto it = value.find("seq"); it != value.end() && it->is_number_unsigned()) record.seq = it->get<uint64_t>();
    return record;
}

std::string active_pack_record_text(const ActivePackRecord& record) {
    nlohmann::json value{{"app", record.app}, {"notes", record.notes}, {"seq", record.seq},
                         {"sha256", record.sha256}, {"sig", record.sig}};
    // The replace handler substitutes invalid UTF-8 in a member; the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void load_active_ui_pack(ActivePackSlot& slot, const fs::path& data_dir) {
    const fs::path dir = ui_pack_dir(data_dir);
    std::string text;
    try {
        text = read_file(dir / "active.json");
    } catch (const std::exception&) {
        return;  // no pack kept here (or none that can be read): nothing to do, nothing to say
    }
    // This return and the next leave the folder in place, unlike the failures further down.
    if (!utf8_valid(text)) return;
    std::optional<ActivePackRecord> record = read_active_pack_record(text);
    if (!record) return;
    // JSON that is not an object arrives here with an empty `app`, so it is handled as another
    // version's record.
    if (record->app != kAppVersion) {
        // A pack made for another version of the program: not this build's to judge.
        remove_all_quietly(dir);
        return;
    }
    try {
        const std::string archive = read_file(dir / "pack.tar.gz");
        // The signature check receives the digest, not the archive, so the digest must first be
        // matched to the bytes just read. Unpacking comes last and sees only an archive that
        // passed both checks.
        if (sha256_hex(archive) != record->sha256) throw Error("checksum changed on disk");
        verify_ui_pack_signature(kAppVersion, record->seq, record->sha256, record->sig);
        auto pack = std::make_shared<ActivePack>();
        pack->files = unpack_ui_pack(archive);
        pack->notes = record->notes;
        pack->seq = record->seq;
        spdlog::info("interface pack {} in use", record->seq);
        // Publishing is the final step, so a failure above leaves the slot as it was.
        slot.put(std::move(pack));
    } catch (const std::exception& e) {
        spdlog::warn("interface pack on disk not used: {}", e.what());
        remove_all_quietly(dir);
    }
}

std::optional<std::string> ui_pack_file(const ActivePackSlot& slot, std::string_view name) {
    std::shared_ptr<const ActivePack> pack = slot.get();
    if (!pack) return std::nullopt;
    auto it = pack->files.find(std::string(name));
    if (it == pack->files.end()) return std::nullopt;
    // The text is copied out because the pack may be freed once this function's reference ends.
    return it->second;
}

nlohmann::json ui_pack_status(const ActivePackSlot& slot) {
    // One reference serves both `notes` and `seq`, so they belong to the same pack even during a
    // swap.
    std::shared_ptr<const ActivePack> pack = slot.get();
    return nlohmann::json{{"app", kAppVersion},
                          {"enabled", interface_pack_public_key().has_value()},
                          {"notes", pack ? pack->notes : std::string()},
                          {"seq", pack ? pack->seq : 0}};
}

void withdraw_ui_pack(ActivePackSlot& slot, const fs::path& data_dir) {
    // The slot is emptied first, so new look-ups miss the pack before its folder goes. The folder
    // is removed even if the slot was already empty.
    std::shared_ptr<const ActivePack> held = slot.take();
    remove_all_quietly(ui_pack_dir(data_dir));
    if (held) spdlog::info("interface pack withdrawn; built-in screens in use");
}

}  // namespace corvane
