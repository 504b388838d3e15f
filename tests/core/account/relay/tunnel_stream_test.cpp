/*
 * Checks how an answer that comes back through the tunnel is read: single chunks and their headers
 * first, then the stream that joins chunks into a body. In the stream tests, read() feeds the
 * first chunks into a TunnelReplyState, hands that state to stream_tunnel_reply and drains the
 * result. Whenever the stream runs out before a done chunk, it asks the service for more with
 * `tunnel_more`. Those answers are used up in the order they were scripted, so more() has to be
 * called before read().
 */
#include "core/account/relay/tunnel_stream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "support/edit_config.hpp"
#include "support/fake_account_service.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::run_async;

// A member that is missing or unusable never fails the read; it falls back to seq 0, status 200,
// an empty body and not done.
TEST(TunnelChunk, MembersAreReadAsTheRelayWritesThem) {
    struct Case {
        json chunk;
        int64_t seq;
        int status;
        std::string body;
        bool done;
    };
    // A double is taken as a seq only when it is whole, so 2.0 gives 2 and 1.5 gives 0. The status
    // is cut to 16 bits: 65536 + 201 becomes 201. For `done` only a real true counts, not the
    // number 1.
    const std::vector<Case> cases{
        {json{{"seq", 3}, {"status", 404}, {"body", base64_encode("hi")}, {"done", true}}, 3, 404, "hi", true},
        {json{{"seq", 2.0}, {"status", -1}, {"body", "!!"}, {"done", 1}}, 2, 200, "", false},
        {json{{"seq", 1.5}, {"status", 2.5}, {"body", 7}}, 0, 200, "", false},
        {json{{"seq", "4"}, {"status", 65536 + 201}}, 0, 201, "", false},
        // Doubles beyond int64 name no place.
        {json{{"seq", 1e300}}, 0, 200, "", false},
        {json{{"seq", -1e19}}, 0, 200, "", false},
        {json::array(), 0, 200, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk.dump());
        EXPECT_EQ(tunnel_chunk_seq(c.chunk), c.seq);
        EXPECT_EQ(tunnel_chunk_status(c.chunk), c.status);
        EXPECT_EQ(tunnel_chunk_body(c.chunk), c.body);
        EXPECT_EQ(tunnel_chunk_done(c.chunk), c.done);
    }
    // The cookie is dropped for its name and cache-control for its numeric value. The names that
    // pass keep the case they came in.
    const json headers{{"headers", {{"Content-Type", "text/plain"}, {"set-cookie", "a"}, {"cache-control", 5},
                                    {"content-disposition", "inline"}}}};
    const std::vector<std::pair<std::string, std::string>> passed{{"Content-Type", "text/plain"},
                                                                  {"content-disposition", "inline"}};
    EXPECT_EQ(tunnel_chunk_headers(headers), passed);
}

TEST(RelayedHeaders, StraightFromTheOtherComputer) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const Pairs answer{{"Content-Type", "text/plain; charset=utf-8"},
                       {"set-cookie", "a=b"},
                       {"content-disposition", "attachment; filename=\"caf\xc3\xa9.txt\""},
                       {"Cache-Control", "no-store\t"},
                       {"content-length", "5"},
                       {"CONTENT-DISPOSITION", "inline"}};
    // Order, case and values are kept as received, down to the trailing tab. Of the two
    // content-disposition headers, the one with the non-ASCII file name is left out and the later
    // one stays.
    EXPECT_EQ(relayed_header_pairs(answer), (Pairs{{"Content-Type", "text/plain; charset=utf-8"},
                                                   {"Cache-Control", "no-store\t"},
                                                   {"CONTENT-DISPOSITION", "inline"}}));
    // Through the tunnel, the object's order (by name) and only text values.
    EXPECT_EQ(relayed_header_pairs(json{{"content-type", "a\xc3\xa9"}, {"Cache-Control", 1}, {"content-disposition", "x"}}),
              (Pairs{{"content-disposition", "x"}, {"content-type", "a\xc3\xa9"}}));
    // An array is no header object, even when it holds a permitted name, and gives no pairs
    // instead of an error.
    EXPECT_TRUE(relayed_header_pairs(json::array({"content-type"})).empty());
}

