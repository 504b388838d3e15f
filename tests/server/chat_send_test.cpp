// The send route of a chat served here and the approval route, through the running node against a
// local OpenAI-compatible stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/team/agents.hpp"
#include "server/api/handlers/chat_send.hpp"
#include "core/store/store.hpp"
#include "server/node_fixture.hpp"
#include "support/edit_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_program.hpp"
#include "support/http_test_client.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_model_services.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::FakeOpenAi;
using test::openai_answer;

// Fixture with a running node, one provider "fake" whose address is the scripted model service, an
// agent "ann" and one chat. A test queues the service's answers with openai.chat in the order the
// model will be asked, then sends into the chat.
class ChatSend : public NodeFixture {
protected:
    // The provider, its label and the agent are written to disk first, and then the node starts.
    // The chat comes last because create_session goes through current(), which needs the running
    // node.
    void SetUp() override {
        NodeFixture::SetUp();
        add_keyed_provider(paths, "fake", openai.base_url());
        // The label differs from the id "fake", so a failure sentence that says "Test service"
        // proves that the label was looked up and not the id.
        edit_config([](AppConfig& c) { c.providers["fake"].label = "Test service"; });
        AgentSpec spec;
        spec.name = "Ann";
        create_agent(paths, "ann", spec, std::string("You are Ann."));
        start();
        // The title is a placeholder that the first message replaces. The pair is provider and
        // model, and comes back joined as "fake/gpt-test" on stored replies.
        chat = current()->chat_store.create_session("ann", std::nullopt, "New chat", {"fake", "gpt-test"}).id;
    }

    // Returns once the whole answer is in, so a streamed reply arrives as one body with all its
    // frames. A test that must act in the middle of a reply uses HttpTestClient instead, because
    // this call would wait for the end.
    HttpReply send(const json& body, HeaderList headers = {}) {
        return call("POST", "/api/sessions/" + chat + "/send", body.dump(), std::move(headers));
    }

    FakeOpenAi openai;
    std::string chat;
};

