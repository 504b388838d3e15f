/*
 * Signs this computer in and out of the account and picks the data folder that belongs to it.
 * accept_sign_in records whether the sign-in waits for approval and hands over to finish_sign_in,
 * which stores the token, derives and stores the keys, writes the account settings and then sets
 * up model, agent, registration and sync in that order. Both ways out, forget_account_keys for a
 * wanted sign-out and mark_signed_out_elsewhere for a refused token, deal with the secrets first
 * and end in forget_local_sign_in. The coroutines share the EngineState and change settings
 * through change_engine_config, while secret and file work goes to the blocking pool. A step that
 * throws leaves the earlier ones done, so their order decides what a half-finished sign-in looks
 * like.
 */
#include "core/account/sign_in/sign_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/common/task_group.hpp"
#include "core/record/members.hpp"
#include "core/account/service/account_computers.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/service/register.hpp"
#include "core/account/keys/shared_services.hpp"
#include "core/account/service/status_refresh.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/model_lists.hpp"
#include "core/state/state.hpp"
#include "core/providers/registry.hpp"
#include "core/team/agents.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Used both as the key in config.providers and, followed by a slash, as the prefix of this
// service's model keys, which forget_local_sign_in relies on.
constexpr const char* kStarterProvider = "starter";

// The "starter" service: the account's own models, reached with the account token.
ProviderConfig starter_provider(std::string_view service_url) {
    while (!service_url.empty() && service_url.back() == '/') service_url.remove_suffix(1);
    ProviderConfig p;
    p.kind = ProviderKind::openai_compat;
    // Every trailing slash has been cut by now, so "host//" and "host" both give "host/v1".
    p.base_url = std::string(service_url) + "/v1";
    p.locality = Locality::cloud;
    // This is the name of the secret, not its value, so the token itself does not end up in the
    // provider's settings.
    p.secret = kAccountTokenSecret;
    p.enabled = true;
    return p;
}

// The starter agent's record and prompt for the account name as the service gave it.
AgentSpec starter_agent_spec(const std::string& account_name) {
    const std::string owner = std::string(trim_whitespace(account_name));
    AgentSpec spec;
    // A name of " Ana " gives "Ana's Assistant"; a blank one gives "My Assistant".
    spec.name = (owner.empty() ? std::string("My") : owner + "'s") + " Assistant";
    spec.role = "Personal assistant";
    spec.summary = "General help: answers, writing, planning, files.";
    spec.tools = {"builtin:files", "builtin:memory", "builtin:time", "builtin:browser"};
    spec.can_write_team_memory = true;
    spec.can_read_team_memory = true;
    return spec;
}

// Takes the finished spec because the prompt quotes its name. The fallback for a blank account
// name differs from the one in the spec: there the prompt opens with "You are My Assistant, a
// personal assistant for the owner".
std::string starter_agent_prompt(const AgentSpec& spec, const std::string& account_name) {
    std::string owner = std::string(trim_whitespace(account_name));
    if (owner.empty()) owner = "the owner";
    return "You are " + spec.name + ", a personal assistant for " + owner + ". Call them " + owner +
           ". Answer directly and keep replies short unless depth is asked for. Use your tools when they save a "
           "step, remember what matters across chats, and say plainly when something is outside what you can do.";
}

// Registers this computer with the account; answers the failure's text, which the registration
// has also recorded as the sign-in state's link_error.
asio::awaitable<std::optional<std::string>> register_here(std::shared_ptr<EngineState> engine,
                                                         std::shared_ptr<BlockingPool> blocking) {
    std::optional<std::string> failure;
    try {
        co_await register_node(engine, blocking);
    } catch (const std::exception& e) {
        // Turning the exception into a value leaves the choice to the caller: finish_sign_in
        // ignores the text, finish_approved_sign_in logs it, and both carry on to the sync.
        failure = e.what();
    }
    co_return failure;
}

