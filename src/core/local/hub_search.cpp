/*
 * Asks the model hub for GGUF repositories matching a text and returns the answer as ranked JSON
 * hits. hub_search sends one request, then a blocking job passes each hit to hub_search_hit, which
 * builds the card through hub_model_card_summary, tries to cache it, and scores the repository
 * through hub_search_filter. Score and downloads order the list, and the hits' JSON objects are
 * what goes out. The helpers member and non_negative_integer turn an absent field into null or 0,
 * so gaps in a hit become empty card values.
 */
#include "core/record/members.hpp"
#include "core/local/hub_search.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/local/catalog.hpp"
#include "core/local/fit.hpp"
#include "core/local/hub_files.hpp"
#include "core/local/models_dir.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Compared for equality with the lower-cased owner, so every entry must be written in lower case.
constexpr const char* kTrusted[] = {"unsloth", "bartowski", "lmstudio-community", "ggml-org", "qwen",
                                    "google", "microsoft", "meta-llama", "mistralai", "maziyarpanahi",
                                    "quantfactory", "nvidia", "deepseek-ai", "ibm-granite", "allenai"};
constexpr const char* kUnwanted[] = {"uncensored", "abliterated", "nsfw", "jailbreak"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lower(std::string_view text) { return utf8_lower(utf8_lossy(text)); }

// The pieces of the text between characters that are neither letters nor digits.
std::vector<std::string> search_words(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    int32_t i = 0;
    const int32_t length = static_cast<int32_t>(text.size());
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one whole character and gives a negative c for ill-formed UTF-8,
        // which then counts as a separator. Copying the bytes from start to i keeps multi-byte
        // letters whole.
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        const int8_t type = c < 0 ? 0 : u_charType(c);
        const bool word_char = c >= 0 && (u_isUAlphabetic(c) || type == U_DECIMAL_DIGIT_NUMBER ||
                                          type == U_LETTER_NUMBER || type == U_OTHER_NUMBER);
        if (word_char) {
            piece.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
        } else {
            // The limit counts bytes: a lone ASCII letter or digit is dropped, a lone two-byte
            // letter stays. "qwen2.5 7b" gives "qwen2" and "7b".
            if (piece.size() >= 2) out.push_back(piece);
            piece.clear();
        }
    }
    if (piece.size() >= 2) out.push_back(piece);
    return out;
}

// Removes the suffix as often as it occurs at the end. The suffix must not be empty, or the loop
// would never end.
std::string strip_suffixes(std::string text, std::string_view suffix) {
    while (text.size() >= suffix.size() && std::string_view(text).ends_with(suffix)) text.resize(text.size() - suffix.size());
    return text;
}

std::string owner_of(std::string_view id) {
    const size_t slash = id.find('/');
    return std::string(slash == std::string_view::npos ? id : id.substr(0, slash));
}

uint64_t non_negative_integer(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return 0;
}

// Returns a reference into object or to a shared null, so object must outlive the result. Because
// a null is not an object, calls can be nested: a missing outer member gives null for the inner
// one too.
const json& member(const json& object, const char* name) {
    static const json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(name);
    return it == object.end() ? kNull : *it;
}


// The address of the search request.
std::string hub_search_url(std::string_view hub, std::string_view q) {
    std::string url = fmt::format("{}/api/models?search={}&filter=gguf&sort=downloads&direction=-1&limit=30", hub,
                                  percent_encode(q));
    // The fields named here are read again in hub_model_card_summary or hub_search_hit, so a card
    // value drawn from a further hub field needs that field added here too.
    for (const char* field : {"gguf", "downloads", "likes", "lastModified", "gated", "tags", "pipeline_tag", "cardData",
                              "siblings"})
        url += fmt::format("&expand[]={}", field);
    return url;
}

}  // namespace