TEST_F(ChatSend, StreamsEachEventAsOneFrame) {
    // The quotes in the second piece make the frame and the stored text differ: the frame carries
    // them escaped as JSON, the stored message holds them plain.
    openai.chat(openai_answer({"Hel", "lo \"you\""}));
    const HttpReply reply = send({{"text", "Hi"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    // This header tells an nginx proxy not to buffer the response; with buffering, frames would be
    // held back and reach the page in lumps.
    EXPECT_EQ(reply.header("x-accel-buffering"), "no");
    EXPECT_EQ(reply.body,
              "data: {\"type\":\"text\",\"text\":\"Hel\"}\n\n"
              "data: {\"type\":\"text\",\"text\":\"lo \\\"you\\\"\"}\n\n"
              "data: {\"type\":\"done\",\"input_tokens\":null,\"output_tokens\":null}\n\n");
    // The pieces are joined into one row: the person's message at index 0 and the reply "Hel" +
    // "lo \"you\"" at index 1. The first message also gives the chat its title.
    const auto stored = current()->chat_store.list_messages(chat);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "Hello \"you\"");
    EXPECT_EQ(current()->chat_store.get_session(chat)->title, "Hi");
    EXPECT_EQ(current()->chat_store.kv_get("via.from." + chat), std::nullopt);  // a local send notes no relay
}

TEST_F(ChatSend, RefusalsAnswer400AndStoreNothing) {
    // Refusals the route explains in its own words. The blank text holds a space, a newline and a
    // tab, so it counts as empty only after trimming. The long text is 2 * 1024 * 1024 = 2097152
    // characters and still gets a readable 400.
    const std::pair<json, std::string> cases[] = {
        {json{{"text", " \n\t "}}, "empty message"},
        {json{{"text", "hi"}, {"agent", "bob"}}, "bob is not in this chat. Invite the agent first."},
        // A text pasted past the body a send may bring.
        {json{{"text", std::string(2 * 1024 * 1024, 'x')}}, "That message is too long to send. Attach it as a file instead."},
    };
    for (const auto& [body, text] : cases) {
        const HttpReply reply = send(body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json_of(reply), (json{{"error", text}}));
    }
    // A send into an unknown chat is a 400 with an error text, while reading the row of an unknown
    // chat gives a 404.
    const HttpReply missing = call("POST", "/api/sessions/nope/send", json{{"text", "hi"}}.dump());
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json_of(missing), (json{{"error", "no such session"}}));
    // A body without "text" is refused with 422, unlike a blank text, which is well formed and
    // gets 400.
    EXPECT_EQ(send(json{{"attachments", json::array()}}).status, 422);  // the record layer's refusal
    // Checked once after all five refused sends: a refusal has to come before the message is
    // stored and before the model is asked, or one of these two lists would hold something.
    EXPECT_TRUE(current()->chat_store.list_messages(chat).empty());
    EXPECT_TRUE(openai.chat_requests().empty());
}

// A send whose model service fails keeps the person's message, with the service's failure under it
// in words that name the service and where to fix it; the send itself answers 400 with that text.
TEST_F(ChatSend, AFailedSendKeepsTheMessageAndTheFailure) {
    const std::string where = "Settings › Your models › Test service";
    FakeReply dropped;
    // A dropped request has no HTTP status, so its sentence is built from the transport failure
    // and not from a status code and the service's message.
    dropped.drop = true;
    const struct {
        FakeReply reply;
        // Just the beginning is compared, because the dropped case ends in the transport's own
        // error wording, which the test does not pin.
        std::string starts;
    } cases[] = {
        {FakeReply::json(401, R"({"error":{"message":"Incorrect API key"}})"),
         "Test service did not accept the key (401 Unauthorized: Incorrect API key). Check the key in " + where + "."},
        {FakeReply::json(429, R"({"error":{"message":"Slow down"}})"),
         "Test service takes no more requests for now: too many came at once, or the plan's limit is reached (429 Too "
         "Many Requests: Slow down). Wait a minute and try again, or check the plan and the key in " + where + "."},
        {FakeReply::json(500, R"({"error":{"message":"Internal server error"}})"),
         "Test service failed on its side (500 Internal Server Error: Internal server error). Try again in a moment; if "
         "it keeps failing, check the service in " + where + " or pick another model."},
        {dropped, "Test service could not be reached (request to " + openai.base_url() + "/chat/completions failed: "},
    };
    // Rows in the chat before the current case. Each case adds two, the question and its failure,
    // so count runs 0, 2, 4, 6 and count / 2 numbers the questions 0 to 3.
    size_t count = 0;
    for (const auto& c : cases) {
        openai.chat(c.reply);
        const std::string text = "question " + std::to_string(count / 2);
        const HttpReply reply = send(json{{"text", text}});
        EXPECT_EQ(reply.status, 400);
        const std::string failure = json_of(reply).at("error");
        EXPECT_TRUE(failure.starts_with(c.starts)) << failure;
        const json messages = json_of(call("GET", "/api/sessions/" + chat + "/messages"));
        // Fatal on a mismatch, since the lines below index the last two rows.
        ASSERT_EQ(messages.size(), count + 2);
        EXPECT_EQ(messages[count]["role"], "user");
        EXPECT_EQ(messages[count]["content"], text);
        EXPECT_EQ(messages[count + 1]["role"], "assistant");
        // The failure is an assistant row marked by its kind, which lets a reader of the chat tell
        // it from a real reply. Its content must equal the error text the send answered with.
        EXPECT_EQ(messages[count + 1]["kind"], "error");
        EXPECT_EQ(messages[count + 1]["content"], failure);
        EXPECT_EQ(messages[count + 1]["model"], "fake/gpt-test");
        count += 2;
    }
    // A failed turn has to clear the running state as well, otherwise the chat would look busy for
    // good.
    EXPECT_FALSE(json_of(call("GET", "/api/sessions/" + chat + "/live"))["running"]);
}

TEST_F(ChatSend, AFailedTurnIsReportedWhenTheAccountAsks) {
    FakeHttpServer service;
    service.on("POST", "/account/api.php", FakeReply::json(200, "{}"));
    // The node is taken down before the config is edited and started again afterwards, so the new
    // node comes up with the account settings. From then on current() means the new node.
    node.reset();
    edit_config([&](AppConfig& c) {
        // The address is a folder with a closing slash; the report is then expected at
        // "/account/api.php?op=report" below it.
        c.account.service_url = service.url() + "/account/";
        c.account.report_errors = true;
    });
    start();
    // Reports are signed-in calls: they go only from a computer that holds an account token.
    change_secrets(current()->app_paths, current()->secrets, [](Secrets& s) { s["account_token"] = "tok"; });
    // An unknown chat is enough to make a send fail, so no model answer has to be queued here.
    EXPECT_EQ(call("POST", "/api/sessions/nope/send", json{{"text", "hi"}}.dump()).status, 400);
    std::optional<RecordedRequest> sent;
    // The report is polled for, because the send's answer does not prove that the report has
    // arrived. Other calls could land on the same path, so the full target with its query picks
    // out the report.
    ASSERT_TRUE(eventually([&] {
        for (const auto& request : service.requests())
            if (request.target == "/account/api.php?op=report") sent = request;
        return sent.has_value();
    }));
    const RecordedRequest report = *sent;
    EXPECT_EQ(report.header("authorization"), "Bearer tok");
    // Whole objects are compared, so the report holds these three fields and nothing more. In
    // particular the text the person typed, "hi", is not in it.
    EXPECT_EQ(json::parse(report.body),
              (json{{"platform", "linux x86_64"}, {"text", "send failed: no such session"}, {"version", "1.0.0"}}));
}

// A send another computer signed names that computer; a local send after it leaves no relay behind,
// and a header that claims a computer names nobody.
TEST_F(ChatSend, TheRelayingComputerIsTheSigner) {
    // The same key is put in the node's secrets and used by sign_request below, so the node can
    // verify what the test signs.
    const std::string key = "account-key";
    change_secrets(current()->app_paths, current()->secrets, [&](Secrets& s) { s["api_key_account"] = key; });
    const json body{{"text", "hi"}};
    // The signature is made over the method, the path, the node's name and the body. The send that
    // uses these headers must therefore post the same path and the same body text.
    auto signed_by = [&](const std::string& node) {
        HeaderList headers;
        for (auto& [n, v] : sign_request(key, "POST", "/api/sessions/" + chat + "/send", node, body.dump()).headers())
            headers.emplace_back(n, v);
        return headers;
    };
    const std::string own = load_app_config(paths).node.id;
    // The order matters. The plain send follows "laptop-1" and must replace that note with an
    // empty one; the bare "x-cvn-from" header carries no signature and notes nobody. The last send
    // is signed with this computer's own id after "laptop-2" and counts as local, so it too leaves
    // an empty note.
    const std::pair<HeaderList, std::optional<std::string>> sends[] = {
        {signed_by("laptop-1"), "laptop-1"},
        {{}, ""},
        {{{"x-cvn-from", "laptop-2"}}, ""},
        {signed_by("laptop-2"), "laptop-2"},
        {signed_by(own), ""},
    };
    for (const auto& [headers, noted] : sends) {
        openai.chat(openai_answer({"ok"}));
        EXPECT_EQ(send(body, headers).status, 200);
        // Once a relay has been noted, a local send leaves the key present with an empty value. In
        // a chat that has had no relay the key is absent, as the first test shows.
        EXPECT_EQ(current()->chat_store.kv_get("via.from." + chat), noted);
    }
    // These requests go straight to relaying_computer and not through the node, so the signature
    // is just the text "sig": the function reads the name and does not verify the signature
    // itself.
    auto signed_as = [](const std::string& node) {
        http::Request request;
        request.path = "/api/sessions/c/send";
        request.headers.set("x-cvn-sig", "sig");
        request.headers.set("x-cvn-node", node);
        return request;
    };
    EXPECT_EQ(relaying_computer(http::Request(), "me"), "");
    EXPECT_EQ(relaying_computer(signed_as("me"), "me"), "");
    // The name is "café" in UTF-8. A node name with bytes outside ASCII names nobody, even with a
    // signature header beside it.
    EXPECT_EQ(relaying_computer(signed_as("caf\xC3\xA9"), "me"), "");
    EXPECT_EQ(relaying_computer(signed_as("laptop-1"), "me"), "laptop-1");
}

// The person's message is durable before anything of the reply reaches the caller, even when the
// model service answers at once.
TEST_F(ChatSend, ThePersonsMessageIsStoredBeforeTheFirstFrame) {
    // Repeated five times, because a race between storing the message and sending the first frame
    // would not show on each run.
    for (int i = 0; i < 5; ++i) {
        openai.chat(openai_answer({"Hel", "lo"}));
        HttpTestClient client(node->port());
        const std::string text = "question " + std::to_string(i);
        client.send_request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}},
                            json{{"text", text}}.dump());
        ASSERT_EQ(client.read_head().status, 200);
        // One frame is enough. At this moment the caller has seen part of the reply, so the
        // question must already be in the store.
        ASSERT_TRUE(client.read_chunk().has_value());
        // The reply may be whole and stored already; the person's message stands before it.
        const auto stored = current()->chat_store.list_messages(chat);
        // Round i starts with 2 * i rows. In round 2 there are four old rows, so at least five
        // must exist now and the new question is at index 4.
        ASSERT_GE(stored.size(), static_cast<size_t>(2 * i + 1));
        EXPECT_EQ(stored[2 * i].content, text);
        EXPECT_EQ(stored[2 * i].role, Role::user);
        // Reads the stream to its end; the wait below then makes sure the reply is stored too. The
        // next round's index arithmetic depends on both rows being there.
        while (client.read_chunk()) {
        }
        ASSERT_TRUE(eventually([&] { return current()->chat_store.list_messages(chat).size() == static_cast<size_t>(2 * i + 2); }));
    }
}

