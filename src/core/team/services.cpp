#include "core/team/services.hpp"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/change_stamp.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/common/url.hpp"
#include "core/config/records_codec.hpp"

namespace corvane {
namespace {

// An entry this copy of the program cannot read (a `kind` or a `locality` that only a newer copy
// knows, say): passed over here, but kept in the file as it came, so that the file this computer
// writes and peer sync sends on still holds it for the computers that read it.
struct KeptEntry {
    std::string text;                // the entry's JSON text as it stood in the file
    std::optional<int64_t> changed;  // its `changed`, when that much of it reads
    bool operator==(const KeptEntry&) const = default;
};

// The file as read here: the entries that read and those kept as they came, never one id in both.
struct ServicesRead {
    ServiceMap services;
    std::map<std::string, KeptEntry> kept;
    bool operator==(const ServicesRead&) const = default;
};

// One entry's JSON text, read on its own after the file around it.
struct EntryText {
    std::string text;
};

// The file as it stands: each entry's text, so that one that does not read leaves the others.
struct ServicesText {
    std::map<std::string, EntryText> services;
};

// As much of an entry as ranks it against another.
struct EntryChanged {
    int64_t changed = 0;
};

}  // namespace
}  // namespace corvane

namespace corvane::rec {

template <>
struct Codec<EntryText> {
    static EntryText read_json(JsonReader& r) { return EntryText{std::string(r.value_text())}; }
};

CVN_RECORD(ServiceEntry, required("changed", &ServiceEntry::changed), field("removed", &ServiceEntry::removed),
           omit_in_json("config", &ServiceEntry::config), omit_in_json("key_sealed", &ServiceEntry::key_sealed))
CVN_RECORD(ServicesText, field("services", &ServicesText::services))
CVN_RECORD(EntryChanged, required("changed", &EntryChanged::changed))

}  // namespace corvane::rec

