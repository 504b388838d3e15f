/*
 * Answers chats with models on this machine: a reference is resolved to an installed file, the
 * runner is started on it and the request goes to an OpenAI-style client aimed at the runner's
 * address. A reference is a model file name or "variant:" and a version's name;
 * resolve_local_model turns both into one ResolvedLocalModel. When the runner fails with a
 * template error, chat tries once more and records the file in the shared LocalModelState, so that
 * later chats begin in the adapted form. What a model can do is read from files on disk, which is
 * why the coroutines hand such work to run_blocking.
 */
#include "core/providers/local.hpp"

#include <fmt/format.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/runner.hpp"
#include "core/providers/shaping.hpp"
#include "core/local/template_override.hpp"
#include "core/local/variants.hpp"
#include "core/providers/openai.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// local_models puts this in front of a version's name, as in "variant:brief"; resolve_local_model
// and local_model_sees_images look for it.
constexpr std::string_view kVariantPrefix = "variant:";
constexpr const char* kNoToolsNote = "(This model cannot use tools, so it answered without them.)\n\n";

Error missing_file(std::string_view file) {
    return Error(model_file_gone_text(file));
}

// The template text a model runs with: the override when given and readable, else the header's
// (its sidecar read through `sidecars` when given).
std::string template_text(const AppPaths& paths, std::string_view file, const std::optional<fs::path>& override_path,
                          ModelMetaCache* sidecars = nullptr) {
    if (override_path) {
        try {
            return read_file(*override_path);
        } catch (const std::exception&) {
            // Unreadable: the header's template stands.
        }
    }
    // Without a readable header the text is empty, which both template_takes_tools and
    // template_mentions_tools take as a yes.
    auto header = (sidecars ? sidecars->read(paths, file) : read_model_meta(paths, file)).header;
    return header ? header->chat_template : std::string();
}

