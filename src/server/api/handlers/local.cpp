/*
 * Fetches, imports, removes and describes local model files, and saves or deletes variants. Long
 * work runs as a detached coroutine that writes to a progress channel, whose other end is the
 * answer. Short work runs on the blocking pool, and the handler answers when it is done. In both
 * cases the model state is looked up through the node's handle, and the jobs hold it, or the parts
 * they use, by value, so they do not lean on the request or the handler's frame.
 */
#include "server/api/handlers/local.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/state/state.hpp"
#include "core/local/installs.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/picture_parts.hpp"
#include "core/local/variants.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/local_records.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Looks the state up anew at each call. The shared pointer keeps the model state alive for a job
// that is still running when the engine state is replaced.
std::shared_ptr<LocalModelState> local_state(const std::shared_ptr<NodeContext>& node) {
    return current_engine_state(node->handle)->local_runtime;
}

// For handlers registered without a body type, which get the raw request and have to parse it
// themselves.
template <class R>
R body_of(const http::Request& request) {
    return read_json_body<R>(request.headers.get("content-type"), request.body);
}

// Starts the job on the node's executor and answers at once with its progress stream.
http::Response stream_job(const std::shared_ptr<NodeContext>& node, asio::awaitable<void> job,
                          ProgressReceiver receiver) {
    // Nobody awaits the job, so its steps and failures reach the caller only if it sends them into
    // the channel that the receiver reads.
    asio::co_spawn(node->executor, std::move(job), asio::detached);
    return http::progress_response(std::move(receiver), node->executor);
}

// Reloads the settings of whichever engine state is current when it runs.
asio::awaitable<void> reload_current_settings(std::shared_ptr<NodeContext> node) {
    co_await reload_engine_settings(current_engine_state(node->handle), *node->blocking);
}

// Meant to be spawned detached after the answer is decided. An exception leaving it would be
// dropped there without a trace, so it is logged here instead.
asio::awaitable<void> reload_quietly(std::shared_ptr<NodeContext> node) {
    try {
        co_await reload_current_settings(std::move(node));
    } catch (const std::exception& e) {
        spdlog::warn("reloading the settings after saving a variant: {}", e.what());
    }
}

// Runs one change of the body's model file on the pool; its failure is the route's (400 {"error"}).
http::Answer change_model_file(std::shared_ptr<NodeContext> node, const http::Request& request,
                               void (*change)(LocalModelState&, std::string_view)) {
    // Parsed before the first wait, so a bad body fails without reaching the pool and the request
    // is not needed by the work that follows.
    const LocalFile body = body_of<LocalFile>(request);
    // The lambda owns the file name and a share of the model state; `change` gets a view of that
    // name, which stays valid while it runs.
    auto work = [state = local_state(node), file = body.file, change] { change(*state, file); };
    auto step = run_blocking(*node->blocking, std::move(work));
    // Waits for the change to finish, so an ok answer means that the file work did not throw.
    co_await std::move(step);
    co_return http::ok_response();
}

}  // namespace

http::Answer get_local_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, LocalGet body,
                             http::Request&) {
    // The channel is split: the job owns the sender, the answer owns the receiver.
    auto channel = progress_channel();
    auto job = get_catalog_model_job(std::move(body.id), local_state(node), std::move(channel.sender));
    co_return stream_job(node, std::move(job), std::move(channel.receiver));
}

http::Answer get_local_model_by_url(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, GetUrl body,
                                    http::Request&) {
    // Checked before a channel or job exists, so a refused address gets a plain 400 and not a
    // stream that ends in an error.
    if (!get_url_allowed(body)) throw Error("only downloads from the model library are allowed here", 400);
    auto channel = progress_channel();
    // Gives the job a way to reload the settings later. The lambda holds the node, not an engine
    // state, so the reload applies to the state that is current by then.
    SettingsReload reload = [node] { return reload_current_settings(node); };
    auto job = get_model_by_url_job(std::move(body), local_state(node), std::move(channel.sender), std::move(reload));
    co_return stream_job(node, std::move(job), std::move(channel.receiver));
}

