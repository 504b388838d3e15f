// Local stand-ins for the model services, on FakeHttpServer: the OpenAI-compatible, Anthropic and
// Ollama wire formats, with builders for the pieces of their streamed answers.
//
//   FakeOpenAi openai;                      // base_url() ends in /v1
//   openai.models({"b", "a"});
//   openai.chat(FakeReply::sse({openai_text("Hel"), openai_text("lo"), openai_finish("stop"),
//                               openai_usage(12, 5), "[DONE]"}));
//
//   FakeAnthropic anthropic;                // base_url() is the service root (no /v1)
//   anthropic.chat(FakeReply::sse({anthropic_message_start(12), anthropic_text(0, "Hi"),
//                                  anthropic_message_delta(34)}));
//
//   FakeOllama ollama;                      // base_url() is the server root
//   ollama.chat(FakeReply::pieces({ollama_text("A"), ollama_done(20, 5)}, "application/x-ndjson"));
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace corvane::test {

// ---- OpenAI-compatible ------------------------------------------------------------------------------

std::string openai_text(const std::string& text);
// One fragment of a tool call; id and name are left out when empty.
std::string openai_tool_fragment(int index, const std::string& id, const std::string& name, const std::string& arguments);
std::string openai_finish(const std::string& reason);
// A chunk with an empty "choices" array and the usage.
std::string openai_usage(uint64_t prompt_tokens, uint64_t completion_tokens);
std::string openai_error(const std::string& message);
// {"data":[{"id":...,"object":"model"},...]}
std::string openai_model_list(const std::vector<std::string>& ids);

// One streamed answer: the texts in order, then each tool call (id, name, arguments as JSON text) in
// one piece, the finish reason and "[DONE]".
struct FakeCall {
    std::string id;
    std::string name;
    std::string arguments = "{}";
};
FakeReply openai_answer(const std::vector<std::string>& texts, const std::vector<FakeCall>& calls = {});

struct FakeOpenAi {
    FakeHttpServer server;
    std::string base_url() const { return server.url() + "/v1"; }
    void models(const std::vector<std::string>& ids) { server.on("GET", "/v1/models", FakeReply::json(200, openai_model_list(ids))); }
    void models(FakeReply reply) { server.on("GET", "/v1/models", std::move(reply)); }
    void chat(FakeReply reply) { server.on("POST", "/v1/chat/completions", std::move(reply)); }
    std::vector<RecordedRequest> chat_requests() const { return server.requests("POST", "/v1/chat/completions"); }
};

// ---- Anthropic --------------------------------------------------------------------------------------

std::string anthropic_message_start(std::optional<uint64_t> input_tokens);
std::string anthropic_text(int index, const std::string& text);
std::string anthropic_tool_start(int index, const std::string& id, const std::string& name);
std::string anthropic_tool_json(int index, const std::string& partial_json);
std::string anthropic_block_stop(int index);
std::string anthropic_message_delta(std::optional<uint64_t> output_tokens);
std::string anthropic_error(const std::string& message);
std::string anthropic_model_list(const std::vector<std::pair<std::string, std::string>>& id_and_display_name);

struct FakeAnthropic {
    FakeHttpServer server;
    std::string base_url() const { return server.url(); }
    void models(FakeReply reply) { server.on("GET", "/v1/models", std::move(reply)); }
    void chat(FakeReply reply) { server.on("POST", "/v1/messages", std::move(reply)); }
    std::vector<RecordedRequest> chat_requests() const { return server.requests("POST", "/v1/messages"); }
};

// ---- Ollama -----------------------------------------------------------------------------------------

// One line of a native reply, with its "\n".
std::string ollama_text(const std::string& content);
std::string ollama_done(std::optional<uint64_t> prompt_eval_count, std::optional<uint64_t> eval_count);
std::string ollama_error_line(const std::string& error);

struct FakeOllama {
    FakeHttpServer server;
    std::string base_url() const { return server.url(); }
    void tags(FakeReply reply) { server.on("GET", "/api/tags", std::move(reply)); }
    void chat(FakeReply reply) { server.on("POST", "/api/chat", std::move(reply)); }
    // The OpenAI-compatible route of the same server.
    void compat_chat(FakeReply reply) { server.on("POST", "/v1/chat/completions", std::move(reply)); }
};

}  // namespace corvane::test