// The agent's files are read again by the next send once they change, whether replaced whole or
// rewritten in place with the same length.
TEST_F(ChatSend, AChangedAgentFileIsSeenByTheNextSend) {
    const AgentEntry ann = load_agent(paths, "ann");
    // The first entry edits nothing and shows the prompt SetUp wrote. "Prompt one" and "Prompt
    // two" are both 10 characters, so a check of the file's size alone would miss the second edit.
    // The last entry covers the memory text, which is written apart from the prompt.
    const std::pair<std::string, std::function<void()>> edits[] = {
        {"You are Ann.", [] {}},
        {"Prompt one", [&] { write_agent_prompt(ann, "Prompt one"); }},
        {"Prompt two", [&] { write_file(ann.dir / "prompt.md", "Prompt two"); }},
        {"Remember the blue door.", [&] { write_agent_memory(ann, "Remember the blue door."); }},
    };
    for (const auto& [expected, edit] : edits) {
        edit();
        openai.chat(openai_answer({"ok"}));
        ASSERT_EQ(send({{"text", "hi"}}).status, 200);
        // The newest request is the one this send caused. Searching its dumped JSON works because
        // the expected texts hold no character that JSON escapes.
        const json request = json::parse(openai.chat_requests().back().body);
        EXPECT_NE(request.dump().find(expected), std::string::npos) << expected;
    }
    // Calling create_agent for an id that already exists rewrites its spec, which is how the tests
    // change an agent in place.
    AgentSpec renamed = ann.spec;
    renamed.name = "Annabel";
    create_agent(paths, "ann", renamed);
    EXPECT_EQ(load_agent(paths, "ann").spec.name, "Annabel");
}

