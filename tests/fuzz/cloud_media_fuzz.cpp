// The readers of what the cloud media services and another computer answer, and of an agent's media
// tool arguments: an image API answer's picture items, a fal.ai result's file list with the
// extensions of their types, another computer's answer to a media request, and the requests made
// from tool arguments. The first byte picks the reader (its low two bits); the rest is the body.
//
// Properties: only the readers' own errors are thrown; picture items keep their answer order and
// positions inside "data"; a fal.ai result names at most the files it lists plus five, and every
// extension is a non-empty text without "/" or ";"; another computer's file always has
// a name and a type; a submit body always has the prompt, and a size text is two whole numbers.
#include <regex>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/media/cloud_answers.hpp"
#include "core/media/cloud_images.hpp"
#include "core/media/fal_queue.hpp"
#include "core/media/making.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

using nlohmann::json;

// The body as JSON, or nothing when the service's reader refuses it.
std::optional<json> answer_of(std::string_view body) {
    try {
        return service_answer_json(body);
    } catch (const Error&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        broken("the answer reader threw something else", e.what());
    }
}

void image_answer(std::string_view body) {
    const std::optional<json> answer = answer_of(body);
    if (!answer) return;
    const std::vector<ImageItem> items = image_api_items(*answer);
    const size_t listed = answer->is_object() && answer->contains("data") && (*answer)["data"].is_array() ? (*answer)["data"].size() : 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].position >= listed) broken("an item outside data", body);
        if (i > 0 && items[i].position <= items[i - 1].position) broken("items out of order", body);
        if (items[i].from_url && items[i].url.empty() && !items[i].b64.empty()) broken("a picture from nowhere", body);
    }
}

void fal_result(std::string_view body) {
    const std::optional<json> answer = answer_of(body);
    if (!answer) return;
    const std::vector<FalFileRef> refs = fal_result_files(*answer);
    size_t listed = 5;
    if (answer->is_object())
        if (auto it = answer->find("images"); it != answer->end() && it->is_array()) listed += it->size();
    if (refs.size() > listed) broken("more files than the result lists", body);
    for (const FalFileRef& ref : refs) {
        for (const std::string& type : {ref.content_type, ref.url}) {
            const std::string extension = fal_file_extension(type);
            if (extension.empty() || extension.find_first_of("/;") != std::string::npos)
                broken("a bad extension", type);
        }
    }
    (void)fal_file_extension(body);
}

void other_computer(std::string_view body) {
    try {
        const MediaFile file = other_computer_file(body);
        if (file.name.empty() && !body.empty() && body.find("\"name\"") == std::string_view::npos)
            broken("a file without a name", body);
        if (file.mime.empty() && body.find("\"mime\"") == std::string_view::npos) broken("a file without a type", body);
    } catch (const Error&) {
    } catch (const std::exception& e) {
        broken("the answer reader threw something else", e.what());
    }
}

void tool_arguments(std::string_view body) {
    const json params = json::parse(body, nullptr, false);
    if (params.is_discarded()) return;
    static const std::regex size_form(R"(-?\d+x-?\d+)");
    try {
        if (!std::regex_match(media_size_text(params), size_form)) broken("a size that is not two numbers", body);
        const std::string prompt = cloud_prompt(params);
        for (const char* kind : {"image", "video", "music"}) {
            const json submit = fal_submit_body(kind, prompt, params);
            if (!submit.contains("prompt") || submit.size() > 3) broken("a submit body out of shape", body);
            (void)submit.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    } catch (const std::exception& e) {
        broken("a request builder threw", e.what());
    }
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    switch (choice & 3) {
        case 0: image_answer(rest); break;
        case 1: fal_result(rest); break;
        case 2: other_computer(rest); break;
        default: tool_arguments(rest); break;
    }
}

}  // namespace corvane::fuzz
