/*
 * Turns the model hub's file tree of one repository into a list of JSON rows sorted by size, one
 * row per model that can be downloaded. hub_repo_files fetches and parses the tree, then hands it
 * to hub_listing in a blocking job, because that job probes the hardware and looks at the disk.
 * hub_listing picks one picture part for the whole repository, takes the single files from
 * hub_file_rows, and gathers split pieces into groups that it lists only when complete. Both kinds
 * of row are built by listed_model, so they share the same members.
 */
#include "core/local/hub_files.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/local/catalog.hpp"
#include "core/local/fit.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/runtime_host.hpp"
#include "core/local/state.hpp"
#include "core/runtime/downloads.hpp"

namespace corvane {

namespace {

// nlohmann's is_number_integer is true for signed and unsigned values alike, so the unsigned case
// is taken first and sizes above the int64_t maximum come through whole. A fraction, a text such
// as "12", or -1 gives nothing, which lets hub_entry_size try its next source.
std::optional<uint64_t> whole_size(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("size");
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    int64_t value = it->get<int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<uint64_t>(value);
}

using nlohmann::json;

// symlink_status does not follow links, so a link whose target is gone still counts as present
// here. The error_code form keeps a failed lookup from throwing out of the listing.
bool file_in(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(folder / name, ec));
}

// The members every listed model has; `parts` is added for a split model.
json listed_model(const HubListingContext& c, const std::string& file, uint64_t size, std::string url, bool installed,
                  const std::optional<std::string>& mmproj_url) {
    const fs::path folder = models_dir(c.paths);
    const bool mixture = moe_by_name(c.repo) || moe_by_name(file);
    // The download is looked up by the path of its partial file, so folder, name and ".part"
    // ending must stay the same as the ones the installs in installs.cpp download to.
    return json{{"download", json(hub_file_download_state(c.downloads, folder / (file + ".part")))},
                {"file", file},
                {"fit", fit_label(size, mixture, c.hardware)},
                {"installed", installed},
                {"mixture", mixture},
                {"mmproj_url", mmproj_url ? json(*mmproj_url) : json(nullptr)},
                {"size_bytes", size},
                {"url", std::move(url)}};
}

struct Piece {
    std::string path;
    uint32_t index = 0;
    uint64_t size = 0;
};

// (has a folder, folder, base, count): a group without folder comes before any with one.
using GroupKey = std::tuple<bool, std::string, std::string, uint32_t>;

}  // namespace

// The name goes unescaped into the paths built by hub_tree_address and hub_file_address, where
// ".." would lead out of the repository's own path.
bool is_hub_repo_name(std::string_view repo) {
    return repo.find('/') != std::string_view::npos && repo.find("..") == std::string_view::npos;
}

namespace {

boost::asio::awaitable<HubReply> ask_once(std::shared_ptr<HttpClient> client, std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    // The optional stands outside the try because the body is read after that block has ended.
    std::optional<HttpResponse> response;
    try {
        response.emplace(co_await client->send(std::move(request)));
    } catch (const std::exception& e) {
        throw Error(fmt::format("the model library could not be reached ({})", e.what()));
    }
    HubReply out;
    out.status = response->status;
    out.body = co_await read_all(*response->body);
    co_return out;
}

}  // namespace

boost::asio::awaitable<HubReply> ask_model_hub(std::shared_ptr<HttpClient> client, std::string url,
                                               std::chrono::milliseconds limit) {
    auto asking = ask_once(std::move(client), std::move(url));
    std::optional<HubReply> reply = co_await within(limit, std::move(asking));
    if (!reply) {
        // Rounded up so that a limit below a second does not read as 0: 500 ms gives "1 second",
        // 1500 ms gives "2 seconds".
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
        throw Error(fmt::format("the model library did not answer within {} second{}", seconds, seconds == 1 ? "" : "s"));
    }
    co_return std::move(*reply);
}

