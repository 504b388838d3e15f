// This computer's default-model choices (defaults.json) judged against the running provider registry,
// and the model a new chat gets.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/defaults.hpp"
#include "core/state/state.hpp"

namespace corvane {

// One of this computer's default-model choices, read and judged.
struct DefaultChoice {
    std::string choice;              // as stored in defaults.json
    std::optional<ModelRef> model;   // when usable on this computer
    std::string why;                 // empty when usable, else the reason
};

// This computer's default-model choices in order; empty when defaults.json is missing or unreadable
// (read on `blocking`). Never fails.
boost::asio::awaitable<std::vector<DefaultChoice>> load_default_choices(std::shared_ptr<EngineState> state,
                                                                      BlockingPool& blocking);

// The same for defaults.json as read already (nothing: missing or unreadable), so that a caller
// that reads other files too makes one trip to the blocking pool. Never fails.
boost::asio::awaitable<std::vector<DefaultChoice>> judge_default_choices(std::shared_ptr<EngineState> state,
                                                                       std::optional<Defaults> defaults);

// The model that answers new chats here when one can: the first usable default choice; else the
// configuration's `default_model` when its service is set up here; else the first model that the
// services set up here list (the person's own services in id order, then this computer's own models;
// never another computer's), so that a person's first working service answers before any default is
// chosen. `settled` is false when the model came from the lists, which change without a settings
// change. Nothing when no model can answer here. The lists are waited for at most 2 s. Never fails.
struct NewChatModel {
    ModelRef model;
    bool settled = true;
};
boost::asio::awaitable<std::optional<NewChatModel>> model_for_new_chats(std::shared_ptr<EngineState> state,
                                                                        std::vector<DefaultChoice> choices);

// The model of a new chat when neither the caller, the project nor the agent names one: the model
// that answers new chats here (model_for_new_chats), else the configuration's `default_model` cut at
// its first "/" (a service not set up here: the turn says so), else anthropic / claude-sonnet-4-5.
// A model taken from the services' lists becomes the configuration's `default_model`, so that the
// first working service a person set up stays what new chats use when more are added (a failure to
// save is logged; the chat still gets the model). Never fails.
boost::asio::awaitable<ModelRef> default_model_for_new_chat(std::shared_ptr<EngineState> state, BlockingPool& blocking);


// The models as "<provider>/<model>" texts, in order (GET /api/defaults's `in_use`).
std::vector<std::string> model_refs_in_use(const std::vector<ModelRef>& models);

// The judging step alone, for a node id and the registered provider ids.
DefaultChoice judge_default_choice(const std::string& choice, const std::string& node_id,
                                   const ProviderRegistry& registry);

}  // namespace corvane