// Whether a chat template takes tools: an empty one (the runner's own) does.
bool template_takes_tools(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower.empty()) return true;
    for (std::string_view word : {"tools", "tool_call", "<tool", "function_call"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Yields the note about tools first, then the runner's reply.
class NotedStream final : public ChatStream {
public:
    explicit NotedStream(ChatStreamPtr inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::optional<ChatEvent>> next() override {
        if (!noted_) {
            // Set before the note is handed out, so it comes exactly once; afterwards the inner
            // stream's events and its end pass through unchanged.
            noted_ = true;
            co_return ChatEvent{TextEvent{kNoToolsNote}};
        }
        co_return co_await inner_->next();
    }

private:
    ChatStreamPtr inner_;
    bool noted_ = false;
};

class LocalProvider final : public Provider {
public:
    // client is copied into client_ before it is moved into the runner client, and *state_ is read
    // after state_ is set. Both depend on the order in which the members are declared.
    LocalProvider(std::shared_ptr<LocalModelState> state, std::shared_ptr<HttpClient> client,
                  std::shared_ptr<ProviderCaches> caches)
        : state_(std::move(state)), client_(client), runner_(make_runner_client(*state_, std::move(client), std::move(caches))) {}

    const std::string& id() const override { return id_; }
    Locality locality() const override { return Locality::local; }
    // This and uses_tools read files on the calling thread, so code on the io thread should get
    // the answers through models.
    bool sees_images(const std::string& model) const override { return local_model_sees_images(state_->paths, model); }
    Ability sees_images_known(const std::string& model) const override {
        return sees_images(model) ? Ability::yes : Ability::no;
    }
    bool uses_tools(const std::string& model) const override { return local_model_uses_tools(*state_, model); }

    // The job holds its own share of the state instead of this, so the state lives as long as the
    // job runs.
    asio::awaitable<std::vector<ProviderModel>> models() const override {
        // The answers on tools and pictures are found here, off the io thread, as they read files.
        auto job = [state = state_] {
            std::vector<ProviderModel> models = local_models(state->paths, &state->meta_cache);
            for (auto& m : models) {
                // Filled in only where local_models left no answer. For installed files it has
                // already judged the header's template, which saves resolving them again.
                if (!m.tools) m.tools = local_model_uses_tools(*state, m.model);
                if (!m.vision) m.vision = local_model_sees_images(state->paths, m.model);
            }
            return models;
        };
        co_return co_await run_blocking(*state_->blocking, std::move(job));
    }

    // Resolves the model, shapes the request, starts the runner and then chats, with at most one
    // retry. The shaping depends on the resolved file and template, so resolving has to come
    // first.
    asio::awaitable<ChatStreamPtr> chat(ChatRequest request) const override {
        auto state = state_;
        // A separate copy, because the job runs on another thread and request.model is replaced by
        // the file name further down.
        const std::string reference = request.model;
        auto resolve = [state, reference] { return resolve_local_model(*state, reference); };
        ResolvedLocalModel model = co_await run_blocking(*state->blocking, std::move(resolve));

        // The version's text comes first and the chat's own follows after a blank line: "Be
        // brief." and "Use French." are sent in that order, neither replacing the other.
        if (model.system) {
            request.system = request.system ? *model.system + "\n\n" + *request.system : *model.system;
        } else if (model.drop_builtin_prompt && !request.system) {
            // Set to an empty text instead of being left unset, so the request states that there
            // is no system prompt. It happens only when neither the version nor the chat brings
            // one.
            request.system = std::string();
        }
        // The chat's own temperature wins; the version's only fills the gap, and both may be
        // absent.
        if (!request.temperature) request.temperature = model.temperature;

        auto mentions = [paths = state->paths, file = model.file, tmpl = model.template_override] {
            return template_mentions_tools(paths, file, tmpl);
        };
        if (!co_await run_blocking(*state->blocking, std::move(mentions))) adapt_chat_for_template(request);
        bool note = false;
        // This file's template failed in an earlier chat, so the request takes the retry's form at
        // once. Whether tools were offered is read before no_tools_system_note gets to change the
        // request.
        if (state->in_no_tools_set(model.file)) {
            note = !request.tools.empty();
            no_tools_system_note(request);
        }

        co_await start_local_runner(state, client_, model.file, model.context, model.template_override);
        // The reference may be a "variant:" name; the runner client is given the file it resolved
        // to.
        request.model = model.file;

        // co_await is not allowed inside a catch handler, so the handlers keep only the text and
        // the further steps follow after them.
        std::string failure;
        try {
            // The client consumes the request it is given, so it gets a copy and request stays
            // whole for the retry.
            ChatRequest first = request;
            ChatStreamPtr stream = co_await runner_->chat(std::move(first));
            co_return noted(std::move(stream), note);
        } catch (const Error& e) {
            failure = e.what();
        }
        if (template_error_kind(failure)) {
            // Recorded by file, so it also holds for every version built on that file, and it
            // stays recorded even if the retry fails.
            state->add_to_no_tools_set(model.file);
            const bool offered = !request.tools.empty();
            no_tools_system_note(request);
            try {
                ChatRequest second = request;
                ChatStreamPtr stream = co_await runner_->chat(std::move(second));
                co_return noted(std::move(stream), offered);
            } catch (const Error& e) {
                // The newer failure replaces the first, so a retry that gets past the template but
                // overruns the context ends in the message about length.
                failure = e.what();
            }
            if (template_error_kind(failure))
                throw Error("This model's built-in chat format cannot take this conversation. Start a new chat with "
                            "it, or pick another model.");
        }
        // Recognised by the wording of the error alone; any other text is passed on unchanged by
        // the last throw.
        if (failure.find("exceeds the available context size") != std::string::npos) {
            auto name_job = [paths = state->paths, file = model.file] { return catalog_name_for_file(paths, file); };
            const std::string name = co_await run_blocking(*state->blocking, std::move(name_job));
            throw Error(fmt::format("This chat is now longer than {} can read at once ({} tokens). Start a new chat, "
                                    "or pick a model with a bigger window in the menu at the top.",
                                    name, model.context));
        }
        throw Error(failure);
    }

private:
    static ChatStreamPtr noted(ChatStreamPtr stream, bool note) {
        if (!note) return stream;
        return std::make_unique<NotedStream>(std::move(stream));
    }

    // Static, as it runs while the members are still being initialised. The runner's address is
    // asked for once, here, and the client keeps it.
    static std::shared_ptr<OpenAiProvider> make_runner_client(const LocalModelState& state,
                                                              std::shared_ptr<HttpClient> client,
                                                              std::shared_ptr<ProviderCaches> caches) {
        ProviderConfig c;
        c.kind = ProviderKind::openai_compat;
        c.base_url = state.runner_address() + "/v1";
        c.locality = Locality::local;
        return new_openai_provider("local", c, std::nullopt, std::move(client), std::move(caches));
    }

    std::string id_ = "local";
    std::shared_ptr<LocalModelState> state_;
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<OpenAiProvider> runner_;
};

}  // namespace

// Throws when the version is unknown or its base file is not installed. With with_context false
// the context size is not worked out, for callers that need only the file and template; a size set
// in the version is still filled in.
ResolvedLocalModel resolve_local_model(const LocalModelState& state, std::string_view reference, bool with_context) {
    const AppPaths& paths = state.paths;
    ResolvedLocalModel out;
    if (reference.size() >= kVariantPrefix.size() && reference.starts_with(kVariantPrefix)) {
        const std::string_view name = reference.substr(kVariantPrefix.size());
        std::optional<Variant> found;
        for (auto& v : list_variants(paths))
            if (v.name == name) {
                found = std::move(v);
                break;
            }
        if (!found) throw Error(fmt::format("version {} not found", name));
        // A version can outlast the file it is based on, so the file is checked each time.
        if (!is_installed_model_file(paths, found->base_file)) throw missing_file(found->base_file);
        out.file = found->base_file;
        if (found->remove_builtin) {
            fs::path tmpl = template_path(paths, out.file);
            // The override counts only when its file exists; otherwise the model keeps the
            // template from its header.
            if (exists_following_links(tmpl)) out.template_override = tmpl;
        }
        std::string_view system = trim_whitespace(found->system);
        if (!system.empty()) out.system = std::string(system);
        out.temperature = found->temperature;
        if (found->ctx) out.context = *found->ctx;
        else if (with_context) out.context = context_size_for_model(state, out.file);
        // Must come after out.system is set. A version with its own system text already gives chat
        // something to send, so the empty prompt is needed only without one.
        out.drop_builtin_prompt = found->remove_builtin && !out.system;
        return out;
    }
    if (!is_installed_model_file(paths, reference)) throw missing_file(reference);
    out.file = std::string(reference);
    if (with_context) out.context = context_size_for_model(state, out.file);
    return out;
}

// Looser than template_takes_tools: a template whose only mention is role == 'tool' passes here
// but not there. This test decides whether chat reshapes the request, the other whether tools are
// offered.
bool template_mentions_tools(const AppPaths& paths, std::string_view file, const std::optional<fs::path>& template_override) {
    const std::string text = template_text(paths, file, template_override);
    return text.empty() || text.find("tool") != std::string::npos;
}

// Judges a failure by words in its text, ignoring case. A match on the first attempt makes chat
// retry; a match on the second ends in advice to start a new chat.
bool template_error_kind(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (std::string_view word : {"jinja", "roles must alternate", "parser for this template", "chat template"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Installed files come first, then the versions. A version is listed even when its base file is
// gone; using it then fails in resolve_local_model.
std::vector<ProviderModel> local_models(const AppPaths& paths, ModelMetaCache* sidecars) {
    std::vector<ProviderModel> out;
    for (const auto& model : list_installed_models(paths)) {
        // The first listing writes each model's sidecar, so that later answers on tools and pictures
        // read a small file instead of the model.
        const ModelMeta meta = sidecars ? sidecars->read_known(paths, model.file) : read_model_meta(paths, model.file);
        ProviderModel m = make_provider_model("local", model.file, Locality::local);
        m.size_bytes = model.size_bytes;
        m.label = catalog_name_for_file(model.file, meta);
        // A listed file has no override: its header's template is the one a chat would use.
        m.tools = template_takes_tools(meta.header ? meta.header->chat_template : std::string());
        out.push_back(std::move(m));
    }
    const fs::path dir = models_dir(paths);
    for (const auto& variant : list_variants(paths)) {
        ProviderModel m = make_provider_model("local", std::string(kVariantPrefix) + variant.name, Locality::local);
        // The name is joined to the models folder only when it is a plain file name, so a stored
        // path cannot point outside it.
        if (is_plain_model_file_name(variant.base_file)) {
            std::error_code ec;
            // The error_code form does not throw on a missing file: that version merely has no
            // size, and the rest of the list survives.
            auto size = fs::file_size(dir / variant.base_file, ec);
            if (!ec) m.size_bytes = static_cast<uint64_t>(size);
        }
        m.label = variant.label;
        out.push_back(std::move(m));
    }
    return out;
}

bool local_model_sees_images(const AppPaths& paths, std::string_view reference) {
    // Versions answer no here, whatever their base file has.
    if (reference.starts_with(kVariantPrefix)) return false;
    // The name is checked first, so no path is built from a reference that is not a plain file
    // name.
    return is_plain_model_file_name(reference) && exists_following_links(image_part_path(paths, reference));
}

bool local_model_uses_tools(const LocalModelState& state, std::string_view reference) {
    ResolvedLocalModel model;
    try {
        model = resolve_local_model(state, reference, false);
    } catch (const std::exception&) {
        // a model that does not resolve is offered no tools
        return false;
    }
    // Uses the version's override where there is one, so a version can answer differently from its
    // base file.
    return template_takes_tools(template_text(state.paths, model.file, model.template_override, &state.meta_cache));
}

ProviderPtr local_provider(std::shared_ptr<LocalModelState> state, std::shared_ptr<HttpClient> client,
                           std::shared_ptr<ProviderCaches> caches) {
    return std::make_shared<LocalProvider>(std::move(state), std::move(client), std::move(caches));
}

}  // namespace corvane
