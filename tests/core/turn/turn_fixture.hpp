// A fresh account folder with its engine state for the chat-turn tests, a runtime of two threads to
// run turns and their detached loops on, and helpers that write agents and point a provider at a
// local fake model service.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/team/agents.hpp"
#include "core/turn/turn_events.hpp"
#include "support/edit_config.hpp"
#include "support/fake_model_services.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {

// An io_context run by two threads for as long as it lives.
class Runtime {
public:
    Runtime() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        blocking->wait_idle(std::chrono::seconds(10));
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& io() { return io_; }

    // The pool for the file and database work of what runs here.
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(4);

    // Runs the coroutine on the runtime and waits for its result (or its exception).
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Every event of a turn as its JSON frame, until the turn ends.
inline boost::asio::awaitable<std::vector<nlohmann::json>> read_all_events(EventReceiver events) {
    std::vector<nlohmann::json> out;
    while (auto event = co_await events.next()) out.push_back(nlohmann::json::parse(chat_event_json(*event)));
    co_return out;
}

class TurnFixture : public ::testing::Test {
protected:
    void SetUp() override { paths = resolve_data_folder(dir.path()); }

    // Changes config.toml; the engine (when loaded) is reloaded.
    void edit_config(const std::function<void(AppConfig&)>& change) {
        test::edit_config(paths, change);
        if (engine) runtime.run(reload_engine_settings(engine, *runtime.blocking));
    }

    // Adds the OpenAI-compatible provider `id` at `base_url` (a key stored as its secret).
    void add_provider(const std::string& id, const std::string& base_url, Locality locality = Locality::cloud) {
        test::add_keyed_provider(paths, id, base_url, locality);
        if (engine) runtime.run(reload_engine_settings(engine, *runtime.blocking));
    }

    AgentEntry add_agent(const std::string& slug, const std::string& name, const std::string& role = "",
                         const std::function<void(AgentSpec&)>& change = {}, std::optional<std::string> prompt = {}) {
        AgentSpec spec;
        spec.name = name;
        spec.role = role;
        if (change) change(spec);
        return create_agent(paths, slug, spec, prompt ? prompt : std::optional<std::string>(""));
    }

    void load() { engine = load_engine(paths); }

    TempDir dir;
    AppPaths paths;
    Runtime runtime;
    std::shared_ptr<EngineState> engine;
};

// A TurnFixture whose provider "fake" is the local OpenAI-compatible stand-in `openai`, and the chat
// the test's turns run in.
class StandInTurnFixture : public TurnFixture {
protected:
    void SetUp() override {
        TurnFixture::SetUp();
        add_provider("fake", openai.base_url());
    }

    // Makes `chat` a new chat of `agent` on the stand-in's `model` (after load()).
    void open_chat(const std::string& agent, const std::string& title = "New chat", const std::string& model = "gpt-test") {
        chat = engine->chat_store.create_session(agent, std::nullopt, title, {"fake", model}).id;
    }

    // The body of the stand-in's `i`th chat request.
    nlohmann::json request(size_t i) { return nlohmann::json::parse(openai.chat_requests().at(i).body); }

    FakeOpenAi openai;
    std::string chat;
};

}  // namespace corvane::test
