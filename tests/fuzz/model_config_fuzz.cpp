// A media model's description (its model_index.json or config.json), which comes with a downloaded
// or added model: the class it names and the kind of model that makes it. The first byte is not
// used; the rest is the file.
//
// Properties: nothing throws; the class is the first of "_class_name", "model_type" and the first
// entry of "architectures" that is a text, lower-cased (no capital A to Z left, nothing else
// changed), and empty when the file is not a JSON object or names none; it is UTF-8; the kind is
// "image", "video" or "music".
#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/runtime/model_files.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {

void one_input(uint8_t, std::string_view text) {
    std::string cls;
    std::string_view kind;
    try {
        cls = model_class_of(text);
        kind = media_kind_of_class(cls);
    } catch (const std::exception& e) {
        broken("the description reader threw", e.what());
    }
    const nlohmann::json value = try_parse_json_strict(text);
    std::string named;
    if (value.is_object()) {
        const auto text_of = [&value](const char* member) -> const nlohmann::json* {
            const auto it = value.find(member);
            return it != value.end() && it->is_string() ? &*it : nullptr;
        };
        const auto list = value.find("architectures");
        if (const auto* n = text_of("_class_name")) named = n->get<std::string>();
        else if (const auto* t = text_of("model_type")) named = t->get<std::string>();
        else if (list != value.end() && list->is_array() && !list->empty() && list->front().is_string())
            named = list->front().get<std::string>();
    }
    if (cls.size() != named.size()) broken("a class other than the one the file names", text);
    for (size_t i = 0; i < cls.size(); ++i) {
        const char want = named[i] >= 'A' && named[i] <= 'Z' ? static_cast<char>(named[i] - 'A' + 'a') : named[i];
        if (cls[i] != want) broken("a class other than the one the file names, lower-cased", text);
    }
    if (!utf8_valid(cls)) broken("a class that is not UTF-8", cls);
    if (kind != "image" && kind != "video" && kind != "music") broken("a kind of model that does not exist", kind);
}

}  // namespace corvane::fuzz