// The events of a streamed answer's body, one per "data: " frame.
std::vector<json> sse_events(const std::string& body) {
    std::vector<json> out;
    size_t at = 0;
    // "data: " is 6 characters, and a blank line closes the frame, so the JSON runs from at + 6
    // for end - at - 6 characters. For "data: {}\n\n" that is at = 0, end = 8 and 2 characters. A
    // newline inside a JSON string is escaped, so it cannot end a frame early.
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const size_t end = body.find("\n\n", at);
        out.push_back(json::parse(body.substr(at + 6, end - at - 6)));
        at = end;
    }
    return out;
}

TEST_F(ChatSend, ApprovalsAreAnsweredThroughTheirRoute) {
    // An id nothing waits on gets 410, with a sentence that covers both an answered and an expired
    // request.
    EXPECT_EQ(call("POST", "/api/approvals/nothing-waits", json{{"allow", true}}.dump()).status, 410);
    EXPECT_EQ(json_of(call("POST", "/api/approvals/nothing-waits", json{{"allow", true}}.dump())),
              (json{{"error", "That request has already been answered or has expired."}}));

    // An agent without the desktop grant was never offered the tool: no card, an unknown tool.
    openai.chat(openai_answer({}, {FakeCall{"c", "builtin__desktop__type_text", R"({"text":"x"})"}}));
    // The second answer is needed because a failed tool call does not end the turn: its result
    // goes back to the model, which then replies.
    openai.chat(openai_answer({"fine"}));
    const std::vector<json> ungranted = sse_events(send({{"text", "type it"}}).body);
    // Four events, with the tool's result at index 1. With the grant below there are five, since
    // the approval card comes in before the result and moves it to index 2.
    ASSERT_EQ(ungranted.size(), 4u);
    EXPECT_EQ(ungranted[1]["type"], "tool_result");
    EXPECT_EQ(ungranted[1]["output"], "unknown tool: builtin__desktop__type_text");

    ScopedEnv no_display("DISPLAY", std::nullopt);  // an allowed action fails here instead of typing
    AgentSpec spec;
    spec.name = "Ann";
    // The grant covers the desktop tools as a group, while the model calls a single tool by its
    // longer name with double underscores.
    spec.tools = {"builtin:desktop"};
    create_agent(paths, "ann", spec, std::string("You are Ann."));
    // The second answer holds the string "true", not a boolean. The route accepts it with 200, but
    // it does not count as permission and the tool does not run.
    for (const json& answer : {json{{"allow", true}}, json{{"allow", "true"}}}) {
        openai.chat(openai_answer({}, {FakeCall{"c", "builtin__desktop__type_text", R"({"text":"x"})"}}));
        openai.chat(openai_answer({"fine"}));
        HttpTestClient stream(node->port());
        const std::string body = json{{"text", "type it"}}.dump();
        stream.send_request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}}, body);
        ASSERT_EQ(stream.read_head().status, 200);
        std::vector<json> events;
        while (auto chunk = stream.read_chunk()) {
            // A chunk holds one frame, so skipping the 6 characters of "data: " leaves its JSON.
            // The newlines at the end are whitespace to the parser.
            events.push_back(json::parse(chunk->substr(6)));
            // The turn stands still until the approval is answered, so the answer has to be posted
            // from inside this loop; the next read would otherwise wait for a frame that does not
            // come.
            if (events.back()["type"] == "approval") {
                // A window that opens the chat now sees the same card, written as the stream wrote it.
                const HttpReply live = call("GET", "/api/sessions/" + chat + "/live");
                EXPECT_EQ(json_of(live)["approvals"], json::array({events.back()}));
                // The closing newlines are cut so that the raw text can be searched for. Finding
                // it between brackets shows that the live answer has the same bytes, key order
                // included, and no second card.
                std::string frame = chunk->substr(6);
                while (frame.ends_with('\n')) frame.pop_back();
                EXPECT_NE(live.body.find("[" + frame + "]"), std::string::npos) << live.body;
                // The list of every chat's waiting approvals names this one with its chat.
                json listed = events.back();
                listed.update({{"session", chat}, {"title", "type it"}, {"agent", "ann"}, {"phone", false}, {"call", false}});
                EXPECT_EQ(json_of(call("GET", "/api/approvals")), json::array({listed}));
                const HttpReply answered = call("POST", "/api/approvals/" + events.back()["id"].get<std::string>(), answer.dump());
                EXPECT_EQ(answered.status, 200);
                EXPECT_EQ(json_of(answered), (json{{"ok", true}}));
            }
        }
        ASSERT_EQ(events.size(), 5u) << json(events).dump();
        EXPECT_EQ(json_of(call("GET", "/api/sessions/" + chat + "/live"))["approvals"], json::array());
        EXPECT_EQ(json_of(call("GET", "/api/approvals")), json::array());
        // With DISPLAY unset, this text comes from the tool itself, so it tells a tool that ran
        // from one that was refused.
        const bool ran = events[2]["output"].get<std::string>().starts_with("No desktop to control");
        EXPECT_EQ(ran, answer["allow"] == true) << events[2].dump();
    }
}

