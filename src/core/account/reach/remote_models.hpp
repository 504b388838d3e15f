// What another computer of the account answers about its models, read without trusting it: its
// answer to GET /api/models?own=1 turned into its model values or a reason a person can read, the
// values worth offering here marked with the computer they live on, and the account's computers
// that lack their copy of the account key. Pure functions: no state, no network, never throw.
#pragma once
#include <exception>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// The model values a computer answered, or the reason it could not be asked.
using RemoteModels = std::variant<std::vector<nlohmann::json>, std::string>;

// A computer that could not be asked: its name and the reason.
struct ElsewhereProblem {
    std::string name;
    std::string reason;
    bool operator==(const ElsewhereProblem&) const = default;
};

// By node id.
using ElsewhereProblems = std::map<std::string, ElsewhereProblem>;

// The reason for a computer that gave no answer within `seconds`.
std::string no_answer_reason(const std::string& name, long long seconds);

// "This device needs your password once to use <name>. Settings › Your devices.": this device
// lacks the account's key.
std::string locked_device_reason(const std::string& name);

// The reason for a failure to reach the computer: an Error with status 423 (this device lacks the
// account's key) becomes the password hint; any other failure keeps its own text.
std::string unreachable_reason(const std::string& name, const std::exception& failure);

// "<name> needs your password once. Open Corvane on <name>, then Settings › Your devices.": the
// other computer does not hold the account's key itself.
std::string keyless_computer_reason(const std::string& name);

// The computer's answer: a 2xx status with a JSON array gives its values; everything else a reason.
RemoteModels read_remote_models(const std::string& name, int status, const std::string& body);

// The values worth offering here, in order, each with `key` "@<node id>/<its key>", `node` and
// `node_name` set: left out are values without a text `key`, the account's starter models, models
// of providers that reach yet another computer ("pc-..."), and cloud models whose `model` is among
// `own_cloud_models` (this computer offers them itself).
std::vector<nlohmann::json> take_remote_models(const std::vector<nlohmann::json>& values, const std::string& node_id,
                                               const std::string& name, const std::set<std::string>& own_cloud_models);

// Whether two lists differ for the menus: their sorted "<key>|<label>" texts differ.
bool models_differ(const std::vector<nlohmann::json>& before, const std::vector<nlohmann::json>& after);

// The entries of the account's computers that never get asked for lack of their key copy, from the
// account service's computer list ({"nodes": [...]}): each {"name", "node", "reason"}; this computer
// (`own_node_id`) and phones are left out.
std::vector<nlohmann::json> keyless_computer_entries(const nlohmann::json& account_nodes,
                                                     const std::string& own_node_id);

}  // namespace corvane