std::string hub_tree_address(std::string_view hub, std::string_view repo) {
    return std::string(hub) + "/api/models/" + std::string(repo) + "/tree/main?recursive=true";
}

std::string hub_file_address(std::string_view hub, std::string_view repo, std::string_view path) {
    return std::string(hub) + "/" + std::string(repo) + "/resolve/main/" + std::string(path);
}

// An entry with no usable size can still be listed, and its 0 puts it at the front of the size
// order.
uint64_t hub_entry_size(const nlohmann::json& entry) {
    if (auto size = whole_size(entry)) return *size;
    if (entry.is_object())
        if (auto lfs = entry.find("lfs"); lfs != entry.end())
            if (auto size = whole_size(*lfs)) return *size;
    return 0;
}

std::optional<std::string> root_gguf_name(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("path");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const auto& path = it->get_ref<const std::string&>();
    if (!path.ends_with(".gguf") || path.find('/') != std::string::npos) return std::nullopt;
    return path;
}

std::vector<std::string> picture_part_candidates(const nlohmann::json& tree) {
    std::vector<std::string> out;
    if (!tree.is_array()) return out;
    for (const auto& entry : tree)
        if (auto name = root_gguf_name(entry); name && ascii_lower(*name).starts_with("mmproj"))
            out.push_back(std::move(*name));
    return out;
}

std::optional<std::string> choose_picture_part(const std::vector<std::string>& candidates) {
    auto first = [&candidates](auto&& test) -> std::optional<std::string> {
        for (const auto& name : candidates)
            if (test(ascii_lower(name))) return name;
        return std::nullopt;
    };
    // "bf16" contains "f16", so the first test has to exclude it. With mmproj-BF16.gguf before
    // mmproj-F16.gguf, the first name fails this test and the second is chosen; with
    // mmproj-BF16.gguf and mmproj-Q8_0.gguf, the next test picks the BF16 one. The name is
    // returned in its own spelling, since it goes into an address.
    if (auto f16 = first([](const std::string& n) { return n.find("f16") != n.npos && n.find("bf16") == n.npos; }))
        return f16;
    if (auto bf16 = first([](const std::string& n) { return n.find("bf16") != n.npos; })) return bf16;
    if (auto q8 = first([](const std::string& n) { return n.find("q8_0") != n.npos; })) return q8;
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

bool is_offered_gguf_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    return !lower.starts_with("mmproj") && !lower.starts_with("mtp-") && lower.find("imatrix") == std::string::npos;
}

namespace {

// One row per root-level model file of the tree, in tree order: {"download", "file", "fit",
// "installed", "mixture", "mmproj_url", "size_bytes", "url"}. Blocking (looks at the models folder).
std::vector<json> hub_file_rows(const json& tree, const HubListingContext& context,
                                const std::optional<std::string>& mmproj_url) {
    std::vector<json> rows;
    if (!tree.is_array()) return rows;
    const fs::path folder = models_dir(context.paths);
    for (const auto& entry : tree) {
        auto name = root_gguf_name(entry);
        // Split pieces are left to hub_listing, so an incomplete split set yields no row at all.
        if (!name || !is_offered_gguf_name(*name) || split_part_name(*name)) continue;
        rows.push_back(listed_model(context, *name, hub_entry_size(entry),
                                    hub_file_address(context.hub, context.repo, *name), file_in(folder, *name),
                                    mmproj_url));
    }
    return rows;
}

}  // namespace