// The form of forget_local_sign_in that runs as a background task. Nobody awaits its result, so an
// error has to end here in the log.
asio::awaitable<void> run_forget_local(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    try {
        co_await forget_local_sign_in(engine, blocking);
    } catch (const std::exception& e) {
        spdlog::warn("signing out after the account service refused this device: {}", e.what());
    }
}

}  // namespace

// ---- the token ----------------------------------------------------------------------------------------

void store_account_token(const AppPaths& paths, SecretsKeeper& keeper, const std::optional<std::string>& token) {
    change_secrets(paths, keeper, [&](Secrets& secrets) {
        // No token means the entry is erased, not that an empty text is stored.
        if (token) secrets[kAccountTokenSecret] = *token;
        else secrets.erase(kAccountTokenSecret);
    });
}

void remove_account_secrets(const AppPaths& paths, SecretsKeeper& keeper) {
    // All names go in one change, so the store is not saved in between with the token gone and the
    // keys still there.
    change_secrets(paths, keeper, [](Secrets& secrets) {
        for (const char* name : kAccountSecrets) secrets.erase(name);
    });
}

asio::awaitable<void> mark_signed_out_elsewhere(std::shared_ptr<EngineState> engine,
                                                std::shared_ptr<BlockingPool> blocking) {
    std::optional<std::string> token = co_await read_account_token(engine, *blocking);
    // A refusal that arrives once the token is gone ends here, so it neither raises the flag nor
    // starts another clean-up after an ordinary sign-out.
    if (!token) co_return;
    // The lambda catches its own errors so that a failing secret store cannot keep the steps after
    // it from running.
    auto remove = [engine] {
        try {
            remove_account_secrets(engine->app_paths, engine->secrets);
        } catch (const std::exception& e) {
            // The flag below still tells the page; the next sign-in replaces what is left.
            spdlog::warn("could not remove the account's secrets: {}", e.what());
        }
    };
    co_await run_blocking(*blocking, std::move(remove));
    engine->account_memory->sign_in.set_signed_out_elsewhere(true);
    spdlog::info(kSignedOutElsewhereLog);
    auto executor = co_await asio::this_coro::executor;
    // Run as a separate task so that the caller who met the refusal does not wait for the settings
    // to be changed and rebuilt.
    engine->background_tasks->spawn(executor, run_forget_local(engine, blocking));
}

void install_signed_out_hook(EngineState& engine, std::shared_ptr<BlockingPool> blocking) {
    // The hook captures the pool but receives the engine state as an argument. It is kept inside
    // the engine's own account memory, so capturing a shared_ptr to the engine would make the
    // engine own itself and keep it from being freed.
    engine.account_memory->set_signed_out_hook(
        [blocking](std::shared_ptr<EngineState> state) { return mark_signed_out_elsewhere(std::move(state), blocking); });
}

asio::awaitable<bool> account_check_throttle(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             int64_t now_seconds) {
    if (now_seconds < 0) now_seconds = 0;
    AccountMemory& memory = *engine->account_memory;
    // With a last check at 1000, a call at 1059 is turned away and one at 1060 goes on.
    if (now_seconds - memory.last_token_check.load() < 60) co_return false;  // a clock gone back counts as 0
    std::optional<std::string> token = co_await read_account_token(engine, *blocking);
    // Leaving before the time is stored means that a call without a token does not use up the
    // minute, so the first call after a sign-in is not held back by it.
    if (!token) co_return false;
    // Stored before the refresh is started, so calls that come in while it is still running are
    // turned away by the minute check.
    memory.last_token_check.store(now_seconds);
    auto executor = co_await asio::this_coro::executor;
    engine->background_tasks->spawn(executor, refresh_account_status(engine, blocking));
    co_return true;
}

std::vector<AccountEntry> accounts_by_last_use(const AppPaths& paths) {
    std::vector<AccountEntry> entries = read_accounts_index(paths);
    // The stable sort keeps entries with the same last_used in the order of the index, so the list
    // does not change between calls.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AccountEntry& a, const AccountEntry& b) { return a.last_used > b.last_used; });
    return entries;
}

