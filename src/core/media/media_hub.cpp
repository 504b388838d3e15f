/*
 * Turns the model hub's JSON answers into a CustomMedia record or into a ranked list of search
 * hits. A search gathers in one MediaSearch: media_search_tags and media_search_text give the
 * parts of a query, add_media_search_answer takes in one answer body at a time, and
 * media_search_result sorts and cuts a copy at the end. Nothing here does network or disk work
 * itself, and each member is checked for its type before it is read as one.
 */
#include "core/media/media_hub.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"
#include "core/runtime/catalog.hpp"
#include "core/local/hub_files.hpp"

namespace corvane {

namespace {

constexpr size_t kMostSearchHits = 24;

// Refusing "." and ".." matters because the dot is an allowed character, so the loop alone would
// let both through.
bool plain_piece(std::string_view piece) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char c : piece) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A JSON value as an unsigned 64-bit count; none for anything else.
std::optional<uint64_t> count_of(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // A signed value counts when it is not negative; a fraction such as 12.0 is a float and gives
    // none.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
}

// A "gated" member: a boolean as it is, missing or null false, any other value true.
bool gated_of(const nlohmann::json& object) {
    auto it = object.find("gated");
    if (it == object.end() || it->is_null()) return false;
    // A text such as "auto" gives true, and so does the number 0, because only a real boolean is
    // read for its value.
    return it->is_boolean() ? it->get<bool>() : true;
}

}  // namespace

bool is_media_repo_name(std::string_view repo) {
    const size_t slash = repo.find('/');
    // The first test must come before the second, which relies on a valid slash. "a/b/c" fails
    // here; "/b" passes here and fails in plain_piece on its empty first piece.
    if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) return false;
    return plain_piece(repo.substr(0, slash)) && plain_piece(repo.substr(slash + 1));
}

std::optional<CustomMedia> custom_media_from_hub(std::string_view repo, std::string_view kind,
                                                 const nlohmann::json& answer) {
    uint64_t total = 0;
    std::map<std::string, uint64_t> groups;
    if (answer.is_object())
        if (auto siblings = answer.find("siblings"); siblings != answer.end() && siblings->is_array())
            for (const auto& sibling : *siblings) {
                if (!sibling.is_object()) continue;
                const std::string name = member_text(sibling, "rfilename");
                bool counted = false;
                // A file is counted once however many patterns match it, so overlapping patterns
                // do not inflate the total.
                for (const std::string& pattern : standard_pipeline_patterns())
                    if (file_pattern_matches(pattern, name)) counted = true;
                if (!counted) continue;
                const uint64_t size = hub_entry_size(sibling);
                total += size;
                // Without a "/" find gives npos and substr keeps the whole name, so a top-level
                // file is a group of its own. "unet/a.bin" and "unet/b.bin" both add to "unet".
                groups[name.substr(0, name.find('/'))] += size;
            }
    // Also the way out for an answer that is not an object, which the value() call below would
    // throw on.
    if (total == 0) return std::nullopt;
    uint64_t biggest = 0;
    for (const auto& [group, bytes] : groups) biggest = std::max(biggest, bytes);

    CustomMedia media;
    media.repo = std::string(repo);
    media.kind = std::string(kind);
    // For "org/my-model_v2" the label becomes "my model v2". Without a slash npos + 1 wraps to 0
    // and the whole name is used.
    std::string label(repo.substr(repo.find('/') + 1));
    for (char& c : label)
        if (c == '-' || c == '_') c = ' ';
    media.label = std::move(label);
    const nlohmann::json card = answer.value("cardData", nlohmann::json());
    // The contains test is needed before the index, because card is const and reading a missing
    // key of a const object is undefined.
    if (card.is_object() && card.contains("license_name") && card["license_name"].is_string())
        media.license = card["license_name"];
    else
        media.license = member_text(card, "license");
    // Decimal gigabytes: 6,500,000,000 bytes give 6.5. The sums stay integers until here, so
    // adding many files loses no precision.
    media.size_gb = static_cast<float>(static_cast<double>(total) / 1e9);
    media.part_gb = static_cast<float>(static_cast<double>(biggest) / 1e9);
    media.gated = gated_of(answer);
    return media;
}

std::vector<std::string> media_search_tags(std::string_view kind) {
    if (kind == "video") return {"text-to-video", "image-to-video"};
    if (kind == "music") return {"text-to-audio"};
    return {"text-to-image", "image-to-image"};
}

std::string media_search_text(std::string_view q) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : trim_whitespace(q)) {
        // A plain char may be negative for bytes above 127, and the shift below would then index
        // outside kHex. As unsigned, the two bytes of "é" become "%C3%A9".
        const auto b = static_cast<unsigned char>(c);
        const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_';
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

void add_media_search_answer(MediaSearch& search, std::string_view body, std::string_view tag) {
    const nlohmann::json list = try_parse_json_strict(body);
    if (!list.is_array()) return;
    for (const auto& element : list) {
        if (!element.is_object()) continue;
        const std::string repo = member_text(element, "id");
        if (repo.empty()) continue;
        // One repository can turn up under several tags; the first hit stays, and with it the tag
        // stored as "pipeline".
        if (std::any_of(search.hits.begin(), search.hits.end(), [&](const nlohmann::json& h) { return h["repo"] == repo; }))
            continue;
        std::string license;
        if (auto tags = element.find("tags"); tags != element.end() && tags->is_array())
            for (const auto& t : *tags)
                if (t.is_string() && t.get_ref<const std::string&>().starts_with("license:")) {
                    // 8 is the length of "license:", so "license:mit" gives "mit". The first such
                    // tag wins.
                    license = t.get<std::string>().substr(8);
                    break;
                }
        search.hits.push_back(nlohmann::json{{"created", element.value("createdAt", nlohmann::json())},
                                             {"downloads", element.value("downloads", nlohmann::json())},
                                             {"gated", gated_of(element)},
                                             {"license", license},
                                             {"likes", element.value("likes", nlohmann::json())},
                                             {"pipeline", tag},
                                             {"repo", repo}});
    }
}

nlohmann::json media_search_result(const MediaSearch& search) {
    std::vector<nlohmann::json> hits = search.hits;
    // The key has to exist because hit is const; add_media_search_answer stores it for each hit,
    // as null when the hub gave none.
    auto downloads = [](const nlohmann::json& hit) { return count_of(hit["downloads"]).value_or(0); };
    std::stable_sort(hits.begin(), hits.end(),
                     [&](const nlohmann::json& a, const nlohmann::json& b) { return downloads(a) > downloads(b); });
    // The cut comes after the sort, so the hits dropped are those with the fewest downloads and
    // not those found last.
    if (hits.size() > kMostSearchHits) hits.resize(kMostSearchHits);
    return nlohmann::json(hits);
}

}  // namespace corvane
