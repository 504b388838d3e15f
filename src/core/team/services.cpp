#include "core/team/services.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/common/change_stamp.hpp"
#include "core/record/record_io.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/times.hpp"

namespace corvane {

namespace {

constexpr const char* kFileName = "services.json";

ServiceEntry entry_from_json(const nlohmann::json& value) {
    if (!value.is_object()) throw Error("invalid type: expected struct Entry");
    ServiceEntry entry;
    auto changed = value.find("changed");
    if (changed == value.end()) throw Error("missing field `changed`");
    if (changed->is_number_unsigned()) {
        if (changed->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw Error("invalid value: `changed` is out of range");
        entry.changed = static_cast<int64_t>(changed->get<uint64_t>());
    } else if (changed->is_number_integer()) {
        entry.changed = changed->get<int64_t>();
    } else {
        throw Error("invalid type: `changed` must be an integer");
    }
    if (auto removed = value.find("removed"); removed != value.end()) {
        if (!removed->is_boolean()) throw Error("invalid type: `removed` must be a boolean");
        entry.removed = removed->get<bool>();
    }
    if (auto config = value.find("config"); config != value.end() && !config->is_null())
        entry.config = record_from_json<ProviderConfig>(*config);
    if (auto key = value.find("key_sealed"); key != value.end() && !key->is_null()) {
        if (!key->is_string()) throw Error("invalid type: `key_sealed` must be a string");
        entry.key_sealed = key->get<std::string>();
    }
    return entry;
}

nlohmann::ordered_json entry_to_json(const ServiceEntry& entry) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["changed"] = entry.changed;
    out["removed"] = entry.removed;
    if (entry.config) out["config"] = record_to_json(*entry.config);
    if (entry.key_sealed) out["key_sealed"] = *entry.key_sealed;
    return out;
}

ServiceMap read_or_empty(std::string_view text) {
    try {
        return services_from_json_text(text);
    } catch (const std::exception&) {
        return {};
    }
}

// The host part of a service address, as the shareability rules judge it.
std::string host_of(std::string_view url) {
    std::string_view rest = url;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest = rest.substr(scheme + 3);
        if (size_t again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
    }
    rest = rest.substr(0, rest.find('/'));
    rest = rest.substr(0, rest.find(':'));
    return ascii_lower(rest);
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

ServiceMap services_from_json_text(std::string_view text) {
    const nlohmann::json doc = parse_json_strict(text);
    if (!doc.is_object()) throw Error("invalid type: expected struct File");
    ServiceMap services;
    auto list = doc.find("services");
    if (list == doc.end()) return services;
    if (!list->is_object()) throw Error("invalid type: `services` must be a map");
    for (const auto& [id, value] : list->items()) services.emplace(id, entry_from_json(value));
    return services;
}

nlohmann::ordered_json services_to_json(const ServiceMap& services) {
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& [id, entry] : services) list[id] = entry_to_json(entry);
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["services"] = std::move(list);
    return doc;
}

std::string services_to_text(const ServiceMap& services) {
    try {
        return services_to_json(services).dump(2);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

ServiceMap load_services(const fs::path& account_dir) {
    try {
        std::optional<std::string> text = read_file_if_exists(account_dir / kFileName);
        if (!text) return {};
        return read_or_empty(*text);
    } catch (const std::exception&) {
        return {};
    }
}

void save_services(const ServiceMap& services, const fs::path& account_dir) {
    write_file_atomic(account_dir / kFileName, services_to_text(services));
}

void remove_shared_service(const fs::path& account_dir, std::string_view provider_id) {
    ServiceMap services = load_services(account_dir);
    auto it = services.find(std::string(provider_id));
    if (it == services.end() || it->second.removed) return;
    it->second = ServiceEntry{.changed = now_millis(), .removed = true, .config = std::nullopt, .key_sealed = std::nullopt};
    save_services(services, account_dir);
    changes::raise_change_stamp();
}

std::string merge_services(std::string_view local_text, std::string_view received_text) {
    ServiceMap merged = read_or_empty(local_text);
    for (auto& [id, received] : read_or_empty(received_text)) {
        auto local = merged.find(id);
        if (local != merged.end() && local->second.changed >= received.changed) continue;
        merged[id] = std::move(received);
    }
    try {
        return services_to_text(merged);
    } catch (const std::exception&) {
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
    const std::string host = host_of(provider.base_url);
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
