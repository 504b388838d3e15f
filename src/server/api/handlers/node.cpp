#include "server/api/handlers/node.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config/config_file.hpp"
#include "core/team/agents.hpp"
#include "core/common/text.hpp"
#include "core/config/logfile.hpp"
#include "core/state/default_choices.hpp"
#include "core/state/state.hpp"
#include "server/api/answers.hpp"
#include "server/api/change_stamp.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_files.hpp"
#include "server/api/guard.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"
#include "core/sync/sync_shared.hpp"

namespace corvane {

namespace {

ProviderSummary provider_entry(const std::string& id, const ProviderConfig& p) {
    return ProviderSummary{p.base_url, p.enabled,  id,        to_text(p.kind), p.label, to_text(p.locality),
                           p.models,   p.secret,   p.service, p.workspace_id};
}

ToolServerSummary tool_server_entry(const std::string& id, const McpServerConfig& m) {
    return ToolServerSummary{m.description, m.enabled, id, to_text(m.kind)};
}

// The picture's modification time in whole seconds; nothing before 1970 or when unreadable.
std::optional<int64_t> avatar_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // U+0080..U+009F, the second block of control characters, arrive as 0xC2 0x80..0x9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
}

}  // namespace

bool NodeFileCache::files_unchanged(const NodeFileSources& was) {
    if (!still_current(was.defaults, file_identity(was.account_dir / "defaults.json"))) return false;
    // An unchanged folder has the same entries, so the same picture would be found in it.
    if (!still_current(was.person_dir, file_identity(person_dir(was.account_dir)))) return false;
    if (was.avatar && !still_current(was.avatar_file, file_identity(*was.avatar))) return false;
    return true;
}

std::optional<NodeFileFields> NodeFileCache::current(const fs::path& account_dir, uint64_t stamp) const {
    std::optional<Kept> kept;
    {
        std::lock_guard lock(mutex_);
        if (!kept_ || kept_->sources.stamp != stamp || kept_->sources.account_dir != account_dir) return std::nullopt;
        kept = *kept_;
    }
    // The stats are made on this copy outside the lock: it is whole, whatever is kept meanwhile.
    if (!files_unchanged(kept->sources)) return std::nullopt;
    return std::move(kept->fields);
}

NodeFileFields NodeFileCache::read(const fs::path& account_dir, uint64_t stamp) {
    // Every identity is taken before what it vouches for is read: a change after it shows as
    // another version on the next request.
    Kept read;
    read.sources.account_dir = account_dir;
    read.sources.stamp = stamp;
    read.sources.defaults = file_identity(account_dir / "defaults.json");
    read.fields.defaults = load_defaults(account_dir);
    const fs::path person = person_dir(account_dir);
    read.sources.person_dir = file_identity(person);
    read.sources.avatar = find_avatar_in(person);
    if (read.sources.avatar) {
        read.sources.avatar_file = file_identity(*read.sources.avatar);
        read.fields.me_avatar = avatar_time(*read.sources.avatar);
    }
    std::lock_guard lock(mutex_);
    read.fields.read_serial = ++reads_;
    kept_ = read;
    return std::move(read.fields);
}

std::optional<std::string> NodeFileCache::current_answer(const fs::path& account_dir, uint64_t stamp,
                                                         const NodeAnswerInputs& inputs) const {
    std::shared_ptr<const Answer> answer;
    NodeFileSources sources;
    {
        std::lock_guard lock(mutex_);
        if (!kept_ || !kept_->answer || kept_->sources.stamp != stamp || kept_->sources.account_dir != account_dir)
            return std::nullopt;
        answer = kept_->answer;
        sources = kept_->sources;
    }
    if (!answer->inputs.same_as(inputs) || !files_unchanged(sources)) return std::nullopt;
    return answer->text;
}

void NodeFileCache::keep_answer(uint64_t read_serial, NodeAnswerInputs inputs, std::string text) {
    auto answer = std::make_shared<const Answer>(Answer{std::move(inputs), std::move(text)});
    std::lock_guard lock(mutex_);
    if (kept_ && kept_->fields.read_serial == read_serial) kept_->answer = std::move(answer);
}