// A streamed answer whose first frame goes at once and whose rest waits until the test lets it go
// (or the test ends).
class HeldAnswer {
public:
    // go_ is declared before gone_ and so exists when its future is taken here. Swapping the two
    // members would break this.
    HeldAnswer() : gone_(go_.get_future().share()) {}
    // Releases even when a fatal check leaves the test early, so the fake service is not left
    // waiting on the future.
    ~HeldAnswer() { release(); }

    FakeReply reply(const std::vector<std::string>& texts) {
        FakeReply whole = openai_answer(texts);
        auto body = std::make_shared<std::string>();
        for (const auto& chunk : whole.chunks) *body += chunk;
        const size_t first = whole.chunks.front().size();
        FakeReply held = whole;
        held.chunks.clear();
        held.source = FakeReply::Source{body->size(),
                                        [body, first, gone = gone_](uint64_t offset, size_t length) {
                                            if (offset >= first) gone.wait();
                                            return body->substr(offset, length);
                                        },
                                        first, std::nullopt};
        return held;
    }
    void release() {
        // A promise may be set just once, and a second set_value throws. The destructor calls
        // release again after a test has done so, and the exchange turns that second call into
        // nothing.
        if (!released_.exchange(true)) go_.set_value();
    }

private:
    std::promise<void> go_;
    std::shared_future<void> gone_;
    std::atomic<bool> released_{false};
};

