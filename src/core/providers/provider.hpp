// The one interface over every language-model service, and the values that cross it: a chat
// request, the messages it carries, the items of a streamed reply and one entry of a model list.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
// Messages, tool calls and tool schemas carry JSON values, so the full type is needed here (it is
// in the precompiled header anyway).
#include <nlohmann/json.hpp>

#include "core/config/records.hpp"
#include "core/providers/tool_schema.hpp"
#include "core/store/model_types.hpp"

namespace corvane {

// ---- tools ----------------------------------------------------------------------------------------

// One tool offered to a model.
struct ToolDef {
    std::string name;
    std::string description;
    ToolSchema parameters;  // the JSON schema of the tool's input

    bool operator==(const ToolDef&) const = default;
};

// ---- messages -------------------------------------------------------------------------------------

struct TextPart {
    std::string text;
    bool operator==(const TextPart&) const = default;
};

struct ImagePart {
    std::string media_type;  // e.g. "image/png"
    std::string data;        // the file's bytes in standard base64
    std::string name = {};   // the picture file's name, when it came from one
    bool operator==(const ImagePart&) const = default;
};

struct DocumentPart {
    std::string media_type;
    std::string data;  // standard base64
    std::string title;
    bool operator==(const DocumentPart&) const = default;
};

// A tool call made by the model (in assistant messages).
struct ToolUsePart {
    std::string id;
    std::string name;
    nlohmann::json input;
    bool operator==(const ToolUsePart&) const = default;
};

// The result of the tool call with that id (in tool messages).
struct ToolResultPart {
    std::string tool_use_id;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResultPart&) const = default;
};

using MessagePart = std::variant<TextPart, ImagePart, DocumentPart, ToolUsePart, ToolResultPart>;

struct ModelMessage {
    Role role = Role::user;
    std::vector<MessagePart> parts;
    bool operator==(const ModelMessage&) const = default;
};

// The texts of the message's text parts, joined with nothing between them.
std::string join_text_parts(const ModelMessage& message);

// What a picture becomes for a model that cannot see pictures.
inline constexpr std::string_view kPicturePlaceholder =
    "(A picture was here; this model cannot see pictures, so it was left out.)";

// One element of an OpenAI-style "content" array as text: the picture placeholder for an
// "image_url" element, the element's "text" otherwise, or the empty text.
std::string picture_placeholder_text(const nlohmann::json& element);

// What a provider's chat operation receives.
struct ChatRequest {
    std::string model;  // the model name at the service, without the provider part
    std::optional<std::string> system;
    std::vector<ModelMessage> messages;
    std::vector<ToolDef> tools;        // empty: none
    std::optional<float> temperature;  // absent: the service's default
    uint32_t max_tokens = 8192;
};

// ---- reply events ---------------------------------------------------------------------------------

struct TextEvent {
    std::string text;
    bool operator==(const TextEvent&) const = default;
};

// One complete tool call.
struct ToolCallEvent {
    std::string id;
    std::string name;
    nlohmann::json input;
    bool operator==(const ToolCallEvent&) const = default;
};

// The token counts of the request, once near the end of a reply.
struct DoneEvent {
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
    bool operator==(const DoneEvent&) const = default;
};

// An error the service reported inside the reply.
struct ErrorEvent {
    std::string message;
    bool operator==(const ErrorEvent&) const = default;
};

// One event of a streamed reply: the variants the model services produce.
using ChatEvent = std::variant<TextEvent, ToolCallEvent, DoneEvent, ErrorEvent>;

// The reply of one chat request, read by one task. next() gives the next event, or nothing at the
// end of the reply. Dropping the stream stops reading the answer.
class ChatStream {
public:
    virtual ~ChatStream() = default;
    virtual boost::asio::awaitable<std::optional<ChatEvent>> next() = 0;
};

using ChatStreamPtr = std::unique_ptr<ChatStream>;

// ---- model lists ----------------------------------------------------------------------------------

struct ProviderModel {
    std::string provider;
    std::string model;
    std::string key;  // "<provider>/<model>"
    Locality locality = Locality::cloud;
    std::optional<uint64_t> size_bytes;
    std::optional<std::string> label;
    // Answers on tools and pictures given with the listing by a provider whose answer reads files,
    // so that a menu need not ask again; empty: ask the provider.
    std::optional<bool> tools = std::nullopt;
    std::optional<bool> vision = std::nullopt;

    bool operator==(const ProviderModel&) const = default;
};

// Members "provider", "model", "key", "locality", then "size_bytes" and "label" when present.
void to_json(nlohmann::ordered_json& j, const ProviderModel& m);

// A ProviderModel with neither size nor label.
ProviderModel make_provider_model(const std::string& provider, const std::string& model, Locality locality);

// ---- the interface --------------------------------------------------------------------------------

// What is known of a model's ability.
enum class Ability { yes, no, unknown };

// A language-model service. Objects are shared and used from many tasks at once; every operation
// is read-only. The asynchronous operations throw Error with a text a person reads.
class Provider {
public:
    virtual ~Provider() = default;

    virtual const std::string& id() const = 0;
    virtual Locality locality() const = 0;
    // Whether pictures are sent to this model; a model whose ability is unknown gets them.
    virtual bool sees_images(const std::string& model) const = 0;
    // What the node reports as the model's picture ability.
    virtual Ability sees_images_known(const std::string& model) const = 0;
    // Whether tools are offered to this model.
    virtual bool uses_tools(const std::string& model) const = 0;
    virtual boost::asio::awaitable<std::vector<ProviderModel>> models() const = 0;
    // Checks that the service answers with the key this provider holds. By default: models(). A
    // service that refuses throws Error "<status> <what it said>" with the service's own status: the
    // key test's answer reads it (the test's failures are answers, never a failure of a route).
    virtual boost::asio::awaitable<std::vector<ProviderModel>> test() const;
    // Completes once the service has accepted the request, with the stream of its reply.
    virtual boost::asio::awaitable<ChatStreamPtr> chat(ChatRequest request) const = 0;
};

using ProviderPtr = std::shared_ptr<const Provider>;

}  // namespace corvane