// ---- the folder of an account --------------------------------------------------------------------------

std::optional<std::string> account_folder_after_sign_in(const AppPaths& paths, const std::string& account_id,
                                                        const std::string& email, const std::string& name,
                                                        const std::string& now) {
    // In the single-folder layout there is nowhere to move to, and the index is neither read nor
    // written.
    if (paths.account_dir == paths.data_dir) return std::nullopt;
    const std::string current = current_account_folder(paths);
    std::vector<AccountEntry> entries = read_accounts_index(paths);
    // Turns the chosen folder into the answer: the folder already in use means staying, which is
    // told as none.
    auto moved_to = [&](const std::string& folder) -> std::optional<std::string> {
        if (folder == current) return std::nullopt;
        return folder;
    };
    for (AccountEntry& entry : entries) {
        if (entry.id != account_id) continue;
        // A known account gets its details refreshed but keeps its folder, even when the new
        // e-mail would give another folder name.
        entry.email = email;
        entry.name = name;
        entry.last_used = now;
        write_accounts_index(paths, entries);
        return moved_to(entry.folder);
    }
    // The account has no entry at this point, so an entry with the current folder belongs to a
    // different account.
    const bool current_taken = std::any_of(entries.begin(), entries.end(),
                                           [&](const AccountEntry& e) { return e.folder == current; });
    std::string folder = current;
    if (current_taken) {
        const std::vector<std::string> existing = list_account_folders(paths);
        // Both places are asked because they can differ: a guest folder exists on disk without an
        // entry, and an entry can name a folder that is not on disk. Checking one alone could hand
        // the account a folder with someone else's data.
        auto taken = [&](const std::string& f) {
            return std::find(existing.begin(), existing.end(), f) != existing.end() ||
                   std::any_of(entries.begin(), entries.end(), [&](const AccountEntry& e) { return e.folder == f; });
        };
        const std::string base = account_folder_name(email);
        folder = base;
        // With base "ana" and both "ana" and "ana-2" taken, the loop tries "ana-2", then "ana-3",
        // and stops there.
        for (int n = 2; taken(folder); ++n) folder = base + "-" + std::to_string(n);
    }
    // When the current folder was free, it is recorded here together with whatever a guest has
    // already put into it, and the answer is none.
    entries.push_back(AccountEntry{account_id, email, name, folder, now});
    write_accounts_index(paths, entries);
    return moved_to(folder);
}

std::optional<std::string> guest_folder_after_sign_out(const AppPaths& paths) {
    if (paths.account_dir == paths.data_dir) return std::nullopt;
    const std::string current = current_account_folder(paths);
    const std::vector<AccountEntry> entries = read_accounts_index(paths);
    auto is_entry_folder = [&](const std::string& folder) {
        return std::any_of(entries.begin(), entries.end(), [&](const AccountEntry& e) { return e.folder == folder; });
    };
    // A folder without an entry is already a guest folder, so the node can stay in it.
    if (!is_entry_folder(current)) return std::nullopt;
    std::string folder = "guest";
    // Only index entries count here, not folders on disk, so an existing guest folder is used
    // again. Once an account has taken over "guest" by signing in there, its entry holds that name
    // and the next sign-out gets "guest-2".
    for (int n = 2; is_entry_folder(folder); ++n) folder = "guest-" + std::to_string(n);
    return folder;
}

void remove_account_entry(const AppPaths& paths, const std::string& account_id) {
    try {
        std::vector<AccountEntry> entries = read_accounts_index(paths);
        // Only the entry goes; the folder and its files are left alone.
        // account_folder_after_sign_in still sees such a folder as taken through the listing on
        // disk.
        std::erase_if(entries, [&](const AccountEntry& e) { return e.id == account_id; });
        write_accounts_index(paths, entries);
    } catch (const std::exception& e) {
        // The account is gone at the service either way; a stale entry only offers a folder to sign in to.
        spdlog::warn("could not remove the account from the accounts index: {}", e.what());
    }
}

