// The models of an Ollama service: show, pull and delete talk to the service of a configured
// Ollama provider; import and derive run this computer's Ollama program on a Modelfile; find-gguf
// looks for GGUF files below a folder.
//
// A Modelfile is built only from texts that cannot add directives of their own: a line break in a
// name, path, base model or parameter, or three double quotes in a template or system text, is
// refused, and so is a model name that the program would read as an option.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct DeriveBody;
struct FindBody;
struct ImportBody;
struct ModelRefBody;

// A model parameter: its name and its value.
using ModelParam = std::pair<std::string, std::string>;

// The Modelfile: "FROM <source>", the TEMPLATE and SYSTEM blocks when not blank, one PARAMETER line
// per pair, each line ending in "\n".
std::string modelfile_text(std::string_view source, const std::optional<std::string>& template_text,
                           const std::optional<std::string>& system, const std::vector<ModelParam>& params);

http::Answer ollama_show_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               ModelRefBody body, http::Request& request);
http::Answer ollama_pull_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               ModelRefBody body, http::Request& request);
http::Answer ollama_delete_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 ModelRefBody body, http::Request& request);
http::Answer ollama_import_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 ImportBody body, http::Request& request);
http::Answer ollama_derive_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 DeriveBody body, http::Request& request);
http::Answer find_gguf_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, FindBody body,
                             http::Request& request);

}  // namespace corvane
