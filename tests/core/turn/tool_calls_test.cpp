// One tool call at a time: tools not offered, the loop's own tools, the picture marker, the browser
// screenshot's chat, mirror chats, and the stored tool message.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "core/common/files.hpp"
#include "core/config/shared_folders.hpp"
#include "core/state/state.hpp"
#include "core/office/office.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/tools/tool_state.hpp"
#include "core/turn/tool_calls.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/error_of.hpp"
#include "support/test_pictures.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The events of one call, its tool-call and result parts, and what the router saw.
struct CallOutcome {
    // A call that needs no approval gives two events, with the result at index 1. When approval is
    // asked for, that event takes index 1 and there are three.
    std::vector<json> events;
    ModelMessage reply{Role::assistant, {}};
    // The first part is the tool result as the model gets it; a picture shown to the model follows
    // as a second part.
    ModelMessage results{Role::tool, {}};
    // Stays empty when run_tool_call refuses the call or carries it out itself instead of passing
    // it to the route.
    std::vector<ToolCall> routed;
};

class ToolCalls : public test::TurnFixture {
protected:
    void SetUp() override {
        TurnFixture::SetUp();
        agent = add_agent("ann", "Ann");
        // The shared folder is set before load(), so the engine starts with it as a place the
        // agent's file tools may use.
        test::edit_config(paths, [&](AppConfig& c) { c.tools.roots = {work.str()}; });
        load();
        chat = engine->chat_store.create_session("ann", std::nullopt, "Chat", {"p", "m"}).id;
    }

    // Runs the call in a turn that offered its tool to the model (`offered`) or offered nothing.
    CallOutcome call(ToolCall tool_call, std::function<ToolOutput(const ToolCall&)> router = {}, bool sees = true,
                     bool desktop = false, bool offered = true) {
        // The coroutine captures by reference. That holds because run() returns only with the
        // finished outcome, so the lambda and the arguments outlive it.
        return runtime.run([&]() -> asio::awaitable<CallOutcome> {
            CallOutcome out;
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            auto [sender, receiver] = make_turn_channel(ex);
            TurnContext turn;
            turn.agent = agent;
            turn.chat_id = chat;
            turn.engine = engine;
            turn.blocking = runtime.blocking;
            turn.tool_state = *engine->tool_state.read_blocking();
            turn.sees_images = sees;
            turn.desktop_granted = desktop;
            // Only the called tool is offered, or none at all; a name missing from this list is
            // answered as unknown.
            if (offered) turn.tools = {ToolDef{tool_call.name, "", json::object()}};
            // The limit on the result text given to the model; the cutting test below relies on
            // this number.
            turn.tool_result_budget = 2000;
            turn.events = std::move(sender);
            turn.route = [&](const TurnContext&, const ToolCall& c) -> asio::awaitable<ToolOutput> {
                out.routed.push_back(c);
                // With no router given, the call still succeeds with a fixed text, and the call is
                // recorded first either way.
                co_return router ? router(c) : ToolOutput{"routed", false};
            };
            co_await run_tool_call(turn, tool_call, out.reply, out.results);
            // The sender is finished before anything is read, so the loop below ends once the
            // waiting events are drained.
            co_await turn.events.finish();
            while (auto event = co_await receiver.next()) out.events.push_back(json::parse(chat_event_json(*event)));
            co_return out;
        }());
    }

    TempDir work;  // the shared folder, outside the data folder
    AgentEntry agent;
    std::string chat;
};

TEST_F(ToolCalls, TheScreenshotIsSavedAndShown) {
    // The picture is 8x4 while the screen is 1600x800, so the result text must name both sizes.
    // The capture is a PNG, but what is saved and shown is a JPEG.
    engine->capture_screen = [] { return ScreenCapture{test::png_bytes(8, 4), 8, 4, 1600, 800}; };
    auto seen = call({"s", "builtin__desktop__screenshot", nullptr}, {}, true, true);
    const std::string output = seen.events[1]["output"];
    EXPECT_TRUE(output.starts_with("Screenshot 8x4 of a 1600x800 screen, saved in this chat's files as screen-")) << output;
    EXPECT_TRUE(output.ends_with(".jpg. The image follows. Give coordinates in this image's pixels."));
    ASSERT_EQ(seen.results.parts.size(), 2u);
    EXPECT_EQ(std::get<ImagePart>(seen.results.parts[1]).media_type, "image/jpeg");
    EXPECT_EQ(list_chat_files(paths, chat).size(), 1u);

    // A model without sight gets the text alone: one part, no picture.
    auto blind = call({"s", "builtin__desktop__screenshot", nullptr}, {}, false, true);
    EXPECT_TRUE(blind.events[1]["output"].get<std::string>().ends_with(
        "This model cannot see images; choose a model that can (most cloud models do) to work with the screen."));
    EXPECT_EQ(blind.results.parts.size(), 1u);

    // Without the desktop grant the call is the router's, which does not know it.
    EXPECT_EQ(call({"s", "builtin__desktop__screenshot", nullptr}).routed.size(), 1u);
    // With no capture function the granted call becomes an error result instead of throwing.
    engine->capture_screen = nullptr;
    EXPECT_EQ(call({"s", "builtin__desktop__screenshot", nullptr}, {}, true, true).events[1]["is_error"], true);
}

