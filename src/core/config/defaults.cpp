#include "core/config/defaults.hpp"

#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

CVN_RECORD(Defaults, field("all", &Defaults::all), field("devices", &Defaults::devices))

}  // namespace corvane::rec

namespace corvane {

namespace {

constexpr size_t kSlots = 3;

// The stored form: every list cleaned, computers without a slot left out.
Defaults cleaned(const Defaults& d) {
    Defaults out;
    out.all = normalize_slots(d.all);
    for (const auto& [node, slots] : d.devices) {
        std::vector<std::string> list = normalize_slots(slots);
        if (!list.empty()) out.devices.emplace(node, std::move(list));
    }
    return out;
}

}  // namespace

std::vector<std::string> normalize_slots(const std::vector<std::string>& slots) {
    std::vector<std::string> out;
    for (size_t i = 0; i < slots.size() && i < kSlots; ++i) out.emplace_back(trim_whitespace(slots[i]));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::vector<std::string> default_choices_for_device(const Defaults& defaults, std::string_view node_id) {
    std::vector<std::string> list;
    auto own = defaults.devices.find(std::string(node_id));
    if (own != defaults.devices.end()) list = normalize_slots(own->second);
    if (list.empty()) list = normalize_slots(defaults.all);
    std::vector<std::string> out;
    for (std::string& slot : list)
        if (!slot.empty()) out.push_back(std::move(slot));
    return out;
}

namespace {

// The JSON form as stored: `all`, then `devices` by node id in byte order.
nlohmann::ordered_json defaults_to_json(const Defaults& defaults) { return record_to_json(defaults); }

constexpr const char* kFileName = "defaults.json";
constexpr const char* kUnreadableName = "defaults.json.unreadable";

}  // namespace

std::optional<Defaults> read_defaults(const fs::path& account_dir) {
    // Missing is the common case (nothing chosen yet): no exception for it.
    auto text = read_file_if_exists(account_dir / kFileName);
    if (!text) return std::nullopt;
    return read_json_document<Defaults>(*text);
}

std::optional<Defaults> load_defaults(const fs::path& account_dir) {
    try {
        return read_defaults(account_dir);
    } catch (const std::exception& e) {
        // Treated as nothing chosen yet; the file stays for the person to mend until a choice replaces it.
        spdlog::warn("{} does not read; no default models are chosen: {}", (account_dir / kFileName).string(),
                     e.what());
        return std::nullopt;
    }
}

Defaults defaults_for_change(const fs::path& account_dir) {
    const fs::path file = account_dir / kFileName;
    try {
        return read_defaults(account_dir).value_or(Defaults{});
    } catch (const std::exception& e) {
        // The change replaces it (and the other computers take the new file); what it held is kept
        // beside it, where it is not synced, for the person to look at.
        const fs::path aside = account_dir / kUnreadableName;
        std::error_code ec;
        fs::rename(file, aside, ec);
        if (ec)
            throw Error("defaults.json does not read and cannot be set aside as defaults.json.unreadable (" +
                        ec.message() + "): " + e.what());
        spdlog::warn("{} does not read; kept as {} and replaced by the new choices: {}", file.string(), aside.string(),
                     e.what());
        return Defaults{};
    }
}

namespace {

// One reading, change and save of defaults.json at a time in this process: two windows saving at once
// each keep their change, and a first seed never lands over a choice saved meanwhile.
std::mutex& defaults_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Under defaults_file_mutex. A temporary file of its own per save, so two saves never write into one.
// The members of the file there that this copy does not know stay in it, after its own: a newer copy
// of the program may have written them, and peer sync carries this file back to it.
void write_defaults(const Defaults& defaults, const fs::path& account_dir) {
    const fs::path file = account_dir / kFileName;
    nlohmann::ordered_json json = defaults_to_json(cleaned(defaults));
    if (std::optional<std::string> before = read_file_if_exists(file)) {
        const nlohmann::ordered_json old = nlohmann::ordered_json::parse(*before, nullptr, false);
        if (old.is_object())
            for (const auto& [key, value] : old.items())
                if (!rec::names_field<Defaults>(key)) json[key] = value;
    }
    write_file_atomic_fresh(file, json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0644);
}

}  // namespace

void save_defaults(const Defaults& defaults, const fs::path& account_dir) {
    std::lock_guard lock(defaults_file_mutex());
    write_defaults(defaults, account_dir);
}

Defaults change_defaults(const fs::path& account_dir, const std::function<void(Defaults&)>& change) {
    std::lock_guard lock(defaults_file_mutex());
    Defaults defaults = defaults_for_change(account_dir);
    change(defaults);
    write_defaults(defaults, account_dir);
    return defaults;
}

bool seed_defaults_if_missing(const Defaults& seed, const fs::path& account_dir) {
    std::lock_guard lock(defaults_file_mutex());
    // A file that is there but does not read is left too: the other computers would take the seed.
    if (exists_itself(account_dir / kFileName)) return false;
    write_defaults(seed, account_dir);
    return true;
}

}  // namespace corvane
