// GET /api/runners/presets on a real node: the two ready-made runners, in the runners' JSON form.
#include "core/runtime/runner_presets.hpp"
#include "server/node_fixture.hpp"

namespace corvane::test {
namespace {

class RunnerPresets : public NodeFixture {};

TEST_F(RunnerPresets, TheTwoPresetsInTheRunnersOwnForm) {
    start();
    const HttpReply reply = call("GET", "/api/runners/presets");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"j([{"id":"comfyui","name":"ComfyUI you installed yourself (images, video, music)",)j"
              R"j("command":"~/ComfyUI/venv/bin/python","args":["main.py","--listen","127.0.0.1","--port","8188"],)j"
              R"j("cwd":"~/ComfyUI","env":{},"autostart":false,"health_url":"http://127.0.0.1:8188/system_stats",)j"
              R"j("description":"Then set the ComfyUI address under Images, video, music → Advanced."},)j"
              R"j({"id":"ollama","name":"Ollama (only if it is not already a system service)","command":"ollama",)j"
              R"j("args":["serve"],"cwd":null,"env":{},"autostart":false,"health_url":"http://127.0.0.1:11434/api/tags",)j"
              R"j("description":"Its models then appear under Your models."}])j");
    // Fixed data: the same on every call; asking creates no runner.
    EXPECT_EQ(call("GET", "/api/runners/presets").body, reply.body);
    EXPECT_TRUE(current()->runner_table->children.empty());
    EXPECT_EQ(runner_presets().size(), 2u);
}

}  // namespace
}  // namespace corvane::test
