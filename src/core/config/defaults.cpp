#include "core/config/defaults.hpp"

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

constexpr size_t kSlots = 3;

std::vector<std::string> string_list(const nlohmann::json& value, const std::string& what) {
    if (!value.is_array()) throw Error("invalid type: " + std::string(value.type_name()) + ", expected a sequence for `" + what + "`");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const nlohmann::json& item : value) {
        if (!item.is_string())
            throw Error("invalid type: " + std::string(item.type_name()) + ", expected a string in `" + what + "`");
        out.push_back(item.get<std::string>());
    }
    return out;
}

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

Defaults defaults_from_json(const nlohmann::json& value) {
    if (!value.is_object()) throw Error("invalid type: " + std::string(value.type_name()) + ", expected struct Defaults");
    Defaults out;
    if (auto it = value.find("all"); it != value.end()) out.all = string_list(*it, "all");
    if (auto it = value.find("devices"); it != value.end()) {
        if (!it->is_object()) throw Error("invalid type: " + std::string(it->type_name()) + ", expected a map for `devices`");
        for (const auto& [node, slots] : it->items()) out.devices.emplace(node, string_list(slots, "devices"));
    }
    return out;
}

nlohmann::ordered_json defaults_to_json(const Defaults& defaults) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["all"] = defaults.all;
    nlohmann::ordered_json devices = nlohmann::ordered_json::object();
    for (const auto& [node, slots] : defaults.devices) devices[node] = slots;  // std::map: byte order
    j["devices"] = std::move(devices);
    return j;
}

std::optional<Defaults> load_defaults(const fs::path& account_dir) {
    try {
        return defaults_from_json(parse_json_strict(read_file(account_dir / "defaults.json")));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void save_defaults(const Defaults& defaults, const fs::path& account_dir) {
    const std::string text =
        defaults_to_json(cleaned(defaults)).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    write_file_atomic(account_dir / "defaults.json", text);
}

}  // namespace corvane