TEST_F(ToolCalls, PicturesNamedByTheFileReaderAreShown) {
    const fs::path picture = work / "cat.png";
    write_file(picture, test::png_bytes(20, 10));
    // The marker is \x01picture:, the path, a closing \x01 and then the text for the reader. The
    // literal is split before "cat.png" because c and a are hex digits and would otherwise be read
    // as part of the \x01 escape.
    const std::string marker = std::string("\x01picture:") + picture.string() + "\x01" + "cat.png is a picture (0 KB).";
    const auto reader = [&](const ToolCall&) { return ToolOutput{marker, false}; };

    auto shown = call({"r", "builtin__files__read_file", {{"path", "cat.png"}}}, reader);
    // The marker with its path is stripped, and a sentence announcing the picture is added to the
    // remaining text.
    EXPECT_EQ(shown.events[1]["output"], "cat.png is a picture (0 KB). The picture follows.");
    EXPECT_EQ(shown.events[1]["is_error"], false);
    ASSERT_EQ(shown.results.parts.size(), 2u);
    EXPECT_EQ(std::get<ImagePart>(shown.results.parts[1]).name, "cat.png");

    // The same result turns into an error when the model cannot see, since the picture cannot be
    // passed on.
    auto blind = call({"r", "builtin__files__read_file", nullptr}, reader, false);
    EXPECT_EQ(blind.events[1]["output"],
              "cat.png is a picture (0 KB). The model in use cannot see pictures, so tell the person to pick one that sees "
              "pictures (marked so in the model menu) and ask again.");
    EXPECT_EQ(blind.events[1]["is_error"], true);

    // Only the file reader's results are read so, and only for a regular file in the agent's folders.
    EXPECT_EQ(call({"w", "builtin__browser__fetch", nullptr}, reader).events[1]["output"], marker);
    // The file is a real picture, but it lies outside the shared folder, so the whole text comes
    // back unchanged, marker included.
    write_file(dir / "outside.png", test::png_bytes(20, 10));
    const std::string outside = std::string("\x01picture:") + (dir / "outside.png").string() + "\x01" + "outside";
    EXPECT_EQ(call({"r", "builtin__files__read_file", nullptr}, [&](const ToolCall&) { return ToolOutput{outside, false}; })
                  .events[1]["output"],
              outside);
    // A device is no regular file, and reading this one would never reach an end.
    const std::string device = std::string("\x01picture:/dev/zero\x01") + "zero";
    EXPECT_EQ(call({"r", "builtin__files__read_file", nullptr}, [&](const ToolCall&) { return ToolOutput{device, false}; })
                  .events[1]["output"],
              device);
    // Without the closing \x01 the path has no end, so the text is not treated as a marker.
    const std::string unended = std::string("\x01picture:") + picture.string();
    EXPECT_EQ(call({"r", "builtin__files__read_file", nullptr}, [&](const ToolCall&) { return ToolOutput{unended, false}; })
                  .events[1]["output"],
              unended);
}

// The picture is read from the file opened, which is checked where it really is: a file of the data
// folder is refused even when the reader is handed its path, and so are a file outside the agent's
// folders, a named pipe and bytes that are no picture.
TEST_F(ToolCalls, PicturesAreReadFromTheFileOpenedOnlyWhereTheAgentMayRead) {
    const std::string png = test::png_bytes(20, 10);
    TempDir elsewhere;
    write_file(work / "cat.png", png);
    write_file(dir / "cat.png", png);  // the data folder
    write_file(elsewhere / "cat.png", png);
    // Named like a picture but holding text: it passes the folder check and is refused for its
    // bytes, not its name.
    write_file(work / "notes.png", "plain text");
    // Opening a named pipe for reading normally blocks until a writer appears; none does here, so
    // the refusal has to come without waiting for one.
    ASSERT_EQ(::mkfifo((work / "pipe.png").c_str(), 0600), 0);

    const auto state = *engine->tool_state.read_blocking();
    // The places come from the built-in tools' state and the agent's spec, so they include the
    // shared folder set in SetUp.
    const OpenedPlaces places = OpenedPlaces::of(*state->builtin, agent.spec);
    EXPECT_EQ(picture_file_for_model(places, (work / "cat.png").string()).name, "cat.png");
    struct Case {
        fs::path path;
        std::string refusal;
    };
    const Case cases[] = {
        {dir / "cat.png", std::string(kPathInDataFolder)},
        {elsewhere / "cat.png", (elsewhere / "cat.png").string() + " is outside the folders this agent may use: " + work.str()},
        {work / "pipe.png", (work / "pipe.png").string() + " is not a plain file"},
        {work / "notes.png", "unknown image type"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test::error_of([&] { picture_file_for_model(places, c.path.string()); }), c.refusal) << c.path;
}

TEST_F(ToolCalls, TheBrowserScreenshotIsForThisChat) {
    // The model's own session_id, "other", is replaced with this chat's id, while the url is kept.
    auto routed = call({"b", "builtin__browser__screenshot", {{"url", "http://x"}, {"session_id", "other"}}}).routed;
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].input, (json{{"url", "http://x"}, {"session_id", chat}}));
    // A null input becomes an object, so that the id can still be added.
    EXPECT_EQ(call({"b", "builtin__browser__screenshot", nullptr}).routed.at(0).input, (json{{"session_id", chat}}));
}