void age_local_files(const std::filesystem::path& folder) {
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(folder, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) return;
    // The first pair is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time, 1 second and 0 nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    // Incrementing with an error code does not throw. Folders without read permission are passed
    // over, while another error ends the walk and the files handled so far keep their new time.
    for (auto end = std::filesystem::recursive_directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // symlink_status looks at the link itself, not its target, so links are passed over. The
        // separate error code lets a failed lookup skip this one entry without ending the walk.
        if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
        ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);  // a file that refuses is skipped
    }
}

// ---- sign-in ---------------------------------------------------------------------------------------------

asio::awaitable<nlohmann::json> finish_sign_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                               std::string password, nlohmann::json answer, SignInSteps steps) {
    std::optional<std::string> token = json_str_field(answer, "token");
    // Checked before anything else, so an answer without a token stores no secret and makes no
    // keys.
    if (!token) throw Error(kNoTokenInAnswer);
    auto store_token = [engine, token] { store_account_token(engine->app_paths, engine->secrets, token); };
    co_await run_blocking(*blocking, std::move(store_token));

    const nlohmann::json account = answer.is_object() && answer.contains("account") ? answer["account"] : nlohmann::json();
    // The empty fallback is handled further down, where the starter agent becomes "My Assistant".
    const std::string name = json_str_field(account, "name").value_or("");
    const std::string account_id = json_str_field(account, "id").value_or("");

    // The keys are made from the password and the account id, so the id has to be read first. The
    // password is moved away here and cannot be used further down.
    AccountKeys keys = co_await make_account_keys(*blocking, std::move(password), account_id);
    auto store_keys = [engine, keys]() -> std::string {
        std::string access_key = ensure_account_access_key(engine->app_paths, engine->secrets);
        // Sealing comes before the keys are stored, so when it fails the new keys are not kept.
        // The sealed text becomes wrapped_key in the settings below.
        std::string sealed = seal_data(keys.wrap, access_key);
        store_account_keys(engine->app_paths, engine->secrets, keys);
        return sealed;
    };
    const std::string wrapped_key = co_await run_blocking(*blocking, std::move(store_keys));
    // The wrap key was just made from the password: take in and offer the shared cloud services.
    auto executor = co_await asio::this_coro::executor;
    start_exchange_shared_services(engine, blocking, executor);

    const std::optional<std::string> email = json_str_field(account, "email");
    bool share_chats = false;
    if (account.is_object()) {
        auto it = account.find("share_chats");
        // Only a JSON true switches sharing on; a missing member, null, 1 or the text "true" all
        // leave it off. The type test also keeps get from throwing on other types.
        share_chats = it != account.end() && it->is_boolean() && it->get<bool>();
    }
    const uint16_t own_port = own_node_port(*engine);
    auto fill = [name, email, account_id, share_chats, wrapped_key, own_port](AppConfig& config) {
        config.account.name = name;
        config.account.email = email;
        config.account.account_id = account_id;
        config.account.share_chats = share_chats;
        config.account.skipped = false;
        config.account.wrapped_key = wrapped_key;
        // Replaces the whole entry, which also switches on again a service that
        // forget_local_sign_in had disabled. The address is taken from the configuration being
        // changed, not from an earlier copy.
        config.providers[kStarterProvider] = starter_provider(resolve_service_url(config.account.service_url, own_port));
        return true;
    };
    // Has to come before the models are listed, since the starter service must be configured for
    // its models to be found.
    co_await change_engine_config(engine, *blocking, std::move(fill), true);

    // The kept lists, a service's first one waited for as long as one listing may take: a service
    // that never answers costs that wait, never the sign-in.
    ModelListRead read;
    read.first_wait = engine->model_lists->timings.list_limit;
    const std::vector<ProviderModel> models = (co_await known_models(engine, read)).models;
    // Becomes the first listed model of the starter service and stays empty when none was listed
    // in the time allowed.
    std::optional<std::string> starter_model;
    for (const ProviderModel& m : models) {
        if (m.provider == kStarterProvider) {
            starter_model = m.key;
            break;
        }
    }
    std::vector<std::string> keys_listed;
    for (const ProviderModel& m : models) keys_listed.push_back(m.key);
    auto pick_default = [starter_model, keys_listed](AppConfig& config) {
        // A default that names a listed model is the user's working choice and stays. An unset or
        // unlisted one is replaced, but only when a starter model was found; otherwise even an
        // unlisted default is left as it is.
        if (config.default_model &&
            std::find(keys_listed.begin(), keys_listed.end(), *config.default_model) != keys_listed.end())
            return false;
        if (!starter_model) return false;
        config.default_model = *starter_model;
        return true;
    };
    co_await change_engine_config(engine, *blocking, std::move(pick_default));

    auto make_agent = [engine, name]() -> std::optional<std::string> {
        // Any agent in the folder is enough to make none, so signing in again does not add a
        // second assistant, and the result's "agent" stays null.
        if (!scan_agents(engine->app_paths).empty()) return std::nullopt;
        AgentSpec spec = starter_agent_spec(name);
        AgentEntry made = create_agent(engine->app_paths, "assistant", spec, starter_agent_prompt(spec, name));
        // Covers just the new agent's own folder, so other files of the account keep their times.
        age_local_files(made.dir);
        return made.slug;
    };
    std::optional<std::string> agent = co_await run_blocking(*blocking, std::move(make_agent));

    // The returned text is dropped on purpose: account_status shows the failure as link_error, and
    // the sign-in counts as done without the registration.
    co_await register_here(engine, blocking);
    // Calling an empty std::function would throw, hence the test.
    if (steps.start_sync) steps.start_sync();

    nlohmann::json backup;
    try {
        nlohmann::json info = co_await account_call(engine, blocking, "backup_info", nlohmann::json::object(), true);
        // Anything but an object leaves backup null, the same as when the call fails.
        if (info.is_object() && info.contains("backup") && info["backup"].is_object()) backup = info["backup"];
    } catch (const std::exception&) {
        // The answer says no backup is known; the page can ask again later.
    }

    // "agent" starts as null so that the member is there even when no agent was made.
    nlohmann::json result{{"ok", true}, {"name", name}, {"agent", nullptr}, {"backup", std::move(backup)}};
    result["starter_model"] = starter_model ? nlohmann::json(*starter_model) : nlohmann::json();
    if (agent) result["agent"] = *agent;
    co_return result;
}

