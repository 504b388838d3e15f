// POST /api/load-file on a real node: only callers on this computer, the job's events as frames.
#include "core/common/files.hpp"
#include "server/node_fixture.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class LoadFileRoute : public NodeFixture {};

TEST_F(LoadFileRoute, OnlyThisComputerLoadsAndTheJobStreamsItsEvents) {
    start();
    const fs::path picked = dir / "picked";
    create_dirs(picked);
    write_file(picked / "kokoro-v1.0.onnx", std::string("\x08onnx", 5));
    write_file(picked / "voices-v1.0.bin", std::string("PK\x03\x04voices", 10));
    const std::string body = json{{"what", "speaking"}, {"path", picked.string()}}.dump();

    // Another computer is refused even with a valid key; the files stay where they are.
    std::string key = json_of(call("POST", "/api/auth/keys", R"({"label": "phone"})"))["key"];
    from_elsewhere("192.168.1.20");
    auto refused = call("POST", "/api/load-file", body, {{"authorization", "Bearer " + key}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json_of(refused), (json{{"error", "files are loaded on the computer itself"}}));
    EXPECT_FALSE(fs::exists(paths.data_dir / "models/voices"));

    // Any 127.x address is this computer.
    from_elsewhere("127.0.0.2");
    auto served = call("POST", "/api/load-file", body);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("content-type"), "text/event-stream");
    EXPECT_EQ(served.body, "data: {\"done\":true,\"status\":\"The speaking voice is ready.\"}\n\n");
    EXPECT_EQ(read_file(paths.data_dir / "models/voices/voices-v1.0.bin"), std::string("PK\x03\x04voices", 10));
    EXPECT_TRUE(fs::exists(picked / "voices-v1.0.bin"));

    // A failed load is one error frame; a body without a path is refused before any job.
    auto failed = call("POST", "/api/load-file", json{{"what", "hearing"}, {"path", picked.string()}, {"id", "x"}}.dump());
    EXPECT_EQ(failed.body, "data: {\"error\":\"unknown hearing size x\"}\n\n");
    auto bad = call("POST", "/api/load-file", R"({"what": "uv"})");
    EXPECT_EQ(bad.status, 422);
    EXPECT_NE(bad.body.find("path"), std::string::npos) << bad.body;
}

}  // namespace
}  // namespace corvane::test
