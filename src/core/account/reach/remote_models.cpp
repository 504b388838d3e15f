/*
 * Turns what another computer answered about its models into entries for this one, or into a
 * sentence for a person. read_remote_models sorts an answer by status and body, take_remote_models
 * filters and marks such values, and models_differ compares two lists. keyless_computer_entries
 * works from the account's computer list instead and shares its wording with the locked case of
 * read_remote_models. Nothing is kept between calls.
 */
#include "core/record/members.hpp"
#include "core/account/reach/remote_models.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"

namespace corvane {

namespace {


std::optional<nlohmann::json> parse_quietly(const std::string& body) {
    try {
        return parse_json_strict(body);
    } catch (const std::exception&) {
        // not JSON: the answer holds no error text to read
        return std::nullopt;
    }
}

std::vector<std::string> signature(const std::vector<nlohmann::json>& models) {
    std::vector<std::string> out;
    out.reserve(models.size());
    for (const auto& m : models) out.push_back(member_text(m, "key") + "|" + member_text(m, "label"));
    // Sorted so that a mere change of order is no difference. A repeated model still counts twice,
    // and a change in fields other than key and label goes unnoticed.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::string no_answer_reason(const std::string& name, long long seconds) {
    return fmt::format("{} did not answer within {} seconds. It may be off, asleep or offline.", name, seconds);
}

std::string locked_device_reason(const std::string& name) {
    return fmt::format("This device needs your password once to use {}. Settings › Your devices.", name);
}

std::string unreachable_reason(const std::string& name, const std::exception& failure) {
    if (const auto* error = dynamic_cast<const Error*>(&failure); error && error->status() == 423)
        return locked_device_reason(name);
    return failure.what();
}

std::string keyless_computer_reason(const std::string& name) {
    return fmt::format("{} needs your password once. Open Corvane on {}, then Settings › Your devices.", name, name);
}

RemoteModels read_remote_models(const std::string& name, int status, const std::string& body) {
    std::optional<nlohmann::json> parsed = parse_quietly(body);
    if (status >= 200 && status <= 299) {
        // Only the outer array is checked; its elements may still be of any JSON type.
        if (!parsed || !parsed->is_array()) return fmt::format("{} answered, but not with its model list.", name);
        return parsed->get<std::vector<nlohmann::json>>();
    }
    // Decided before the body's error text is read, so a 401 gives this sentence whatever the body
    // says.
    if (status == 401)
        return fmt::format("{} refused this device's key. Open Corvane on {} once so it can renew it.", name, name);
    std::string detail;
    if (parsed)
        if (const std::string* error = json_text(*parsed, "error"); error && !error->empty()) {
            // Status and text must both fit; a 423 with another text gets the general sentence.
            // Status 500 with the error "busy" from Desk gives "Desk answered with an error (500):
            // busy", and without a text it ends after the bracket.
            if (status == 423 && *error == "locked") return keyless_computer_reason(name);
            detail = ": " + *error;
        }
    return fmt::format("{} answered with an error ({}){}", name, status, detail);
}

std::vector<nlohmann::json> take_remote_models(const std::vector<nlohmann::json>& values, const std::string& node_id,
                                               const std::string& name, const std::set<std::string>& own_cloud_models) {
    std::vector<nlohmann::json> out;
    for (const auto& value : values) {
        const std::string key = member_text(value, "key");
        const std::string provider = member_text(value, "provider");
        if (key.empty() || provider == "starter" || provider.starts_with("pc-")) continue;
        const std::string* locality = json_text(value, "locality");
        const bool local = locality && *locality == "local";
        // A missing locality counts as cloud. The comparison goes by `model`, not by key, and a
        // local model is kept even if its name is among the cloud ones.
        if (!local) {
            const std::string* model = json_text(value, "model");
            if (model && own_cloud_models.contains(*model)) continue;
        }
        nlohmann::json taken = value;
        // The node id keeps equal keys of two computers apart: "m" on node n1 becomes "@n1/m".
        // Fields not set here stay as the computer gave them.
        taken["key"] = "@" + node_id + "/" + key;
        taken["node"] = node_id;
        taken["node_name"] = name;
        out.push_back(std::move(taken));
    }
    return out;
}

bool models_differ(const std::vector<nlohmann::json>& before, const std::vector<nlohmann::json>& after) {
    return signature(before) != signature(after);
}

std::vector<nlohmann::json> keyless_computer_entries(const nlohmann::json& account_nodes,
                                                     const std::string& own_node_id) {
    std::vector<nlohmann::json> out;
    const nlohmann::json* nodes = json_member(account_nodes, "nodes");
    if (!nodes || !nodes->is_array()) return out;
    for (const auto& node : *nodes) {
        if (!node.is_object()) continue;
        const std::string node_id = member_text(node, "node_id");
        if (node_id == own_node_id || member_text(node, "kind") == "phone") continue;
        const std::string* named = json_text(node, "name");
        const std::string name = named ? *named : "Another computer";
        // A computer with a wrapped key needs no entry, so only those where it is empty go on to
        // the list.
        if (!member_text(node, "wrapped_key").empty()) continue;
        out.push_back(nlohmann::json{
            {"node", node_id},
            {"name", name},
            {"reason", keyless_computer_reason(name)}});
    }
    return out;
}

}  // namespace corvane
