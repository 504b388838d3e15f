// Variants: saved versions of an installed model with the person's own built-in prompt, sampling
// settings, context size and notes, optionally without the maker's built-in prompt (through the
// model's template override). One JSON file each in models/variants/<name>.json; the provider
// "local" offers each as the model "variant:<name>". Blocking file work.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"

namespace corvane {

struct Variant {
    std::string name;  // the key: lower-case ASCII letters, digits and "-"
    std::optional<std::string> label;
    std::string base_file;
    std::string system;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<uint32_t> ctx;
    std::string notes;
    bool remove_builtin = false;
    bool operator==(const Variant&) const = default;
};

// All nine members in declared order, absent ones as null.
nlohmann::ordered_json variant_to_json(const Variant& variant);
// "name" and "base_file" required; throws Error with the record layer's text.
Variant variant_from_json_text(std::string_view text);

// Saves the variant and answers the built-in prompt lines that could not be removed. A `name` that
// is the key of a saved variant replaces it (an edit); any other is the typed name of a new one: its
// key is its name_slug, or "variant" for a name in another script, made unique ("<key>-2", ...)
// against saved variants of another label, and its label defaults to the name. Throws Error: "give it a name", "the model file is not installed", the override's
// failure, or the system's text.
std::vector<std::string> save_variant(const AppPaths& paths, const Variant& given);

// Removes models/variants/<slugify(name)>.json. Throws Error with the system's text.
void delete_variant(const AppPaths& paths, std::string_view name);

// The variants that read, sorted by name; never fails.
std::vector<Variant> list_variants(const AppPaths& paths);

}  // namespace corvane