std::vector<json> hub_listing(const json& tree, const HubListingContext& context) {
    if (!tree.is_array()) return {};
    std::optional<std::string> mmproj_url;
    if (auto chosen = choose_picture_part(picture_part_candidates(tree)))
        mmproj_url = hub_file_address(context.hub, context.repo, *chosen);
    std::vector<json> list = hub_file_rows(tree, context, mmproj_url);

    // Pieces belong together only when folder, base and count all agree, so the same model in two
    // folders forms two groups. The map's key order also fixes which group is looked at first when
    // file names collide below.
    std::map<GroupKey, std::vector<Piece>> groups;
    for (const auto& entry : tree) {
        if (!entry.is_object()) continue;
        auto it = entry.find("path");
        if (it == entry.end() || !it->is_string()) continue;
        const std::string& path = it->get_ref<const std::string&>();
        if (!path.ends_with(".gguf")) continue;
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (ascii_lower(name).starts_with("mmproj")) continue;
        auto piece = split_part_name(name);
        if (!piece) continue;
        GroupKey key{slash != std::string::npos, slash == std::string::npos ? "" : path.substr(0, slash), piece->base,
                     piece->count};
        groups[key].push_back(Piece{path, piece->index, hub_entry_size(entry)});
    }

    const fs::path folder = models_dir(context.paths);
    for (auto& [key, pieces] : groups) {
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.index < b.index; });
        const uint32_t count = std::get<3>(key);
        bool complete = pieces.size() == count;
        // After sorting, the indexes must run from 1 to count without a gap. For a count of 3, the
        // indexes 1, 1, 3 pass the size test but fail at i = 1, where 2 is expected; 1, 3 already
        // fails the size test.
        for (size_t i = 0; complete && i < pieces.size(); ++i) complete = pieces[i].index == i + 1;
        if (!complete) continue;

        // For a path without "/", rfind gives npos and npos + 1 wraps to 0, so the whole path is
        // returned.
        auto file_of = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
        const std::string first = file_of(pieces.front().path);
        // Downloads land in one flat models folder, so two rows with the same file name would mean
        // the same file on disk. The group met first keeps the name, which puts one at root level
        // ahead of one in a folder.
        if (std::any_of(list.begin(), list.end(), [&](const json& listed) { return listed["file"] == first; })) continue;

        uint64_t total = 0;
        bool installed = true;
        json parts = json::array();
        for (const auto& piece : pieces) {
            const std::string file = file_of(piece.path);
            total += piece.size;
            // One missing piece makes the whole model not installed, and the && then skips the
            // disk lookups for the pieces after it.
            installed = installed && file_in(folder, file);
            parts.push_back(json{{"file", file},
                                 {"size_bytes", piece.size},
                                 {"url", hub_file_address(context.hub, context.repo, piece.path)}});
        }
        // A split model goes by its first piece's name and address, while its size and fit are
        // judged on the sum of all pieces: pieces of 4 GB and 3 GB are judged as 7 GB.
        json model = listed_model(context, first, total, parts[0]["url"].get<std::string>(), installed, mmproj_url);
        model["parts"] = std::move(parts);
        list.push_back(std::move(model));
    }

    std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
        return a["size_bytes"].get<uint64_t>() < b["size_bytes"].get<uint64_t>();
    });
    return list;
}

boost::asio::awaitable<std::vector<json>> hub_repo_files(std::shared_ptr<LocalModelState> state, std::string repo) {
    if (!is_hub_repo_name(repo)) throw Error("not a repository name");
    const std::string hub = model_hub_address();
    const std::string url = hub_tree_address(hub, repo);
    auto asking = ask_model_hub(download_client(*state->downloads), url, state->hub_answer_limit);
    const HubReply reply = co_await std::move(asking);
    // Statuses outside 400 to 599 go on to the parser, so an unusable body there is reported as a
    // JSON error.
    if (reply.status >= 400 && reply.status <= 599) throw Error(http_status_error_text(reply.status, url));
    json tree = try_parse_json_strict(reply.body);
    if (tree.is_discarded()) throw Error(json_decode_error_text("the answer is not JSON"));

    // The job owns its copies and holds state, so nothing it uses depends on this coroutine's
    // locals. The hardware is probed once per listing, not per row.
    auto list = [state, tree = std::move(tree), hub, repo] {
        HubListingContext context{hub, repo, state->hardware.probe(), state->paths, download_lookup(*state)};
        return hub_listing(tree, context);
    };
    co_return co_await run_blocking(*state->blocking, std::move(list));
}

}  // namespace corvane
