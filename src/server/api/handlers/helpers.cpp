/*
 * Decides whether an agent may take a name, and words the outcome of a provider key test for a
 * person. Names are compared in one normalized form against the agents found by a scan. A key test
 * ends in one of the two friendly_provider_error overloads: a model list becomes the names to
 * show, or a refusal when it is empty, and an error text is sorted by its leading status code and
 * then by words in it.
 */
#include "server/api/handlers/helpers.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/team/agents.hpp"
#include "core/engine/engine.hpp"
#include "core/common/text.hpp"
#include "server/api/answers.hpp"
#include "server/api/records/answer_records.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

// " Anna " and "ANNA" both become "anna" and so count as the same name. The result is for
// comparing, not for showing.
std::string normalized_agent_name(std::string_view name) { return utf8_lower(trim_whitespace(name)); }

std::optional<http::Response> check_agent_name(const EngineState& state, std::string_view name,
                                               const std::optional<std::string>& own_slug) {
    const std::string wanted = normalized_agent_name(name);
    // Tested before the scan, so a blank name costs no disk work.
    if (wanted.empty()) return http::bad_request("Give the agent a name.");
    std::vector<AgentEntry> agents;
    try {
        agents = scan_agents(state.app_paths);
    } catch (const std::exception& e) {
        // A name cannot be checked against agents that cannot be listed; the name is let through.
        spdlog::warn("checking an agent name: {}", e.what());
        return std::nullopt;
    }
    for (const auto& agent : agents) {
        if (normalized_agent_name(agent.spec.name) != wanted) continue;
        // The agent being renamed does not clash with itself, so changing "anna" to "Anna" passes.
        // Without an own slug, as for a new agent, each match counts.
        if (own_slug && *own_slug == agent.slug) continue;
        // The message shows the other agent's name as it was written, trimmed but not lower-cased.
        std::string stored(trim_whitespace(agent.spec.name));
        std::string text = "You already have an agent named \u201c" + stored + "\u201d. Choose a different name, or edit " +
                           stored + " instead.";
        return http::json_response(409, nlohmann::json{{"error", text}, {"slug", agent.slug}});
    }
    return std::nullopt;
}

http::Response friendly_provider_error(const std::vector<ProviderModel>& models) {
    if (models.empty())
        return http::json_response(
            record_to_json(RefusedAnswer{std::nullopt, "The service answered but offered no models to this key."}));
    TestedModels tested;
    // The label is preferred; a model without one is shown by its model id.
    for (const auto& m : models) tested.models.push_back(m.label ? *m.label : m.model);
    return http::json_response(record_to_json(tested));
}

http::Response friendly_provider_error(std::string_view error_text) {
    std::string text(error_text);
    std::string lowered = utf8_lower(text);
    const bool coded = text.size() >= 3;
    auto begins = [&](std::string_view code) { return coded && text.starts_with(code); };
    // The order decides. "403 workspace required" also begins with 403, so the workspace case has
    // to come before the refused key. Codes come before words: "404 cannot connect" is told as a
    // wrong address, while "cannot connect" without a code is told as an unreachable service.
    const char* sentence;
    if (lowered.find("workspace") != std::string::npos && (begins("400") || begins("401") || begins("403")))
        sentence = "This key is for a whole organization. Add the workspace ID under Advanced, or make a key for one "
                   "workspace (Default is fine).";
    else if (begins("401") || begins("403"))
        sentence = "The key was refused. Check the API key.";
    else if (begins("404"))
        sentence = "Nothing answers at that address. Check the address under Advanced.";
    else if (begins("429"))
        sentence = "The service says too many requests or no credit left on this key.";
    else if (lowered.find("dns") != std::string::npos || lowered.find("connect") != std::string::npos ||
             lowered.find("timed out") != std::string::npos)
        sentence = "The service could not be reached. Check the internet connection.";
    else
        sentence = "The service refused the test.";
    // The full error text goes along with the sentence, so the details are not lost behind the
    // plain wording.
    return http::json_response(record_to_json(RefusedAnswer{text, sentence}));
}

}  // namespace corvane