TEST_F(ToolCalls, MirrorChatsAskForEveryTool) {
    engine->chat_store.kv_set("shared_mirror_of." + chat, "shared-1");
    // Nobody answers the approval, so each call waits out this time; keeping it short keeps the
    // loop quick.
    engine->approval_wait = std::chrono::milliseconds(20);
    for (const char* asks : {"builtin__time__now", "builtin__skills__load", "builtin__files__read_file",
                             "builtin__desktop__screenshot", "mcp__s__t", "builtin__ask__choices"}) {
        auto outcome = call({"t", asks, nullptr});
        // Asked for, unanswered and never routed: even telling the time or putting a question to
        // the person needs approval in a mirror chat.
        ASSERT_EQ(outcome.events.size(), 3u) << asks;
        EXPECT_EQ(outcome.events[1]["type"], "approval");
        EXPECT_TRUE(outcome.routed.empty());
    }
}

TEST_F(ToolCalls, ToolsNotOfferedAreUnknownBeforeAnyoneIsAsked) {
    // A mirror chat asks for every tool and a relayed chat for file changes: neither is asked for a
    // tool the turn never offered, and nothing is carried out.
    engine->chat_store.kv_set("shared_mirror_of." + chat, "shared-1");
    engine->chat_store.kv_set("via.from." + chat, "laptop");
    engine->approval_wait = std::chrono::milliseconds(200);
    for (const char* name : {"builtin__desktop__click", "builtin__desktop__screenshot", "builtin__office__show_file",
                             "builtin__ask__choices", "builtin__ask__done", "builtin__team__delegate",
                             "builtin__phone__sms", "builtin__files__write_file", "mcp__s__t"}) {
        auto outcome = call({"x", name, {{"file", "a"}}}, {}, true, true, false);
        // Two events and not three: an approval request would have shown up as an extra one. The
        // offered check therefore comes before the mirror and relay rules.
        ASSERT_EQ(outcome.events.size(), 2u) << name;
        EXPECT_EQ(outcome.events[1]["type"], "tool_result") << name;
        EXPECT_EQ(outcome.events[1]["output"], std::string("unknown tool: ") + name);
        EXPECT_EQ(outcome.events[1]["is_error"], true);
        EXPECT_TRUE(outcome.routed.empty()) << name;
    }
    EXPECT_EQ(engine->chat_store.kv_get("interview." + chat), std::nullopt);  // ask__done did not run
    // The office tool's refusal left no action queued for the chat.
    EXPECT_TRUE(take_office_actions(*engine->office_state, chat).empty());
}

TEST_F(ToolCalls, StoredWithTheWholeResultAndShownCut) {
    // The text is longer than the budget of 2000, so the sizes differ by use: the event and the
    // stored data keep all 3000 characters, the model's part is cut at 2000 with a note, and the
    // stored message's content keeps 200 after the tool name.
    const std::string long_text(3000, 'x');
    auto outcome = call({"l", "builtin__files__read_file", {{"path", "a"}}}, [&](const ToolCall&) { return ToolOutput{long_text, false}; });
    EXPECT_EQ(outcome.events[1]["output"], long_text);
    EXPECT_TRUE(std::get<ToolResultPart>(outcome.results.parts[0]).content.starts_with(std::string(2000, 'x') + "\n…[Cut"));
    // The call itself is recorded in the assistant's message with its input unchanged, next to the
    // result in the tool message.
    EXPECT_EQ(outcome.reply.parts, (std::vector<MessagePart>{ToolUsePart{"l", "builtin__files__read_file", {{"path", "a"}}}}));
    const auto stored = engine->chat_store.list_messages(chat);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "builtin__files__read_file: " + std::string(200, 'x'));
    EXPECT_EQ((*stored[0].data)["output"], long_text);
}

}  // namespace
}  // namespace corvane