// The start of a send whose events the test reads itself.
void start_send(HttpTestClient& client, const std::string& chat, const std::string& text) {
    client.send_request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}},
                        json{{"text", text}}.dump());
    // A fatal check in a helper leaves the helper, not the test that called it.
    ASSERT_EQ(client.read_head().status, 200);
}

// A caller that leaves in the middle of the reply (a page closed or reloaded) only stops listening:
// the chat's live state shows the turn running, and then the whole reply is stored.
TEST_F(ChatSend, ACallerThatLeavesMidStreamStillGetsTheReplyStored) {
    HeldAnswer held;
    openai.chat(held.reply({"Part one, ", "part two."}));
    {
        HttpTestClient client(node->port());
        start_send(client, chat, "tell me");
        // Reading the first frame proves that the turn is under way before the client leaves; the
        // connection closes with the end of this block.
        ASSERT_EQ(client.read_chunk(), "data: {\"type\":\"text\",\"text\":\"Part one, \"}\n\n");
    }
    const json live = json_of(call("GET", "/api/sessions/" + chat + "/live"));
    EXPECT_TRUE(live["running"]);
    EXPECT_EQ(live["partial"], "Part one, ");
    EXPECT_EQ(live["count"], 1);  // the person's message
    held.release();
    // Nobody is listening to the stream any more, so the live state is the way to learn that the
    // turn has ended and the stored messages can be read.
    ASSERT_TRUE(eventually([&] { return !json_of(call("GET", "/api/sessions/" + chat + "/live"))["running"]; }));
    const json messages = json_of(call("GET", "/api/sessions/" + chat + "/messages"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["content"], "tell me");
    EXPECT_EQ(messages[1]["content"], "Part one, part two.");
}

// An approval answered after the send's stream has closed carries on the same turn: the tool runs,
// the model is asked again, and its follow-up is stored.
TEST_F(ChatSend, AnApprovalAnsweredAfterTheStreamClosedContinuesTheTurn) {
    ScopedEnv no_display("DISPLAY", std::nullopt);  // the allowed click fails here instead of clicking
    AgentSpec spec;
    spec.name = "Ann";
    spec.tools = {"builtin:desktop"};
    create_agent(paths, "ann", spec, std::string("You are Ann."));
    // The first answer has text and a tool call and the second follows the tool's result, so the
    // whole turn takes two model requests.
    openai.chat(openai_answer({"I will click."}, {FakeCall{"c", "builtin__desktop__click", R"({"x":1,"y":2})"}}));
    openai.chat(openai_answer({"Follow-up B after the approval."}));
    std::string approval;
    {
        HttpTestClient client(node->port());
        start_send(client, chat, "click it");
        while (auto chunk = client.read_chunk()) {
            const json event = json::parse(chunk->substr(6));
            if (event["type"] == "approval") {
                approval = event["id"];
                // Leaving the loop here drops the client while the tool still waits for its
                // answer.
                break;
            }
        }
    }
    ASSERT_FALSE(approval.empty());
    // A page that comes back finds the card still waiting, and answers it.
    const json live = json_of(call("GET", "/api/sessions/" + chat + "/live"));
    EXPECT_TRUE(live["running"]);
    ASSERT_EQ(live["approvals"].size(), 1u);
    EXPECT_EQ(live["approvals"][0]["id"], approval);
    // This answer names the chat as well, which the route takes just as it takes an answer without
    // it.
    EXPECT_EQ(call("POST", "/api/approvals/" + approval, json{{"allow", true}, {"session", chat}}.dump()).status, 200);
    ASSERT_TRUE(eventually([&] { return !json_of(call("GET", "/api/sessions/" + chat + "/live"))["running"]; }));
    const json messages = json_of(call("GET", "/api/sessions/" + chat + "/messages"));
    // The rows are the question, the text before the call, the tool's row and the follow-up. The
    // approval leaves no row of its own.
    ASSERT_EQ(messages.size(), 4u) << messages.dump();
    EXPECT_EQ(messages[1]["content"], "I will click.");
    EXPECT_EQ(messages[2]["kind"], "tool");
    EXPECT_EQ(messages[3]["content"], "Follow-up B after the approval.");
    EXPECT_EQ(openai.chat_requests().size(), 2u);
}

// A model service that falls silent ends the reply with a sentence that names it and what to check:
// before its answer's head the send fails and the message stays; midway the text that came stays.
TEST_F(ChatSend, ASilentServiceEndsTheReplyWithWhatToCheck) {
    node.reset();
    // Set while no node is running, so the new one runs with a limit of one second. The variable
    // must outlive both sends below.
    ScopedEnv quick("MG_MODEL_SILENCE_SECS", "1");
    start();
    const std::string silence =
        "Test service sent nothing for 1 second. Check that it is running and reachable (Settings › Your models › Test "
        "service).";
    // Nothing at all comes back, so no frame has gone to the caller and the send can still answer
    // 400.
    openai.chat(FakeReply::hang());
    const HttpReply hung = send({{"text", "anyone there?"}});
    EXPECT_EQ(hung.status, 400);
    EXPECT_EQ(json_of(hung), (json{{"error", silence}}));

    // Here text has already been streamed and the status is out, so the failure can be told just
    // as an error event, with the done event after it.
    openai.chat(FakeReply::sse({openai_text("Half")}).stall());
    const std::vector<json> events = sse_events(send({{"text", "and now?"}}).body);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (json{{"type", "error"}, {"message", silence}}));
    EXPECT_EQ(events[2]["type"], "done");

    const json messages = json_of(call("GET", "/api/sessions/" + chat + "/messages"));
    ASSERT_EQ(messages.size(), 5u);
    // The first turn leaves two rows and the second three, because the half reply is kept as its
    // own row before the error.
    const std::pair<std::string, std::string> kept[] = {
        {"text", "anyone there?"}, {"error", silence}, {"text", "and now?"}, {"text", "Half"}, {"error", silence}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(messages[i]["kind"], kept[i].first);
        EXPECT_EQ(messages[i]["content"], kept[i].second);
    }
}