namespace corvane {

namespace {

constexpr const char* kFileName = "services.json";
constexpr const char* kUnreadableName = "services.json.unreadable";

// The `changed` of a kept entry, when it reads.
std::optional<int64_t> changed_of(std::string_view entry_text) {
    try {
        return read_json_document<EntryChanged>(entry_text).changed;
    } catch (const Error&) {
        return std::nullopt;  // such an entry ranks below every other (rank_of)
    }
}

// The entries of a services.json text, each read on its own: one that does not read is kept as it
// came, with a warning naming `what`. Throws Error when the text is not such a file at all (not
// JSON, or no object of entries under "services").
ServicesRead read_services(std::string_view text, std::string_view what) {
    ServicesRead out;
    for (auto& [id, entry] : read_json_document<ServicesText>(text).services) {
        try {
            out.services.emplace(id, read_json_document<ServiceEntry>(entry.text));
        } catch (const Error& e) {
            spdlog::warn("{}: the shared service {} does not read here and is passed over (it stays in the file): {}",
                         what, id, e.what());
            std::optional<int64_t> changed = changed_of(entry.text);
            out.kept.emplace(id, KeptEntry{std::move(entry.text), changed});
        }
    }
    return out;
}

// The services a text lists; none (logged, naming `what`) when it does not read.
ServicesRead read_or_empty(std::string_view text, std::string_view what) {
    try {
        return read_services(text, what);
    } catch (const std::exception& e) {
        spdlog::warn("{} does not read; taken as listing no shared services: {}", what, e.what());
        return {};
    }
}

// The host part of a service address, as the shareability rules judge it: an address written
// without a scheme ("api.example.com/v1") is read as http; one that does not read gives "".
Url service_address(std::string_view url) {
    const std::string text = url.find("://") == std::string_view::npos ? "http://" + std::string(url) : std::string(url);
    return try_parse_url(text).value_or(Url{});
}

// Whether a dot-separated part is a whole number from 16 to 31.
bool private_172_part(std::string_view part) {
    if (part.empty()) return false;
    int value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        if (value < 1000) value = value * 10 + (c - '0');
    }
    return value >= 16 && value <= 31;
}

// The file's text: ids in byte order, the entries that read as the record writes them, the kept ones
// as they came (a member given twice keeping its later value). Throws Error when a text is not valid
// UTF-8.
std::string file_text(const ServicesRead& file) {
    try {
        std::map<std::string, nlohmann::ordered_json> entries;
        for (const auto& [id, entry] : file.services) entries.emplace(id, record_to_json(entry));
        for (const auto& [id, entry] : file.kept) entries.emplace(id, nlohmann::ordered_json::parse(entry.text));
        nlohmann::ordered_json services = nlohmann::ordered_json::object();
        for (auto& [id, entry] : entries) services[id] = std::move(entry);
        nlohmann::ordered_json root = nlohmann::ordered_json::object();
        root["services"] = std::move(services);
        return root.dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

}  // namespace

ServiceMap services_from_json_text(std::string_view text) { return read_services(text, "services.json").services; }

std::string services_to_text(const ServiceMap& services) { return file_text(ServicesRead{services, {}}); }

namespace {

// One reading, change and save of services.json at a time in this process: a removal, a received
// copy's merge and a publication each read the file after the one before it was saved, so none of
// them writes back entries another has changed meanwhile.
std::mutex& services_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The entries of the file's text. A text that does not read is set aside as services.json.unreadable:
// the next save would write over it, so what it held is kept beside it for the person to look at.
// Under services_file_mutex.
ServicesRead read_or_set_aside(const fs::path& account_dir, const std::string& text) {
    const fs::path file = account_dir / kFileName;
    try {
        return read_services(text, file.string());
    } catch (const std::exception& e) {
        const fs::path aside = account_dir / kUnreadableName;
        std::error_code ec;
        fs::rename(file, aside, ec);
        if (ec)
            spdlog::warn("{} does not read and cannot be set aside ({}); taken as listing no shared services: {}",
                         file.string(), ec.message(), e.what());
        else
            spdlog::warn("{} does not read; kept as {} and taken as listing no shared services: {}", file.string(),
                         aside.string(), e.what());
        return {};
    }
}

// load_services under services_file_mutex, with the entries kept as they came.
ServicesRead load_locked(const fs::path& account_dir) {
    const fs::path file = account_dir / kFileName;
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(file);
    } catch (const std::exception& e) {
        // Never taken as empty: the save that follows a load would drop the other computers' entries.
        throw Error(file.string() + ": " + e.what());
    }
    if (!text) return {};
    return read_or_set_aside(account_dir, *text);
}

// Under services_file_mutex. Each save has a temporary file of its own, so two saves never write
// into one.
void save_locked(const ServicesRead& file, const fs::path& account_dir, unsigned mode) {
    write_file_atomic_fresh(account_dir / kFileName, file_text(file), mode);
}

// How an entry ranks against another of its id: by `changed`, a kept entry whose `changed` does not
// read below every other.
int64_t rank_of(const KeptEntry& entry) { return entry.changed.value_or(std::numeric_limits<int64_t>::min()); }

// Takes the received entries into `merged`: for every id the greater `changed` wins, the entry
// already there on a tie, whether or not this copy can read either of them.
void take_newer(ServicesRead& merged, ServicesRead received) {
    auto here_wins = [&merged](const std::string& id, int64_t changed) {
        if (auto it = merged.services.find(id); it != merged.services.end()) return it->second.changed >= changed;
        if (auto it = merged.kept.find(id); it != merged.kept.end()) return rank_of(it->second) >= changed;
        return false;
    };
    for (auto& [id, entry] : received.services) {
        if (here_wins(id, entry.changed)) continue;
        merged.kept.erase(id);
        merged.services[id] = std::move(entry);
    }
    for (auto& [id, entry] : received.kept) {
        if (here_wins(id, rank_of(entry))) continue;
        merged.services.erase(id);
        merged.kept[id] = std::move(entry);
    }
}

}  // namespace

ServiceMap load_services(const fs::path& account_dir) {
    std::lock_guard lock(services_file_mutex());
    return load_locked(account_dir).services;
}

void save_services(const ServiceMap& services, const fs::path& account_dir) {
    std::lock_guard lock(services_file_mutex());
    save_locked(ServicesRead{services, {}}, account_dir, 0644);
}

namespace {

// change_services on the file with its kept entries.
bool change_file(const fs::path& account_dir, const std::function<bool(ServicesRead&)>& change) {
    std::lock_guard lock(services_file_mutex());
    ServicesRead file = load_locked(account_dir);
    if (!change(file)) return false;
    save_locked(file, account_dir, 0644);
    return true;
}

}  // namespace

bool change_services(const fs::path& account_dir, const std::function<bool(ServiceMap&)>& change) {
    return change_file(account_dir, [&change](ServicesRead& file) {
        if (!change(file.services)) return false;
        // What this copy cannot read it cannot judge either: a publication here never writes over it.
        for (const auto& [id, entry] : file.kept) file.services.erase(id);
        return true;
    });
}

void remove_shared_service(const fs::path& account_dir, std::string_view provider_id) {
    const bool removed = change_file(account_dir, [id = std::string(provider_id)](ServicesRead& file) {
        auto it = file.services.find(id);
        // The person took the service away here: an entry this copy cannot read is marked removed
        // too, so that the removal reaches the other computers.
        const bool live = it != file.services.end() ? !it->second.removed : file.kept.erase(id) > 0;
        if (!live) return false;
        file.services[id] = ServiceEntry{.changed = now_millis(), .removed = true, .config = std::nullopt, .key_sealed = std::nullopt};
        return true;
    });
    if (removed) changes::raise_change_stamp();
}

bool merge_received_services(const fs::path& account_dir, std::string_view received_text) {
    std::lock_guard lock(services_file_mutex());
    const fs::path file = account_dir / kFileName;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    unsigned mode = 0644;
    if (status.type() == fs::file_type::regular)
        mode = static_cast<unsigned>(status.permissions() & fs::perms::mask) & 0777;
    else if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::none)
        return false;  // a link or a folder stands there: passed over, never written through
    // The file system's text when the copy here cannot be read: it is never merged as if it were empty.
    std::optional<std::string> text = read_file_if_exists(file);
    const ServicesRead local = text ? read_or_set_aside(account_dir, *text) : ServicesRead{};
    ServicesRead merged = local;
    take_newer(merged, read_or_empty(received_text, "the received services.json"));
    if (merged == local) return false;
    save_locked(merged, account_dir, mode);
    return true;
}

