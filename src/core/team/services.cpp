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

// The whole file: provider id to entry.
struct ServicesFile {
    ServiceMap services;
};

}  // namespace
}  // namespace corvane

namespace corvane::rec {

CVN_RECORD(ServiceEntry, required("changed", &ServiceEntry::changed), field("removed", &ServiceEntry::removed),
           omit_in_json("config", &ServiceEntry::config), omit_in_json("key_sealed", &ServiceEntry::key_sealed))
CVN_RECORD(ServicesFile, field("services", &ServicesFile::services))

}  // namespace corvane::rec

namespace corvane {

namespace {

constexpr const char* kFileName = "services.json";
constexpr const char* kUnreadableName = "services.json.unreadable";

// The services a text lists; none (logged, naming `what`) when it does not read.
ServiceMap read_or_empty(std::string_view text, std::string_view what) {
    try {
        return services_from_json_text(text);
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

}  // namespace

ServiceMap services_from_json_text(std::string_view text) { return read_json_document<ServicesFile>(text).services; }

namespace {

nlohmann::ordered_json services_to_json(const ServiceMap& services) { return record_to_json(ServicesFile{services}); }

}  // namespace

std::string services_to_text(const ServiceMap& services) {
    try {
        return services_to_json(services).dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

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
ServiceMap read_or_set_aside(const fs::path& account_dir, const std::string& text) {
    try {
        return services_from_json_text(text);
    } catch (const std::exception& e) {
        const fs::path file = account_dir / kFileName;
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

// load_services under services_file_mutex.
ServiceMap load_locked(const fs::path& account_dir) {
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
void save_locked(const ServiceMap& services, const fs::path& account_dir, unsigned mode) {
    write_file_atomic_fresh(account_dir / kFileName, services_to_text(services), mode);
}

// Takes the received entries into `merged`: for every id the greater `changed` wins, the entry
// already there on a tie.
void take_newer(ServiceMap& merged, ServiceMap received) {
    for (auto& [id, entry] : received) {
        auto local = merged.find(id);
        if (local != merged.end() && local->second.changed >= entry.changed) continue;
        merged[id] = std::move(entry);
    }
}

}  // namespace

ServiceMap load_services(const fs::path& account_dir) {
    std::lock_guard lock(services_file_mutex());
    return load_locked(account_dir);
}

void save_services(const ServiceMap& services, const fs::path& account_dir) {
    std::lock_guard lock(services_file_mutex());
    save_locked(services, account_dir, 0644);
}

bool change_services(const fs::path& account_dir, const std::function<bool(ServiceMap&)>& change) {
    std::lock_guard lock(services_file_mutex());
    ServiceMap services = load_locked(account_dir);
    if (!change(services)) return false;
    save_locked(services, account_dir, 0644);
    return true;
}

void remove_shared_service(const fs::path& account_dir, std::string_view provider_id) {
    const bool removed = change_services(account_dir, [provider_id](ServiceMap& services) {
        auto it = services.find(std::string(provider_id));
        if (it == services.end() || it->second.removed) return false;
        it->second = ServiceEntry{.changed = now_millis(), .removed = true, .config = std::nullopt, .key_sealed = std::nullopt};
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
    const ServiceMap local = text ? read_or_set_aside(account_dir, *text) : ServiceMap{};
    ServiceMap merged = local;
    take_newer(merged, read_or_empty(received_text, "the received services.json"));
    if (merged == local) return false;
    save_locked(merged, account_dir, mode);
    return true;
}

std::string merge_services(std::string_view local_text, std::string_view received_text) {
    ServiceMap merged = read_or_empty(local_text, "the local services.json");
    take_newer(merged, read_or_empty(received_text, "the received services.json"));
    try {
        return services_to_text(merged);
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