// Worked through for "qwen3 8b" against "unsloth/Qwen3-8B-GGUF" with 50000 downloads: both words
// are in the name, which begins with the first, giving 1200; the listed owner adds 300; "unsloth"
// is not in the name, so it earns no 100; the downloads add 40. The score is 1540.
HubFilter hub_search_filter(std::string_view q, std::string_view id, uint64_t downloads) {
    const size_t slash = id.find('/');
    const std::string_view owner = slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? id : id.substr(slash + 1);
    const std::string lname = lower(name);
    const std::string lowner = lower(owner);
    const std::string lq = lower(q);
    const auto words = search_words(lq);

    HubFilter out;
    if (!words.empty()) {
        auto all_in = [&](const std::string& text) {
            return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return contains(text, w); });
        };
        // All words must be found in the same part: words spread over name and owner earn nothing
        // here, and the owner counts only when the name does not match.
        if (all_in(lname)) out.score = lname.starts_with(words.front()) ? 1200 : 1000;
        else if (all_in(lowner)) out.score = 100;
    }
    if (std::any_of(std::begin(kTrusted), std::end(kTrusted), [&](const char* t) { return lowner == t; })) out.score += 300;
    // "-ai" goes before "ai" so that no hyphen stays behind: "deepseek-ai" becomes "deepseek" and
    // "mistralai" becomes "mistral". A name holding the stem, such as "deepseek-r1-gguf", earns
    // the bonus.
    const std::string stem = strip_suffixes(strip_suffixes(lowner, "-ai"), "ai");
    if (lowner.size() >= 3 && contains(lname, stem)) out.score += 100;
    auto any_unwanted = [](const std::string& text) {
        return std::any_of(std::begin(kUnwanted), std::end(kUnwanted), [&](const char* w) { return contains(text, w); });
    };
    // The other parts add up to at most 1790 (1200 + 300 + 100, and 190 for downloads), so this
    // penalty puts a hit below zero whatever else it earns. A search text that itself holds such a
    // word lifts the penalty.
    if (any_unwanted(lname) && !any_unwanted(lq)) out.score -= 2000;
    // Adding 1 keeps the logarithm defined for 0 downloads. Each tenfold step is worth 10 points:
    // 50000 downloads give floor(4.69) = 4, so 40.
    out.score += 10 * static_cast<int64_t>(std::floor(std::log10(static_cast<double>(downloads) + 1.0)));

    std::string base = strip_suffixes(strip_suffixes(strip_suffixes(std::string(name), "-GGUF"), "-gguf"), "_GGUF");
    out.name = model_name_from_file(base);
    out.maker = std::string(owner);
    return out;
}

json hub_model_card_summary(std::string_view id, const json& model, const Hardware& hardware) {
    const json& gguf = member(model, "gguf");
    const std::string chat_template = lower(member_text(gguf, "chat_template"));
    const std::string architecture = lower(member_text(gguf, "architecture"));
    const uint64_t context = non_negative_integer(member(gguf, "context_length"));
    const uint64_t params = non_negative_integer(member(gguf, "total"));

    std::vector<std::string> tags;
    for (const auto& tag : member(model, "tags"))
        if (tag.is_string()) tags.push_back(tag.get<std::string>());
    std::vector<std::string> files;
    for (const auto& sibling : member(model, "siblings")) {
        const json& name = member(sibling, "rfilename");
        if (name.is_string()) files.push_back(lower(name.get<std::string>()));
    }
    const std::string lid = lower(id);

    // One of three signs is enough: an mmproj file in whichever folder, the pipeline tag, or the
    // same text among the tags.
    bool vision = std::any_of(files.begin(), files.end(), [](const std::string& f) {
        const size_t slash = f.rfind('/');
        const std::string_view last = slash == std::string::npos ? std::string_view(f) : std::string_view(f).substr(slash + 1);
        return last.size() >= 6 && last.starts_with("mmproj");
    });
    if (!vision) vision = member_text(model, "pipeline_tag") == "image-text-to-text";
    if (!vision) vision = std::find(tags.begin(), tags.end(), "image-text-to-text") != tags.end();

    std::optional<std::string> base_model;
    const json& base = member(member(model, "cardData"), "base_model");
    if (base.is_string()) base_model = base.get<std::string>();
    else if (base.is_array() && !base.empty() && base[0].is_string()) base_model = base[0].get<std::string>();
    else {
        for (const auto& tag : tags) {
            // "base_model:" is 11 characters long. A second colon marks a tag with a further
            // qualifier, such as "base_model:quantized:Qwen/Qwen3-8B", which is passed over, while
            // "base_model:Qwen/Qwen3-8B" gives "Qwen/Qwen3-8B".
            if (tag.starts_with("base_model:") && tag.find(':', 11) == std::string::npos) {
                base_model = tag.substr(11);
                break;
            }
        }
    }
    const std::string repo_owner = owner_of(id);
    // The maker is the owner of the base model when one is named. For "unsloth/Qwen3-8B-GGUF"
    // based on "Qwen/Qwen3-8B" that is "Qwen", and "unsloth" becomes the packager; when both are
    // equal the packager stays empty.
    const std::string maker = base_model ? owner_of(*base_model) : repo_owner;
    std::string license;
    for (const auto& tag : tags)
        if (tag.starts_with("license:")) {
            license = tag.substr(8);
            break;
        }
    const bool moe = contains(architecture, "moe") || moe_by_name(id);
    std::string fit_about;
    if (params != 0) {
        // The size in bytes is estimated at 0.6 per parameter, so 8 billion parameters are judged
        // as 4.8 GB. Without a parameter count fit_about stays empty.
        const double estimate = static_cast<double>(params) * 0.6;
        const uint64_t size = estimate >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(estimate);
        fit_about = fit_label(size, moe, hardware);
    }
    return json{{"architecture", architecture},
                {"code", contains(lid, "coder") || contains(lid, "-code") || contains(lid, "devstral") ||
                             contains(lid, "codestral")},
                {"context", context},
                {"fit_about", fit_about},
                {"license", license},
                {"long", context >= 131072},
                {"maker", maker},
                {"moe", moe},
                {"packager", maker == repo_owner ? std::string() : repo_owner},
                {"params", params},
                {"thinking", contains(chat_template, "<think>") || contains(chat_template, "enable_thinking") ||
                                 contains(chat_template, "reasoning")},
                {"tools", contains(chat_template, "tools")},
                {"vision", vision}};
}

