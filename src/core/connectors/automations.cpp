#include "core/connectors/automations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/gather.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/connectors/cron.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// ---- watched folders ------------------------------------------------------------------------------

bool settled(const FileStamp& mtime, SysTime now) {
    using namespace std::chrono;
    const SysTime at{duration_cast<SysTime::duration>(seconds(mtime.seconds) + nanoseconds(mtime.nanos))};
    return at > now || now - at >= seconds(3);
}

// Reads the folder one level deep and gives the files to start runs for (none at its first reading,
// `was_baselined` false); `files` is the automation's own memory of the folder. Blocking work.
std::vector<std::string> scan_watched_folder(const fs::path& dir, std::map<std::string, FileStamp>& files,
                                             bool was_baselined, SysTime now) {
    std::vector<std::string> fresh;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return fresh;
    const int dir_fd = ::dirfd(listing);
    std::string full = (dir / "").string();
    const size_t prefix = full.size();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.starts_with('.')) continue;  // also "." and ".."
        // Only regular files count; what the listing already says is something else is not looked at.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        struct stat st{};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const FileStamp mtime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
        full.resize(prefix);
        full += name;
        if (!utf8_valid(full)) full = utf8_lossy(full);
        auto known = files.find(full);
        if (known != files.end() && known->second == mtime) continue;
        if (!settled(mtime, now)) continue;  // looked at again next pass
        if (known != files.end()) known->second = mtime;
        else files.emplace(full, mtime);
        if (was_baselined) fresh.push_back(full);
    }
    ::closedir(listing);
    return fresh;
}

// ---- new mail -----------------------------------------------------------------------------------------

constexpr int64_t kMailPollSeconds = 120;

// A chat-store read on a blocking worker; nothing when the key is absent. Throws the store's error.
asio::awaitable<std::optional<std::string>> kv_read(EngineState& engine, BlockingPool& blocking, std::string key) {
    auto read = [store = engine.chat_store, key = std::move(key)] { return store.kv_get(key); };
    co_return co_await run_blocking(blocking, std::move(read));
}

// A chat-store write on a blocking worker. Throws the store's error.
asio::awaitable<void> kv_write(EngineState& engine, BlockingPool& blocking, std::string key, std::string value) {
    auto write = [store = engine.chat_store, key = std::move(key), value = std::move(value)] { store.kv_set(key, value); };
    co_await run_blocking(blocking, std::move(write));
}

int64_t signed_number_or_zero(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() ? value : 0;
}

asio::awaitable<void> mail_rule(EngineState& engine, BlockingPool& blocking, const TriggerConfig& trigger, SysTime now,
                                const TriggerStarts& starts) {
    const std::string poll_key = "mailpoll:" + trigger.id;
    const int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t last = signed_number_or_zero(co_await kv_read(engine, blocking, poll_key));
    // A poll stamped ahead of now (the clock was once set ahead, then put right) is due at once:
    // waiting for its time to come round would stop the polls for as long as the clock was off.
    if (last <= seconds && seconds - last < kMailPollSeconds) co_return;
    // Recorded before the mailbox is read, so that a failed poll also waits its turn.
    co_await kv_write(engine, blocking, poll_key, std::to_string(seconds));
    if (!trigger.account) co_return;
    std::optional<EmailAccount> account;
    {
        auto config = co_await engine.config.read();
        if (auto it = config->email.find(*trigger.account); it != config->email.end()) account = it->second;
    }
    if (!account) co_return;
    auto listing = [&engine, account = *account]() -> std::optional<std::pair<Secrets, std::vector<MailHeader>>> {
        try {
            Secrets secrets = load_secrets_kept(engine.app_paths, engine.secrets);
            auto rows = list_mail(secrets, account, "INBOX", 20, true, *engine.google_sign_ins);
            return std::make_pair(std::move(secrets), std::move(rows));
        } catch (const std::exception& e) {
            spdlog::debug("mail automation: {}", e.what());
            return std::nullopt;  // this automation is passed over until its next poll
        }
    };
    auto listed = co_await run_blocking(blocking, std::move(listing));
    if (!listed) co_return;
    for (MailHeader& header : listed->second) {
        std::string seen_key = "mailseen:" + trigger.id + ":" + std::to_string(header.uid);
        if (co_await kv_read(engine, blocking, seen_key)) continue;
        std::string taken = "1";
        co_await kv_write(engine, blocking, std::move(seen_key), std::move(taken));
        if (starts.mail) starts.mail(trigger, *account, listed->first, std::move(header));
    }
}

}  // namespace

asio::awaitable<void> trigger_loop_pass(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        TriggerLoopMemory& memory, SysTime now, const TriggerStarts& starts) {
    std::vector<TriggerConfig> triggers;
    {
        auto config = co_await engine->config.read();
        triggers = config->triggers;
    }
    const int64_t minute =
        std::chrono::floor<std::chrono::minutes>(now.time_since_epoch()).count();
    const CronTime local = local_cron_time(now);
    // Watched folders are read together on the blocking pool once the other kinds are done, each
    // with its own memory; an id that stands twice waits for the next round.
    std::vector<const TriggerConfig*> watched;
    for (TriggerConfig& trigger : triggers) {
        if (!trigger.enabled) continue;
        switch (trigger.kind) {
            case TriggerKind::cron: {
                if (!trigger.schedule) break;
                auto fired = memory.fired_minute.find(trigger.id);
                if (fired != memory.fired_minute.end() && fired->second == minute) break;
                if (!cron_matches(*trigger.schedule, local)) break;
                memory.fired_minute[trigger.id] = minute;
                if (starts.cron) starts.cron(trigger);
                break;
            }
            case TriggerKind::watch:
                if (trigger.path) watched.push_back(&trigger);
                break;
            case TriggerKind::mail:
                // Its records keep each message to one run: when they cannot be read or written,
                // the automation is passed over this time, before starting anything.
                try {
                    co_await mail_rule(*engine, *blocking, trigger, now, starts);
                } catch (const std::exception& e) {
                    spdlog::warn("mail automation {} passed over: {}", trigger.id, e.what());
                }
                break;
            case TriggerKind::webhook:
                break;  // started by outside calls only
        }
    }
    while (!watched.empty()) {
        std::vector<const TriggerConfig*> round;
        std::vector<const TriggerConfig*> later;
        std::set<std::string> ids;
        for (const TriggerConfig* t : watched) (ids.insert(t->id).second ? round : later).push_back(t);
        std::vector<asio::awaitable<std::vector<std::string>>> scans;
        for (const TriggerConfig* t : round) {
            auto scan = [files = &memory.seen_files[t->id], was_baselined = memory.baselined.count(t->id) != 0,
                         dir = expand_home(*t->path), now] { return scan_watched_folder(dir, *files, was_baselined, now); };
            scans.push_back(run_blocking(*blocking, std::move(scan)));
        }
        std::vector<Gathered<std::vector<std::string>>> found = co_await gather_all(std::move(scans));
        for (size_t i = 0; i < round.size(); ++i) {
            memory.baselined.insert(round[i]->id);  // also when the folder could not be listed
            if (!found[i].value) continue;
            for (std::string& path : *found[i].value)
                if (starts.file) starts.file(*round[i], std::move(path));
        }
        watched = std::move(later);
    }
}

}  // namespace corvane