// A stream read against the fake account service, whose tunnel_more answers are scripted in turn.
class TunnelStream : public ::testing::Test {
protected:
    void SetUp() override {
        paths = resolve_data_folder(dir.path());
        test::edit_config(paths, [&](AppConfig& c) { c.account.service_url = account.service_url(); });
        engine = load_engine(paths);
        change_secrets(paths, engine->secrets, [](Secrets& s) { s["account_token"] = "token-1"; });
    }
    static json chunk(int64_t seq, const std::string& body, bool done = false) {
        return json{{"seq", seq}, {"body", base64_encode(body)}, {"done", done}};
    }
    // Queues the answer to one `tunnel_more` call; calling it with an empty list scripts an answer
    // without chunks.
    void more(std::vector<json> chunks) {
        account.answer_once("tunnel_more", test::FakeReply::json(200, json{{"chunks", chunks}}.dump()));
    }
    // Everything the stream gives: its pieces joined, and the error text it ended with ("" if none).
    std::pair<std::string, std::string> read(std::vector<json> first) {
        TunnelReplyState state;
        state.id = "t1";
        state.engine = engine;
        state.blocking = pool;
        // Starts below 0, the lowest seq used here; taking chunks raises it to the highest one
        // seen, which is what the next call sends as `after`.
        state.after = -1;
        // The first chunks must go in before the stream is made, because the state is moved into
        // it.
        take_tunnel_chunks(state, first);
        auto stream = std::shared_ptr<ByteStream>(stream_tunnel_reply(std::move(state)));
        std::string body, error;
        try {
            // When read_all throws, the assignment does not happen, so the body stays empty next
            // to the error text.
            body = run_async(read_all(*stream));
        } catch (const Error& e) {
            error = e.what();
        }
        // After the end or the error, nothing more.
        EXPECT_FALSE(run_async(stream->next_chunk()));
        return {body, error};
    }
    std::vector<json> more_bodies() const {
        std::vector<json> out;
        for (const auto& r : account.calls("tunnel_more")) out.push_back(json::parse(r.body));
        return out;
    }

    test::FakeAccountService account;
    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<EngineState> engine;
};

TEST_F(TunnelStream, DoneInTheFirstAnswerSendsNothingMore) {
    // The chunk behind the done one is still delivered because it came in the same answer; done
    // only stops further calls. The empty chunk in between does not end the stream.
    auto [body, error] = read({chunk(0, "a"), chunk(1, ""), chunk(2, "b", true), chunk(3, "c")});
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(error, "");
    EXPECT_TRUE(account.calls("tunnel_more").empty());
}

TEST_F(TunnelStream, AsksOnAfterTheHighestSeqAndEmptyAnswersCountFromZeroAgain) {
    // This chunk repeats seq 3, which was already seen, and its text is still passed on: the
    // numbers steer the next request and do not filter chunks.
    more({chunk(3, "b")});
    // Eight empty answers in a row are still tolerated; the next test shows that the ninth ends
    // the stream.
    for (int i = 0; i < 8; ++i) more({});
    more({chunk(4, "c", true)});
    auto [body, error] = read({chunk(3, "a"), chunk(1, "x"), chunk(2, "y")});
    // Chunks are joined as they arrive, not sorted by seq: 3, 1, 2 gives "axy".
    EXPECT_EQ(body, "axybc");
    EXPECT_EQ(error, "");
    const auto sent = more_bodies();
    ASSERT_EQ(sent.size(), 10u);
    // The highest seq is sent, not that of the last chunk, which was 2.
    EXPECT_EQ(sent[0], (json{{"id", "t1"}, {"after", 3}}));
}

TEST_F(TunnelStream, NineEmptyAnswersEndWithTheThreeMinutesError) {
    for (int i = 0; i < 9; ++i) more({});
    more({chunk(0, "late", true)});  // never asked for
    auto [body, error] = read({chunk(0, "a")});
    EXPECT_EQ(body, "");  // read_all drops what it had when the stream fails
    EXPECT_EQ(error, kTunnelStoppedAnswering);
    // Exactly nine calls: the stream gives up on the ninth empty answer and leaves the tenth
    // scripted one unused.
    EXPECT_EQ(account.calls("tunnel_more").size(), 9u);
}

TEST_F(TunnelStream, FailedCallEndsWithItsText) {
    account.answer_once("tunnel_more", test::FakeAccountService::oops());
    auto [body, error] = read({chunk(0, "a")});
    EXPECT_EQ(error, "oops");
    // One call only, so a failed request is not tried again and the service's own text becomes the
    // error.
    EXPECT_EQ(account.calls("tunnel_more").size(), 1u);
}

}  // namespace
}  // namespace corvane