std::string media_dir_for(const std::optional<std::string>& user) {
    if (user && utf8_valid(*user)) {
        std::string candidate = "/media/" + *user;
        std::error_code ec;
        if (fs::is_directory(candidate, ec)) return candidate;
    }
    return "/media";
}

std::string selftest_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::map<std::string, std::string> last;  // a repeated name keeps its last value
    for (const auto& [name, value] : pairs) last[name] = value;
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : last) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        append_escaped(out, name);
        out += "\": \"";
        append_escaped(out, value);
        out += '"';
    }
    out += '}';
    return out;
}

http::Answer get_node(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request& request) {

    // The stamp is taken before any check and read, so a change through the node that lands
    // meanwhile is seen by the next request; so is the settings generation, taken when no settings
    // change is under way.
    const fs::path account_dir = state->app_paths.account_dir;
    const uint64_t stamp = change_stamp();
    NodeAnswerInputs inputs;
    inputs.state = state;
    {
        auto generation = co_await state->settings_generation.read();
        inputs.settings_generation = *generation;
    }
    std::optional<std::string> user;
    if (const char* u = std::getenv("USER")) user = std::string(u);
    inputs.media_dir = media_dir_for(user);  // one stat
    inputs.port = state->sync_shared ? state->sync_shared->bound_port.load() : uint16_t{0};
    if (const char* home = std::getenv("HOME")) inputs.home = home;

    // The answer as made last, when nothing it was made from moved: stats only.
    if (std::optional<std::string> kept = node->node_files.current_answer(account_dir, stamp, inputs))
        co_return http::json_text_response(std::move(*kept));

    // The file-derived fields as kept, checked with a stat per file here; read on the pool when
    // something changed.
    std::optional<NodeFileFields> from_files = node->node_files.current(account_dir, stamp);
    if (!from_files) {
        auto files_job = [node, account_dir, stamp] { return node->node_files.read(account_dir, stamp); };
        from_files = co_await run_blocking(*node->blocking, std::move(files_job));
    }
    const uint64_t read_serial = from_files->read_serial;
    auto choices = co_await judge_default_choices(state, std::move(from_files->defaults));
    // The model new chats get here, said only when it can answer: one that came from the services'
    // lists changes with them, so that answer is not kept.
    auto picking = model_for_new_chats(state, choices);
    std::optional<NewChatModel> answering = co_await std::move(picking);

    auto config = co_await state->config.read();
    NodeInfo info;
    for (const auto& c : choices) {
        if (c.model) break;
        info.default_skipped.push_back(SkippedChoice{c.choice, c.why});
    }
    if (answering) info.default_model = answering->model.provider + "/" + answering->model.model;
    for (const auto& [id, p] : config->providers) info.providers.push_back(provider_entry(id, p));
    for (const auto& [id, m] : config->mcp) info.mcp.push_back(tool_server_entry(id, m));
    info.node = NodeIdentity{config->node.id, config->node.name};
    info.data_dir = state->app_paths.account_dir.string();
    info.shared_dir = state->app_paths.data_dir.string();
    info.account_folder = current_account_folder(state->app_paths);
    info.port = inputs.port;
    info.compact_at = config->compact_at ? *config->compact_at : uint8_t{80};
    info.tool_roots = expand_tool_roots(config->tools.roots);
    info.me_avatar = from_files->me_avatar;
    info.media_dir = inputs.media_dir;
    config.release();
    http::Response response = http::json_response(record_to_json(info));
    if (answering && answering->settled) node->node_files.keep_answer(read_serial, std::move(inputs), response.body);
    co_return response;
}

http::Answer get_auth_check(std::shared_ptr<NodeContext> node, http::Request&) {
    const GuardSettings settings = guard_settings(*node);
    co_return http::json_response(record_to_json(AuthCheckAnswer{key_needed(settings), true, settings.require_auth}));
}

http::Answer get_selftest(http::Request& request) {
    // The query is the caller's: it is cut before it goes into the log.
    spdlog::info("selftest: {}", log_text(selftest_text(form_pairs(request.query))));
    co_return http::ok_response();
}

// The routes of this area.
void add_node_routes(NodeRoutes& routes) {
    routes.get("/api/auth/check", get_auth_check);
    routes.get("/api/changes", get_changes);
    routes.get("/api/selftest", get_selftest);
    routes.get("/api/node", get_node);
}

}  // namespace corvane
