/*
 * Fills a workflow file's placeholders, queues the result on a ComfyUI server, polls until the job
 * ends and fetches what it saved. run_comfy_workflow drives these steps in order: the file is read
 * on the blocking pool, filled as plain text and only then parsed, and the prompt id from the
 * queue's answer is the key to the job in the history. The outputs found there go through
 * comfy_output_files, whose order is that of the returned files. A failure while queuing ends the
 * run, whereas a failed poll is passed over until the time limit. comfy_system_stats stands apart
 * and checks an address.
 */
#include "core/media/comfy.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/file_kinds.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/media/workflows.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRequestLimit{60};

std::string compact(const nlohmann::json& value) {
    // The replace handler turns invalid UTF-8 inside strings into U+FFFD; with the default handler
    // dump would throw on it.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The compact text of a member, cut to `most` characters; empty when there is no such member.
std::string member_text(const nlohmann::json& object, const char* name, size_t most) {
    if (!object.is_object()) return "";
    auto it = object.find(name);
    if (it == object.end()) return "";
    return std::string(utf8_prefix(compact(*it), most));
}

nlohmann::json json_or_null(std::string_view body) {
    // A body that is not JSON becomes null, so the callers' is_object checks cover it together
    // with JSON of another shape.
    nlohmann::json value = try_parse_json_strict(body);
    return value.is_discarded() ? nlohmann::json() : value;
}

}  // namespace

