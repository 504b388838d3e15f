#include "core/local/variants.hpp"

#include <algorithm>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/template_override.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

CVN_RECORD(Variant, required("name", &Variant::name), field("label", &Variant::label),
           required("base_file", &Variant::base_file), field("system", &Variant::system),
           field("temperature", &Variant::temperature), field("top_p", &Variant::top_p), field("ctx", &Variant::ctx),
           field("notes", &Variant::notes), field("remove_builtin", &Variant::remove_builtin))

}  // namespace corvane::rec

namespace corvane {

template Variant read_json_body<Variant>(std::optional<std::string_view>, std::string_view);

namespace {

fs::path variants_dir(const AppPaths& paths) {
    return models_dir(paths) / "variants";
}

}  // namespace

nlohmann::ordered_json variant_to_json(const Variant& variant) {
    return record_to_json(variant);
}

Variant variant_from_json_text(std::string_view text) {
    return rec::read_record<Variant>(rec::parse_json(text), rec::Format::Json);
}

std::vector<std::string> save_variant(const AppPaths& paths, const Variant& given) {
    const std::string typed(trim_whitespace(given.name));
    if (slugify_keeping_scripts(typed).empty()) throw Error("give it a name");
    if (!is_plain_model_file_name(given.base_file) || !is_file_following_links(models_dir(paths) / given.base_file))
        throw Error("the model file is not installed");

    Variant stored = given;
    stored.label = given.label && !trim_whitespace(*given.label).empty() ? *given.label : typed;
    // An edit names the variant by its key and replaces it. A new one is keyed by the slug of its
    // name when that can stand for it, else "variant"; a key whose variant has another label takes
    // the first free "<key>-2", ..., so that "Qwen — листи" and "Qwen — код" stay two. The same
    // name saved again replaces its variant.
    const fs::path dir = variants_dir(paths);
    const std::vector<Variant> saved = list_variants(paths);
    auto is_key = [&](const std::string& key) {
        return std::any_of(saved.begin(), saved.end(), [&](const Variant& v) { return v.name == key; });
    };
    auto taken = [&](const std::string& key) {
        if (!exists_itself(dir / (key + ".json"))) return false;
        return !std::any_of(saved.begin(), saved.end(),
                            [&](const Variant& v) { return v.name == key && v.label == stored.label; });
    };
    const std::string slug = name_slug(typed);
    const std::string key = slug == typed && is_key(typed) ? typed : first_free_slug(slug.empty() ? "variant" : slug, taken);
    stored.name = key;

    std::vector<std::string> not_removed;
    if (stored.remove_builtin) not_removed = write_stripped_template(paths, stored.base_file);
    write_file_atomic(variants_dir(paths) / (key + ".json"), variant_to_json(stored).dump(2));
    return not_removed;
}

void delete_variant(const AppPaths& paths, std::string_view name) {
    const fs::path path = variants_dir(paths) / (slugify(name) + ".json");
    std::error_code ec;
    if (!fs::remove(path, ec)) throw_os_error(ec ? ec.value() : ENOENT);
}

std::vector<Variant> list_variants(const AppPaths& paths) {
    std::vector<Variant> out;
    std::vector<fs::path> entries;
    try {
        entries = list_dir_sorted(variants_dir(paths));
    } catch (const std::exception&) {
        // no variants folder yet (or none readable): no variants
        return out;
    }
    for (const auto& entry : entries) {
        if (entry.filename().string().ends_with(".cvn-tmp")) continue;  // a write that did not finish
        try {
            out.push_back(variant_from_json_text(read_file(entry)));
        } catch (const std::exception&) {
            // Not a variant: left out and left on disk.
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Variant& a, const Variant& b) { return a.name < b.name; });
    return out;
}

}  // namespace corvane