fs::path model_card_cache_dir(const AppPaths& paths) {
    const fs::path dir = models_dir(paths) / "cards";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

void save_model_card(const AppPaths& paths, std::string_view id, const json& card) {
    write_file_atomic(model_card_cache_dir(paths) / (slugify(id) + ".json"), card.dump());
}

HubHit hub_search_hit(const json& hit, std::string_view q, const Hardware& hardware, const AppPaths& paths) {
    const std::string id = member_text(hit, "id");
    json card = hub_model_card_summary(id, hit, hardware);
    try {
        save_model_card(paths, id, card);
    } catch (const std::exception&) {
        // The cache is a convenience; the search answers without it.
    }
    HubHit out;
    // The checked number feeds the score, while the object below passes on the hub's own value,
    // null when absent.
    out.downloads = non_negative_integer(member(hit, "downloads"));
    HubFilter filter = hub_search_filter(q, id, out.downloads);
    out.score = filter.score;
    // The maker in this object is the repository's owner, which can differ from the card's maker,
    // taken from the base model.
    out.object = json{{"card", std::move(card)},
                      {"downloads", member(hit, "downloads")},
                      {"gated", member(hit, "gated")},
                      {"likes", member(hit, "likes")},
                      {"maker", filter.maker},
                      {"name", filter.name},
                      {"repo", id},
                      {"updated", member(hit, "lastModified")}};
    return out;
}

asio::awaitable<std::vector<json>> hub_search(std::shared_ptr<LocalModelState> state, std::shared_ptr<HttpClient> client,
                                              std::string q) {
    auto asking = ask_model_hub(std::move(client), hub_search_url(model_hub_address(), q), state->hub_answer_limit);
    const HubReply response = co_await std::move(asking);
    if (response.status >= 400 && response.status <= 599)
        throw Error(fmt::format("the model library answered {}", http_status_text(response.status)));
    json parsed;
    try {
        // Strict: a nesting depth the answer writer could not follow is refused here.
        parsed = parse_json_strict(response.body);
    } catch (const std::exception&) {
        throw Error(json_decode_error_text("the answer is not JSON"));
    }

    auto job = [state, parsed = std::move(parsed), q] {
        std::vector<HubHit> hits;
        if (!parsed.is_array()) return std::vector<json>{};
        const Hardware hardware = state->hardware.probe();
        for (const auto& hit : parsed) hits.push_back(hub_search_hit(hit, q, hardware, state->paths));
        // Downloads enter the score only by powers of ten, so equal scores are to be expected; the
        // exact number then decides, and after that the hub's own order.
        std::stable_sort(hits.begin(), hits.end(), [](const HubHit& a, const HubHit& b) {
            if (a.score != b.score) return a.score > b.score;
            return a.downloads > b.downloads;
        });
        std::vector<json> out;
        for (auto& hit : hits) out.push_back(std::move(hit.object));
        return out;
    };
    co_return co_await run_blocking(*state->blocking, std::move(job));
}

}  // namespace corvane