nlohmann::json comfy_placeholder_defaults(const MediaConfig& media, int64_t now_ns) {
    return nlohmann::json{
        {"seed", now_ns >= 0 ? now_ns % 4'000'000'000 : 0},
        {"negative", ""},
        {"width", 1024},
        {"height", 1024},
        {"steps", 25},
        {"cfg", 6.0},
        {"ckpt", media.image_checkpoint.value_or("sd_xl_base_1.0.safetensors")},
        {"seconds", 60},
        {"lyrics", ""},
        {"tags", ""},
        {"prompt", ""},
    };
}

std::string fill_workflow_placeholders(std::string_view text, const nlohmann::json& inputs,
                                       const nlohmann::json& defaults) {
    std::map<std::string, std::string, std::less<>> values;
    size_t longest = 0;
    auto take = [&](const nlohmann::json& from) {
        if (!from.is_object()) return;
        for (auto it = from.begin(); it != from.end(); ++it) {
            std::string rendered = compact(it.value());
            // A string's dump is quoted and escaped. Without its first and last character it fits
            // between quotes the workflow already has, so say "hi" goes in as say \"hi\" and the
            // JSON still parses.
            if (it.value().is_string()) rendered = rendered.substr(1, rendered.size() - 2);
            values[it.key()] = std::move(rendered);
            longest = std::max(longest, it.key().size());
        }
    };
    take(defaults);
    // Taken second, so an input replaces the default of the same name.
    take(inputs);
    auto value_of = [&](std::string_view name) -> const std::string* {
        // A name longer than the longest key plus one blank on each side cannot match, so a long
        // stretch between distant braces costs no search.
        if (name.size() > longest + 2) return nullptr;
        if (auto it = values.find(name); it != values.end()) return &it->second;
        if (name.size() >= 2 && name.front() == ' ' && name.back() == ' ')
            if (auto it = values.find(name.substr(1, name.size() - 2)); it != values.end()) return &it->second;
        return nullptr;
    };
    // One pass over the workflow's own text: a value put in is never searched again.
    std::string out;
    out.reserve(text.size());
    size_t copied = 0, from = 0;
    size_t close = 0;  // the first "}}" after the current "{{"
    for (;;) {
        const size_t open = text.find("{{", from);
        if (open == std::string_view::npos) break;
        // The closing braces are searched again only when the known ones lie behind the current
        // opening; otherwise they are still the first after it. Unknown names move the start by a
        // single character, and without this reuse each such step could scan the rest of the text
        // again.
        if (close < open + 2) close = text.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        const std::string* value = value_of(text.substr(open + 2, close - open - 2));
        if (!value) {
            // One character on, not past the braces: in "{{{seed}}}" the first try reads the name
            // "{seed", which is unknown, and the second, from index 1, reads "seed". With seed 7
            // the result is "{7}". copied stays where it was, so the passed text goes out with the
            // next piece.
            from = open + 1;
            continue;
        }
        out.append(text.substr(copied, open - copied));
        out += *value;
        copied = from = close + 2;
    }
    out.append(text.substr(copied));
    return out;
}

std::vector<ComfyOutput> comfy_output_files(const nlohmann::json& outputs) {
    std::vector<ComfyOutput> out;
    if (!outputs.is_object()) return out;
    // nlohmann::json keeps object members sorted by name: the node ids come in byte order.
    for (const auto& [node, lists] : outputs.items()) {
        if (!lists.is_object()) continue;
        for (const char* kind : {"images", "audio", "gifs", "videos", "files"}) {
            auto list = lists.find(kind);
            if (list == lists.end() || !list->is_array()) continue;
            for (const auto& item : *list) {
                if (!item.is_object()) continue;
                auto name = item.find("filename");
                if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
                // An item without a "type" counts as "output", so the filter for previews below
                // does not drop it.
                ComfyOutput file{name->get<std::string>(), "", "output"};
                if (auto sub = item.find("subfolder"); sub != item.end() && sub->is_string()) file.subfolder = *sub;
                if (auto type = item.find("type"); type != item.end() && type->is_string()) file.type = *type;
                if (file.type == "temp") continue;
                out.push_back(std::move(file));
            }
        }
    }
    return out;
}

asio::awaitable<std::vector<MediaFile>> run_comfy_workflow(std::shared_ptr<HttpClient> client, MediaConfig media,
                                                           AppPaths paths, std::string workflow, nlohmann::json inputs,
                                                           BlockingPool& blocking) {
    const ComfyRhythm rhythm;
    co_return co_await run_comfy_workflow(std::move(client), std::move(media), std::move(paths), std::move(workflow), std::move(inputs),
                                          blocking, rhythm);
}

asio::awaitable<std::vector<MediaFile>> run_comfy_workflow(std::shared_ptr<HttpClient> client, MediaConfig media,
                                                           AppPaths paths, std::string workflow, nlohmann::json inputs,
                                                           BlockingPool& blocking, ComfyRhythm rhythm) {
    if (!media.comfy_url || media.comfy_url->empty())
        throw Error("ComfyUI URL is not set (Settings › Picture, video, music)");
    std::string base = *media.comfy_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    const fs::path folder = workflows_dir(paths);
    // A workflow is listed under its file's own name without ".json", in whatever script and case it
    // is written: that file first, then the name's slug ("My Flow" for my-flow.json).
    std::vector<fs::path> candidates;
    // The name is joined to the folder as it stands only when it passes as a plain file name;
    // otherwise the slug is the one way left to find a file.
    if (is_plain_file_name(workflow)) candidates.push_back(folder / (workflow + ".json"));
    if (const std::string slug = slugify(workflow); !slug.empty()) candidates.push_back(folder / (slug + ".json"));
    auto read = [candidates = std::move(candidates)]() -> std::optional<std::string> {
        for (const fs::path& file : candidates) {
            try {
                std::string text = read_file(file);
                // A file that is not valid UTF-8 is passed over like a missing one, so the next
                // candidate still gets its turn.
                if (utf8_valid(text)) return text;
            } catch (const std::exception&) {
                // missing or unreadable: the next name, else told below
            }
        }
        return std::nullopt;
    };
    const std::optional<std::string> text = co_await run_blocking(blocking, std::move(read));
    if (!text) throw Error(fmt::format("no workflow named '{}' in {}", workflow, folder.string()));

    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Filling comes before parsing because a placeholder may stand where JSON wants a bare value,
    // as in "steps": {{steps}}, which is JSON only once it reads "steps": 25.
    const std::string filled = fill_workflow_placeholders(*text, inputs, comfy_placeholder_defaults(media, now_ns));
    nlohmann::json graph;
    try {
        graph = parse_json_strict(filled);
    } catch (const Error& e) {
        throw Error(fmt::format("workflow '{}' is not valid JSON after filling placeholders: {}", workflow, e.what()));
    }
    // ComfyUI reads the members of the graph as nodes, so this one, which is a note in the file,
    // is taken out before sending.
    if (graph.is_object()) graph.erase("_description");

    HttpRequest submit;
    submit.timeout = kRequestLimit;
    submit.method = "POST";
    submit.url = base + "/prompt";
    submit.headers.push_back(HttpHeader{"content-type", "application/json"});
    submit.body = compact(nlohmann::json{{"prompt", std::move(graph)}, {"client_id", new_uuid_v4()}});
    int status = 0;
    std::string body;
    try {
        HttpResponse answer = co_await client->send(std::move(submit));
        status = answer.status;
        body = co_await read_all(*answer.body);
    } catch (const Error& e) {
        throw Error(fmt::format("ComfyUI not reachable at {}: {}", base, e.what()));
    }
    // Parsed before the status is judged, since a refusal's JSON holds the message and the node
    // errors told below.
    const nlohmann::json queued = json_or_null(body);
    if (status < 200 || status > 299) {
        std::string message;
        if (queued.is_object())
            if (auto error = queued.find("error"); error != queued.end() && error->is_object())
                if (auto m = error->find("message"); m != error->end() && m->is_string()) message = *m;
        throw Error(fmt::format("ComfyUI rejected the workflow ({}): {} {}", http_status_text(status), message,
                                member_text(queued, "node_errors", 600)));
    }
    auto id = queued.is_object() ? queued.find("prompt_id") : queued.end();
    if (!queued.is_object() || id == queued.end() || !id->is_string()) throw Error("ComfyUI returned no prompt_id");
    const std::string prompt_id = *id;

    const uint64_t limit_secs = media_job_seconds(media.timeout_secs);
    const auto limit = rhythm.limit.value_or(std::chrono::seconds(limit_secs));
    const auto started = std::chrono::steady_clock::now();
    nlohmann::json outputs;
    for (;;) {
        // The wait comes first in each round, and each continue below returns here, so failed or
        // unfinished polls are spaced out and meet the time limit. The limit is tested between
        // requests: a run can exceed it by about one pause and one request.
        asio::steady_timer timer(co_await asio::this_coro::executor, rhythm.poll);
        co_await timer.async_wait(asio::use_awaitable);
        if (std::chrono::steady_clock::now() - started > limit)
            throw Error(fmt::format("ComfyUI job {} did not finish within {} s", prompt_id, limit_secs));
        HttpRequest ask;
        ask.timeout = kRequestLimit;
        ask.url = base + "/history/" + prompt_id;
        std::optional<std::pair<int, std::string>> history;
        try {
            HttpResponse answer = co_await client->send(std::move(ask));
            const int code = answer.status;
            std::string text_body = co_await read_all(*answer.body);
            history.emplace(code, std::move(text_body));
        } catch (const Error&) {
            continue;  // no answer is no news: the job may still be running
        }
        if (history->first < 200 || history->first > 299) continue;
        const nlohmann::json answer = json_or_null(history->second);
        if (!answer.is_object()) continue;
        // An answer without an object under this id means the job has no history yet, which counts
        // as still running.
        auto entry = answer.find(prompt_id);
        if (entry == answer.end() || !entry->is_object()) continue;
        // Judged before the outputs: a failed job's entry may hold "outputs" as well and would
        // otherwise pass for a finished one.
        if (auto st = entry->find("status"); st != entry->end() && st->is_object())
            if (auto s = st->find("status_str"); s != st->end() && *s == "error")
                throw Error(fmt::format("ComfyUI job failed: {}", member_text(*st, "messages", 800)));
        // Its presence ends the wait even when it is empty; the empty case is told after the loop.
        if (auto out = entry->find("outputs"); out != entry->end()) {
            outputs = *out;
            break;
        }
    }

    const std::vector<ComfyOutput> items = comfy_output_files(outputs);
    if (items.empty()) throw Error("ComfyUI finished but produced no files (does the workflow end in a Save node?)");
    std::vector<MediaFile> files;
    MediaKeep keep("ComfyUI");
    const size_t fetched = keep.files_to_fetch(items.size());
    for (size_t i = 0; i < fetched; ++i) {
        const ComfyOutput& item = items[i];
        HttpRequest view;
        view.timeout = kRequestLimit;
        // The name, subfolder and type come from the server's answer and may hold "&" or blanks,
        // which would break the query apart if they went in unencoded.
        view.url = fmt::format("{}/view?filename={}&subfolder={}&type={}", base, percent_encode(item.filename),
                               percent_encode(item.subfolder), percent_encode(item.type));
        // Unlike a failed poll, a failure here ends the run, and the files fetched before it are
        // dropped with it.
        HttpResponse answer = co_await client->send(std::move(view));
        if (answer.status < 200 || answer.status > 299)
            throw Error(fmt::format("ComfyUI answered {} for {}", http_status_text(answer.status), item.filename));
        std::optional<std::string> bytes = co_await keep.read(*answer.body);
        // The files fetched so far are kept and returned.
        if (!bytes) break;
        files.push_back(MediaFile{item.filename, std::move(*bytes), std::string(mime_for_name(item.filename))});
    }
    co_return files;
}

// The address is taken by value so that it lives in the coroutine's frame while the request is
// under way.
asio::awaitable<nlohmann::json> comfy_system_stats(std::shared_ptr<HttpClient> client, std::string url) {
    constexpr std::chrono::seconds kCheckLimit{8};
    HttpRequest ask;
    ask.timeout = kCheckLimit;
    ask.url = std::string(without_trailing_slashes(url)) + "/system_stats";
    int status = 0;
    std::string text;
    try {
        HttpResponse answer = co_await client->send(std::move(ask));
        status = answer.status;
        text = co_await read_all(*answer.body);
    } catch (const Error& e) {
        throw Error(fmt::format("ComfyUI not reachable: {}", e.what()));
    }
    if (status < 200 || status > 299) throw Error(fmt::format("ComfyUI answered {}", http_status_text(status)));
    nlohmann::json stats;
    try {
        stats = parse_json_strict(text);
    } catch (const Error&) {
        stats = nullptr;  // a server that answers something else is still reachable
    }
    co_return stats;
}

}  // namespace corvane