asio::awaitable<nlohmann::json> accept_sign_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                               std::string password, nlohmann::json answer, SignInSteps steps) {
    std::optional<nlohmann::json> pending;
    // Copied out now because the answer is moved into finish_sign_in below. The presence of the
    // member decides, so "pending": null also counts as waiting.
    if (answer.is_object() && answer.contains("pending")) pending = answer["pending"];
    const bool waits = pending.has_value();
    auto mark = [waits](AppConfig& config) {
        config.account.pending = waits;
        return true;
    };
    // Saved before the sign-in is finished, so the flag stays as set here even if a later step
    // throws. account_status reports pending only together with a stored token, so a leftover flag
    // does not show.
    co_await change_engine_config(engine, *blocking, std::move(mark));
    engine->account_memory->sign_in.set_signed_out_elsewhere(false);
    nlohmann::json result = co_await finish_sign_in(engine, blocking, std::move(password), std::move(answer), std::move(steps));
    if (pending) result["pending"] = std::move(*pending);
    co_return result;
}

asio::awaitable<void> finish_approved_sign_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                              SignInSteps steps) {
    try {
        auto clear = [](AppConfig& config) {
            // Returning false tells change_engine_config that there is nothing to change when the
            // flag was already cleared elsewhere.
            if (!config.account.pending) return false;
            config.account.pending = false;
            return true;
        };
        co_await change_engine_config(engine, *blocking, std::move(clear));
    } catch (const std::exception&) {
        // The account poll loop clears it again once the approval is seen there.
    }
    // Registers again, since the attempt made during the sign-in may have failed without stopping
    // it.
    std::optional<std::string> failure = co_await register_here(engine, blocking);
    if (failure) spdlog::warn("registering after approval: {}", *failure);
    try {
        co_await reload_engine_settings(engine, *blocking);
    } catch (const std::exception&) {
        // The settings in force stay; the next change rebuilds them.
    }
    if (steps.start_sync) steps.start_sync();
}

