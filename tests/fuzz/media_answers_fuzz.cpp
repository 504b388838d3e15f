// The readers of what outside servers and files tell the media code: a model hub repository's file
// list (a model the person adds), a hub search answer, a ComfyUI history entry's outputs, and a
// workflow file filled with an agent's inputs, and the engine's error texts put in words. The first
// byte picks the reader (4 in its low three bits the error words, else its low two bits); the rest is
// the answer body, or for a workflow the text up to the first line end and the inputs (a JSON
// object) after it.
//
// Properties: no reader throws on any input; an added model has a positive size and a biggest part
// no larger than the whole; a search answers at most 24 hits of seven members with distinct repos,
// most downloads first; every output file has a name and is no preview; for a filled workflow
// its placeholder names are distinct, and a text without values stays as it is; error words never
// throw, are empty only for an empty text, and put into words again stay as they are.
#include <set>

#include <nlohmann/json.hpp>

#include "core/config/records.hpp"
#include "core/media/engine_client.hpp"
#include "core/media/comfy.hpp"
#include "core/media/media_hub.hpp"
#include "core/media/workflows.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

nlohmann::json parsed_or_null(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

void hub_model(std::string_view body) {
    std::optional<CustomMedia> added;
    try {
        added = custom_media_from_hub("org/model", "image", parsed_or_null(body));
    } catch (const std::exception& e) {
        broken("the hub model reader threw", e.what());
    }
    if (!added) return;
    if (!(added->size_gb > 0) || added->part_gb > added->size_gb) broken("sizes out of order", body);
    if (added->repo != "org/model" || added->label != "model") broken("a wrong name", body);
}

void search(std::string_view body) {
    MediaSearch found;
    try {
        add_media_search_answer(found, body, "text-to-image");
        add_media_search_answer(found, body, "image-to-image");
        const nlohmann::json hits = media_search_result(found);
        if (!hits.is_array() || hits.size() > 24) broken("more than 24 hits", body);
        std::set<std::string> repos;
        uint64_t last = UINT64_MAX;
        for (const auto& hit : hits) {
            if (hit.size() != 7) broken("a hit without its seven members", body);
            if (!repos.insert(hit["repo"].get<std::string>()).second) broken("a repo twice", body);
            const uint64_t downloads = hit["downloads"].is_number_unsigned() ? hit["downloads"].get<uint64_t>() : 0;
            if (downloads > last) broken("hits out of order", body);
            last = downloads;
            (void)hit.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    } catch (const std::exception& e) {
        broken("the search reader threw", e.what());
    }
}

void outputs(std::string_view body) {
    try {
        for (const ComfyOutput& file : comfy_output_files(parsed_or_null(body)))
            if (file.filename.empty() || file.type == "temp") broken("a file without a name, or a preview", body);
    } catch (const std::exception& e) {
        broken("the outputs reader threw", e.what());
    }
}

void workflow(std::string_view rest) {
    const size_t end = rest.find('\n');
    const std::string_view text = rest.substr(0, end);
    const nlohmann::json inputs = end == std::string_view::npos ? nlohmann::json() : parsed_or_null(rest.substr(end + 1));
    try {
        const nlohmann::json defaults = comfy_placeholder_defaults(MediaConfig{}, 42);
        const std::string filled = fill_workflow_placeholders(text, inputs, defaults);
        const auto names = workflow_placeholders(filled);
        if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) broken("a name twice", filled);
        if (fill_workflow_placeholders(text, nlohmann::json::object(), nlohmann::json::object()) != text)
            broken("a text changed without any value", text);
        (void)nlohmann::json::parse(filled, nullptr, false);
    } catch (const std::exception& e) {
        broken("filling threw", e.what());
    }
}

void error_words(std::string_view text) {
    try {
        const std::string words = engine_error_words(text);
        if (words.empty() != text.empty()) broken("words from nothing, or none from a text", text);
        if (engine_error_words(words) != words) broken("words put into words again changed", words);
    } catch (const std::exception& e) {
        broken("the error words threw", e.what());
    }
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    if ((choice & 7) == 4) return error_words(rest);
    switch (choice & 3) {
        case 0: hub_model(rest); break;
        case 1: search(rest); break;
        case 2: outputs(rest); break;
        default: workflow(rest); break;
    }
}

}  // namespace corvane::fuzz
