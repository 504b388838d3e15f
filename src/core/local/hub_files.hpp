// The model hub's file listing of one repository (the "Sizes" of a search result): the addresses,
// the reading of the hub's tree entries, the choice of the repository's picture part, the file-name
// tests that decide which entries are offered as model files, and the listing itself, which asks the
// hub once and judges every single file and every complete split model against this computer.
//
// The hub's answer is outside input: an entry that is not an object, has no text `path` or carries a
// size that is not a non-negative whole number is skipped or counts as size 0, never a failure.
// Nothing is downloaded here.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/local/hardware.hpp"
#include "core/local/overview.hpp"

namespace corvane {

class HttpClient;
struct LocalModelState;

// A repository name the listing asks for: holds a "/" and no "..".
bool is_hub_repo_name(std::string_view repo);

// One answer of the model hub: its status and its whole body.
struct HubReply {
    int status = 0;
    std::string body;
};

// Asks the hub for `url` once; the request and the reading of its body together get `limit`. Throws
// Error "the model library could not be reached (<error>)" when the request fails, and "the model
// library did not answer within <n> seconds" when the limit passes first. A failure while the body
// is read is rethrown as it is.
boost::asio::awaitable<HubReply> ask_model_hub(std::shared_ptr<HttpClient> client, std::string url,
                                               std::chrono::milliseconds limit);

// "<hub>/api/models/<repo>/tree/main?recursive=true"
std::string hub_tree_address(std::string_view hub, std::string_view repo);
// "<hub>/<repo>/resolve/main/<path>"
std::string hub_file_address(std::string_view hub, std::string_view repo, std::string_view path);

// The entry's `size` when it is a non-negative whole number, else its `lfs`.`size` when that is one,
// else 0.
uint64_t hub_entry_size(const nlohmann::json& entry);

// The entry's `path` when the entry is an object whose `path` is a text ending with ".gguf" (letter
// case counting) and holding no "/".
std::optional<std::string> root_gguf_name(const nlohmann::json& entry);

// The root-level GGUF names whose lower-cased form begins with "mmproj", in tree order.
std::vector<std::string> picture_part_candidates(const nlohmann::json& tree);

// The picture part offered with a repository's models: the first candidate whose lower-cased name
// holds "f16" but not "bf16", else the first with "bf16", else the first with "q8_0", else the first.
std::optional<std::string> choose_picture_part(const std::vector<std::string>& candidates);

// True when a root-level GGUF name may be a model of its own: its lower-cased form begins with
// neither "mmproj" nor "mtp-" and holds no "imatrix". (Split pieces are told apart by the caller.)
bool is_offered_gguf_name(std::string_view name);

// What a listing needs besides the tree: the hub's address, the repository, the hardware probed
// once, the models folder and the download registry.
struct HubListingContext {
    std::string hub;
    std::string repo;
    Hardware hardware;
    AppPaths paths;
    DownloadLookup downloads;
};

// The whole listing of a tree: the single files, then every complete split model (with "parts"),
// sorted by size, smallest first (stable). A tree that is not an array lists nothing. Blocking.
std::vector<nlohmann::json> hub_listing(const nlohmann::json& tree, const HubListingContext& context);

// Asks the hub for the repository's tree and lists it. Throws "not a repository name" (no request),
// "the model library could not be reached (<error>)", the status-error text of a 400-599 answer, or
// the JSON reading error.
boost::asio::awaitable<std::vector<nlohmann::json>> hub_repo_files(std::shared_ptr<LocalModelState> state,
                                                                   std::string repo);

}  // namespace corvane