asio::awaitable<nlohmann::json> account_status(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    // The refresh runs in the background, so this answer may still show the state from before it;
    // a refused token turns up in a later one.
    co_await account_check_throttle(engine, blocking, unix_seconds_now());
    const bool signed_in = (co_await read_account_token(engine, *blocking)).has_value();
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    nlohmann::json status;
    {
        // The guard lives only in this block, so the configuration is released before the wait for
        // the accounts index further down.
        auto config = co_await engine->config.read();
        const AccountConfig& a = config->account;
        // "linked" is not stored but follows from wrapped_key being set, which
        // forget_local_sign_in clears.
        status = nlohmann::json{{"signed_in", signed_in},
                                {"name", opt(a.name)},
                                {"email", opt(a.email)},
                                {"share_chats", a.share_chats},
                                {"report_errors", a.report_errors},
                                {"service_url", a.service_url},
                                {"backup", a.backup},
                                {"last_backup", opt(a.last_backup)},
                                {"last_backup_attempt", opt(a.last_backup_attempt)},
                                {"last_backup_error", opt(a.last_backup_error)},
                                {"linked", a.wrapped_key.has_value()},
                                {"pending", signed_in && a.pending},
                                {"node_id", config->node.id},
                                {"node_name", config->node.name}};
    }
    const SignInState& state = engine->account_memory->sign_in;
    status["signed_out_elsewhere"] = state.signed_out_elsewhere();
    status["link_error"] = opt(state.link_error());
    // Stays an empty list while signed in; the index is read only when there is an account to
    // choose.
    status["accounts_here"] = nlohmann::json::array();
    if (!signed_in) {
        auto list = [engine] { return known_account_cards(accounts_by_last_use(engine->app_paths)); };
        status["accounts_here"] = co_await run_blocking(*blocking, std::move(list));
    }
    co_return status;
}

asio::awaitable<void> forget_account_keys(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                          std::string op) {
    if (!op.empty()) {
        try {
            // Sent while the token is still stored, so it has to stay ahead of the removal below.
            co_await account_call(engine, blocking, std::move(op), nlohmann::json::object(), true);
        } catch (const std::exception& e) {
            // This computer signs out whether or not the service heard it.
            spdlog::debug("signing out at the account service: {}", e.what());
        }
    }
    // Unlike in mark_signed_out_elsewhere, an error here reaches the caller, and the settings then
    // keep the state of the sign-in.
    auto remove = [engine] { remove_account_secrets(engine->app_paths, engine->secrets); };
    co_await run_blocking(*blocking, std::move(remove));
    co_await forget_local_sign_in(engine, blocking);
}

asio::awaitable<void> forget_local_sign_in(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    forget_account_computers(*engine->account_memory);
    auto unset = [](AppConfig& config) {
        // Switched off rather than erased; the next sign-in overwrites the entry.
        if (auto it = config.providers.find(kStarterProvider); it != config.providers.end()) it->second.enabled = false;
        // The slash is part of the test: "starter/x" is unset, while a default such as
        // "starterkit/x" of another service stays.
        if (config.default_model && config.default_model->starts_with(std::string(kStarterProvider) + "/"))
            config.default_model.reset();
        // Name, e-mail and account id are left in the settings, so account_status can still report
        // the name and e-mail after a sign-out.
        config.account.wrapped_key.reset();
        return true;
    };
    co_await change_engine_config(engine, *blocking, std::move(unset), true);
}

}  // namespace corvane
