/*
 * Fetches the version manifest and turns it into the answer the page reads. check_for_update deals
 * with the transfer and throws on an error status or on text that is not JSON; update_answer then
 * takes any JSON value and fills in only the members it recognizes over a set of defaults. The
 * version comparison never fails either, because a piece that cannot be read counts as 0.
 */
#include "core/account/service/update_check.hpp"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/common/app_version.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"

namespace corvane {

using nlohmann::json;

namespace {

uint64_t version_piece(std::string_view piece) {
    piece = trim_whitespace(piece);
    // std::from_chars accepts neither leading white space nor "+", so both are stripped first: "
    // +12 " gives 12, while "++1" keeps one sign and gives 0.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Parsing stops at the first character that is not a digit, so the end test is what makes
    // "3-beta" count 0 instead of 3.
    if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

// Gives at least one piece: "" becomes {0}, "1..2" becomes {1, 0, 2} and "1." becomes {1, 0}.
std::vector<uint64_t> version_pieces(std::string_view text) {
    std::vector<uint64_t> pieces;
    for (;;) {
        const size_t dot = text.find('.');
        pieces.push_back(version_piece(text.substr(0, dot)));
        if (dot == std::string_view::npos) return pieces;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view reference) {
    // Vectors compare element by element as numbers, so "1.10" beats "1.9", "1.2.0" beats "1.2",
    // and equal lists are not newer.
    return version_pieces(candidate) > version_pieces(reference);
}

json update_answer(const json& manifest, std::string_view manifest_url) {
    // Every member is present from the start, so the page finds them all whatever the manifest
    // holds. "latest" begins as text and is replaced only by text, which the read for "newer"
    // below depends on.
    json answer{{"current", kAppVersion}, {"file", nullptr},         {"latest", "0.0.0"}, {"newer", false},
                {"notes", nullptr},       {"runtime_build", nullptr}, {"url", nullptr}};
    if (manifest.is_object()) {
        if (auto version = manifest.find("version"); version != manifest.end() && version->is_string())
            answer["latest"] = *version;
        if (auto files = manifest.find("files"); files != manifest.end() && files->is_object())
            if (auto installer = files->find("linux"); installer != files->end() && installer->is_string() &&
                                                  !installer->get_ref<const std::string&>().empty()) {
                // Only the file name is cut, so the slash stays: "site/version.json" with the
                // installer "app.deb" gives "site/downloads/app.deb".
                std::string_view folder = manifest_url;
                while (folder.ends_with("version.json")) folder.remove_suffix(std::string_view("version.json").size());
                answer["file"] = std::string(folder) + "downloads/" + installer->get<std::string>();
            }
        // Copied with whatever JSON type the manifest gives them; a missing one keeps its null.
        for (const char* passed : {"url", "notes", "runtime_build"})
            if (auto it = manifest.find(passed); it != manifest.end()) answer[passed] = *it;
    }
    answer["newer"] = is_newer_version(answer["latest"].get<std::string>(), kAppVersion);
    return answer;
}

boost::asio::awaitable<json> check_for_update(std::shared_ptr<EngineState> state) {
    auto reading = account_service_url(state);
    const std::string service_url = co_await std::move(reading);
    const std::string url = service_site(service_url) + "/version.json";
    std::shared_ptr<HttpClient> client = state->account_memory->account_client();
    HttpRequest request;
    request.url = url;
    HttpResponse response = co_await client->send(std::move(request));
    std::string body = co_await read_all(*response.body);
    if (response.status >= 400 && response.status <= 599) throw Error(http_status_error_text(response.status, url));
    json manifest = try_parse_json_strict(body);
    // The parser reports bad text through a discarded value. Valid JSON of another shape, such as
    // a list, passes and yields the defaults.
    if (manifest.is_discarded()) throw Error(json_decode_error_text("the manifest is not JSON"));
    co_return update_answer(manifest, url);
}

}  // namespace corvane