// The person's Stop ends the reply where it stands: what came is stored and the stream ends with its
// done event. With nothing running, nothing is stopped.
TEST_F(ChatSend, StopEndsTheReplyInProgress) {
    // The stalled stream stays open after its first piece, so the turn is sure to be running when
    // Stop arrives.
    openai.chat(FakeReply::sse({openai_text("Half a")}).stall());
    HttpTestClient client(node->port());
    start_send(client, chat, "go on");
    ASSERT_EQ(client.read_chunk(), "data: {\"type\":\"text\",\"text\":\"Half a\"}\n\n");
    const HttpReply stopped = call("POST", "/api/sessions/" + chat + "/stop");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(json_of(stopped), (json{{"ok", true}, {"stopped", 1}}));
    // A stopped reply ends like a finished one, with no error event before done.
    EXPECT_EQ(client.read_chunk(), "data: {\"type\":\"done\",\"input_tokens\":null,\"output_tokens\":null}\n\n");
    EXPECT_EQ(client.read_chunk(), std::nullopt);
    const json messages = json_of(call("GET", "/api/sessions/" + chat + "/messages"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["content"], "Half a");
    // The turn may still be winding down after its stream has closed, so this asks until nothing
    // is left to stop. Repeating Stop does no harm.
    EXPECT_TRUE(eventually([&] { return json_of(call("POST", "/api/sessions/" + chat + "/stop"))["stopped"] == 0; }));
    EXPECT_EQ(json_of(call("POST", "/api/sessions/nope/stop")), (json{{"ok", true}, {"stopped", 0}}));
}

TEST(ChatSendProgram, TheHeadlessProgramStreamsAReply) {
    const std::string program = HeadlessProgram::program();
    FakeOpenAi openai;
    openai.chat(openai_answer({"Hi ", "there."}));
    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    // The port is chosen first because the config, the expected log line and the client must all
    // use the same one.
    const uint16_t port = free_loopback_port();
    add_keyed_provider(paths, "fake", openai.base_url());
    edit_config(paths, [&](AppConfig& c) { c.server = ServerConfig{"127.0.0.1", port, false}; });
    AgentSpec spec;
    spec.name = "Ann";
    create_agent(paths, "ann", spec, std::string("You are Ann."));
    std::string chat;
    {
        const AppConfig config = load_app_config(paths);
        // The store is a temporary that goes away at the end of this statement, so the test does
        // not hold the database open when the program starts. The node id comes from the config
        // the program will load.
        chat = open_chat_store(paths.account_dir / kChatDbName, config.node.id)
                   .create_session("ann", std::nullopt, "New chat", {"fake", "gpt-test"})
                   .id;
    }

    HeadlessProgram running(program, dir.path(), "listening on http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(running.started()) << running.log();
    HttpTestClient client(port);
    const HttpReply reply = client.request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}},
                                           R"({"text":"Hello"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              "data: {\"type\":\"text\",\"text\":\"Hi \"}\n\n"
              "data: {\"type\":\"text\",\"text\":\"there.\"}\n\n"
              "data: {\"type\":\"done\",\"input_tokens\":null,\"output_tokens\":null}\n\n");
    const auto sent = json::parse(openai.chat_requests().at(0).body);
    // The agent's prompt comes first in the system message and more text follows it, so just the
    // start is compared. The person's message is the next entry.
    EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("You are Ann.\n\n# Questions\n"));
    EXPECT_EQ(sent["messages"][1], (json{{"content", "Hello"}, {"role", "user"}}));
    EXPECT_EQ(running.stop(), 0);
}

}  // namespace
}  // namespace corvane::test
