// A running node with chats to work on: one OpenAI-compatible stand-in "svc" offering gpt-4o, the
// agents Ada and Bob who live here (Ada with the project Garden) and Leo who lives on "far-desk".
#pragma once
#include <optional>
#include <string>

#include "core/providers/model_ref.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/team/projects.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_model_services.hpp"

namespace corvane::test {

class ChatNodeFixture : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        service.models({"gpt-4o"});
        only_provider("svc", service.base_url());
        start();
        own_id = load_app_config(paths).node.id;
        AgentSpec spec;
        spec.name = "Ada";
        const AgentEntry ada = create_agent(paths, "ada", spec);
        spec.name = "Bob";
        create_agent(paths, "bob", spec);
        spec.name = "Leo";
        spec.home = "far-desk";
        create_agent(paths, "leo", spec);
        create_project(ada, "Garden", ProjectSpec{"Garden", "", std::nullopt, false});
    }

    const ChatStore& store() { return current()->chat_store; }

    // A new chat of `agent` on `model` ("<provider>/<model>"), in `project` when one is named.
    Session chat(const std::string& agent = "ada", const std::string& model = "svc/gpt-4o",
                 std::optional<std::string> project = {}) {
        auto ref = split_model_ref(model);
        return store().create_session(agent, project, "New chat", *ref);
    }

    FakeOpenAi service;
    std::string own_id;
};

}  // namespace corvane::test