std::string merge_services(std::string_view local_text, std::string_view received_text) {
    ServicesRead merged = read_or_empty(local_text, "the local services.json");
    take_newer(merged, read_or_empty(received_text, "the received services.json"));
    try {
        return file_text(merged);
    } catch (const std::exception& e) {
        // Keeping the local file as it was loses nothing of ours; the received entries come again.
        spdlog::warn("cannot write the merged services.json; the local one is kept: {}", e.what());
        return std::string(local_text);
    }
}

bool same_provider_config(const ProviderConfig& a, const ProviderConfig& b) {
    try {
        return record_to_json(a).dump() == record_to_json(b).dump();
    } catch (const nlohmann::json::exception&) {
        return a == b;  // a text that is not UTF-8 cannot be written; the records compare the same way
    }
}

bool is_shareable_service(std::string_view provider_id, const ProviderConfig& provider) {
    if (provider_id == "local" || provider_id == "starter" || provider_id.starts_with("pc-")) return false;
    if (provider.locality != Locality::cloud || provider.kind == ProviderKind::ollama) return false;
    const Url address = service_address(provider.base_url);
    // An address written as a number is shared only when it leads elsewhere than this computer and
    // its network (an IPv6 form that carries an IPv4 address is judged as that address).
    if (const std::optional<IpAddress> ip = parse_ip_address(address.host))
        return address_scope(*ip) == AddressScope::global;
    const std::string& host = address.host;
    if (host.empty() || host == "localhost" || host.starts_with("127.") || host.starts_with("10.") ||
        host.starts_with("192.168.") || host.ends_with(".local"))
        return false;
    if (host.starts_with("172.")) {
        std::string_view second = std::string_view(host).substr(4);
        second = second.substr(0, second.find('.'));
        if (private_172_part(second)) return false;
    }
    return true;
}

}  // namespace corvane
