/*
 * Holds small rules over lists, texts and paths that keep no state between calls. The list filters
 * pass a predicate to keep_unless and return a new list, while prune_office_chat_tools edits the
 * caller's list in place. The optional text rules hand absence through as nullopt, so their
 * results can be chained.
 */
#include "core/shared_rules.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/helpers.hpp"
#include "core/config/paths.hpp"
#include "core/providers/provider.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

// The predicate names what to remove, not what to keep. Every match goes, duplicates included, and
// the input list is left untouched.
template <class T, class Pred>
std::vector<T> keep_unless(const std::vector<T>& items, Pred drop) {
    std::vector<T> out;
    out.reserve(items.size());
    for (const auto& item : items)
        if (!drop(item)) out.push_back(item);
    return out;
}

}  // namespace

std::vector<std::string> drop_skill_grants(const std::vector<std::string>& grants, std::string_view skill,
                                           const std::optional<std::string>& second) {
    // Whole grants are compared, so dropping skill "a" removes "skill:a" and leaves "skill:ab".
    const std::string first_grant = "skill:" + std::string(skill);
    const std::optional<std::string> second_grant =
        second ? std::optional<std::string>("skill:" + *second) : std::nullopt;
    return keep_unless(grants, [&](const std::string& g) { return g == first_grant || (second_grant && g == *second_grant); });
}

void prune_office_chat_tools(std::vector<ToolDef>& tools) {
    // Full names are matched, so other tools that begin with builtin__files__ stay. Being static,
    // the array can be used in the lambda without a capture.
    static constexpr std::array<std::string_view, 5> kLeftOut = {
        "builtin__time__now", "builtin__skills__load", "builtin__files__search", "builtin__files__list_dir",
        "builtin__files__read_file"};
    std::erase_if(tools, [](const ToolDef& t) {
        return std::find(kLeftOut.begin(), kLeftOut.end(), t.name) != kLeftOut.end();
    });
}

std::vector<nlohmann::json> drop_tool_id_entries(const std::vector<nlohmann::json>& entries, std::string_view tool_id) {
    return keep_unless(entries, [&](const nlohmann::json& e) {
        // Entries that are not objects are kept, as are those whose tool_id is absent or not a
        // text. The is_string test must precede get_ref, which throws on any other type.
        if (!e.is_object()) return false;
        auto it = e.find("tool_id");
        return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == tool_id;
    });
}

std::vector<PeerConfig> drop_peer(const std::vector<PeerConfig>& peers, std::string_view id) {
    return keep_unless(peers, [&](const PeerConfig& p) { return p.id == id; });
}

std::vector<CustomMedia> drop_custom_media(const std::vector<CustomMedia>& models, std::string_view repo) {
    return keep_unless(models, [&](const CustomMedia& m) { return m.repo == repo; });
}

std::vector<std::string> drop_text(const std::vector<std::string>& texts, std::string_view text) {
    return keep_unless(texts, [&](const std::string& t) { return t == text; });
}

std::vector<FileIndexEntry> drop_tombstoned(const std::vector<FileIndexEntry>& entries,
                                            const std::function<bool(const std::string&, int64_t)>& is_tombstoned) {
    // The function must hold a target: calling an empty std::function throws as soon as there is
    // an entry to test.
    return keep_unless(entries, [&](const FileIndexEntry& e) { return is_tombstoned(e.path, e.mtime_ms); });
}

std::optional<std::string> trim_address(const std::optional<std::string>& address) {
    if (!address) return std::nullopt;
    std::string out = *address;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    // Only a text of length zero counts as empty; a single blank is returned as it is.
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> other_non_empty(const std::optional<std::string>& text, std::string_view other) {
    if (!text || text->empty() || *text == other) return std::nullopt;
    return text;
}

std::string model_reference(std::string_view provider, std::string_view model) {
    std::string out(provider);
    // Neither part is checked or escaped: provider "p" with model "a/b" gives "p/a/b", so only the
    // first slash can mark the border, and only if the provider has none.
    out += '/';
    out += model;
    return out;
}

std::optional<std::filesystem::path> first_allowed_path(const std::vector<std::string>& candidates,
                                                        const std::vector<std::filesystem::path>& allowed) {
    // The order of the candidates decides, not that of the folders: an earlier candidate inside
    // the last folder wins over a later one inside the first. An empty list of folders allows
    // nothing.
    for (const auto& c : candidates) {
        const std::filesystem::path p = expand_home(c);
        for (const auto& folder : allowed)
            if (path_is_within(folder, p)) return p;
    }
    return std::nullopt;
}

bool lists_training_part(const std::vector<std::string>& parts) {
    return std::find(parts.begin(), parts.end(), "training") != parts.end();
}

}  // namespace corvane