http::Answer add_picture_part(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, LocalFile body,
                              http::Request&) {
    auto channel = progress_channel();
    auto job = add_picture_part_job(std::move(body.file), local_state(node), std::move(channel.sender));
    co_return stream_job(node, std::move(job), std::move(channel.receiver));
}

http::Answer delete_local_model_route(std::shared_ptr<NodeContext> node,
                                      http::Request& request) {
    // The change borrows the request, which stays valid because this coroutine waits for it to
    // finish.
    auto change = change_model_file(node, request, &delete_local_model);
    co_return co_await std::move(change);
}

http::Answer discard_local_download(std::shared_ptr<NodeContext> node,
                                    http::Request& request) {
    // The same path as deleting, with a function that drops a partial download in place of the
    // installed model.
    auto change = change_model_file(node, request, &discard_partial_download);
    co_return co_await std::move(change);
}

http::Answer import_local_model_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, LocalImport body,
                                      http::Request&) {
    auto state = local_state(node);
    // Asked before the work is queued, so an import that is refused never takes a place on the
    // pool.
    refuse_import_while_downloading(state->downloads.get(), body.path);  // its 409 stands
    // Shares ownership of the downloads, since import_local_model gets a bare pointer that has to
    // stay valid on the pool's thread.
    auto work = [paths = state->paths, downloads = state->downloads, path = body.path] {
        return import_local_model(paths, downloads.get(), path);
    };
    auto step = run_blocking(*node->blocking, std::move(work));
    const std::string file = co_await std::move(step);
    co_return http::json_response(record_to_json(FileAnswer{file}));
}

http::Answer get_local_model_meta(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, LocalFile body,
                                  http::Request&) {
    // The test for an installed file and the read share one pool job, which keeps both off the
    // node's executor.
    auto work = [paths = local_state(node)->paths, file = body.file] {
        // Only an installed model file's name becomes a path; any other reads as the empty record.
        if (!is_installed_model_file(paths, file)) return ModelMeta{};
        return read_model_meta(paths, file);
    };
    const ModelMeta meta = co_await run_blocking(*node->blocking, std::move(work));
    co_return http::json_response(json(model_meta_to_json(meta)));
}

http::Answer save_variant_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, Variant body,
                                http::Request&) {
    auto work = [paths = local_state(node)->paths, variant = std::move(body)] { return save_variant(paths, variant); };
    auto step = run_blocking(*node->blocking, std::move(work));
    // Names handed back by save_variant are passed on in the answer, so the call can succeed and
    // still report something that was not removed.
    const std::vector<std::string> not_removed = co_await std::move(step);
    // Started after the save has finished, so it reads the new variant, and not awaited, so a slow
    // or failing reload does not hold up the answer. A caller may therefore have its answer
    // shortly before the settings show the variant.
    asio::co_spawn(node->executor, reload_quietly(node), asio::detached);
    co_return http::json_response(record_to_json(NotRemovedAnswer{not_removed}));
}

http::Answer delete_variant_route(std::shared_ptr<NodeContext> node, http::Request& request) {
    // The name is copied out of the request's path, so the pool job holds its own string.
    auto work = [paths = local_state(node)->paths, name = std::string(request.param("name"))] {
        delete_variant(paths, name);
    };
    auto step = run_blocking(*node->blocking, std::move(work));
    co_await std::move(step);
    co_return http::ok_response();
}

// The routes of this area.
void add_local_routes(NodeRoutes& routes) {
    routes.post<LocalGet>("/api/local/models/get", get_local_model);
    routes.post<GetUrl>("/api/local/models/get-url", get_local_model_by_url);
    routes.post<LocalFile>("/api/local/models/see-images", add_picture_part);
    // Delete and discard are registered without a body type because change_model_file parses the
    // body itself; the typed routes around them get theirs ready-made.
    routes.post("/api/local/models/delete", delete_local_model_route, fails_400);
    routes.post("/api/local/models/discard", discard_local_download, fails_400);
    routes.post<LocalImport>("/api/local/models/import", import_local_model_route, fails_400);
    routes.post<LocalFile>("/api/local/models/meta", get_local_model_meta);
    routes.post<Variant>("/api/local/variants", save_variant_route, fails_400);
    routes.del("/api/local/variants/:name", delete_variant_route, fails_400);
}

}  // namespace corvane
