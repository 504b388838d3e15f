#include "core/turn/automation_fires.hpp"

#include <exception>
#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/task_group.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/state/state.hpp"
#include "core/turn/entries.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                           TriggerConfig trigger, std::map<std::string, std::string> fill_ins, const char* warning) {
    const std::string id = trigger.id;
    try {
        co_await run_trigger(std::move(engine), std::move(blocking), std::move(trigger), std::move(fill_ins));
    } catch (const std::exception& e) {
        spdlog::warn("{}", fmt::format(fmt::runtime(warning), id, e.what()));
    }
}

}  // namespace

TriggerStarts spawning_trigger_starts(asio::any_io_executor executor, std::shared_ptr<EngineState> engine,
                                      std::shared_ptr<BlockingPool> blocking) {
    TriggerStarts starts;
    // Each run is one of the state's background tasks, stopped and awaited with the state's work.
    starts.cron = [executor, engine, blocking](TriggerConfig trigger) {
        engine->background_tasks->spawn(executor, cron_trigger_fire(engine, blocking, std::move(trigger)));
    };
    starts.file = [executor, engine, blocking](TriggerConfig trigger, std::string path) {
        engine->background_tasks->spawn(executor, file_trigger_fire(engine, blocking, std::move(trigger), std::move(path)));
    };
    starts.mail = [executor, engine, blocking](TriggerConfig trigger, EmailAccount account, Secrets secrets,
                                               MailHeader header) {
        engine->background_tasks->spawn(executor, mail_trigger_fire(engine, blocking, std::move(trigger),
                                                                    std::move(account), std::move(secrets),
                                                                    std::move(header)));
    };
    return starts;
}

asio::awaitable<void> cron_trigger_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        TriggerConfig trigger) {
    std::map<std::string, std::string> none;
    co_await fire(std::move(engine), std::move(blocking), std::move(trigger), std::move(none), "cron trigger {} failed: {}");
}

asio::awaitable<void> file_trigger_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        TriggerConfig trigger, std::string path) {
    std::map<std::string, std::string> fill_ins;
    fill_ins["filename"] = fs::path(path).filename().string();
    fill_ins["file"] = std::move(path);
    co_await fire(std::move(engine), std::move(blocking), std::move(trigger), std::move(fill_ins),
                  "watch trigger {} failed: {}");
}

asio::awaitable<void> mail_trigger_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                        TriggerConfig trigger, EmailAccount account, Secrets secrets, MailHeader header) {
    auto fetch = [google = engine->google_sign_ins, account = std::move(account), secrets = std::move(secrets),
                  uid = header.uid]() -> std::string {
        try {
            return fetch_mail(secrets, account, "INBOX", uid, false, *google).body;
        } catch (const std::exception&) {
            return {};  // the run goes ahead without the message's text
        }
    };
    std::string body = co_await run_blocking(*blocking, std::move(fetch));
    std::map<std::string, std::string> fill_ins{{"uid", std::to_string(header.uid)},
                                                {"from", std::move(header.from)},
                                                {"subject", std::move(header.subject)},
                                                {"body", std::move(body)}};
    co_await fire(std::move(engine), std::move(blocking), std::move(trigger), std::move(fill_ins),
                  "mail trigger {} failed: {}");
}

asio::awaitable<void> manual_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                  TriggerConfig trigger, std::string chat_id) {
    const std::string id = trigger.id;
    try {
        std::map<std::string, std::string> none;
        co_await run_trigger_in(std::move(engine), std::move(blocking), std::move(trigger), std::move(chat_id),
                                std::move(none));
    } catch (const std::exception& e) {
        spdlog::warn("manual fire {} failed: {}", id, e.what());
    }
}

asio::awaitable<void> hook_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                TriggerConfig trigger, std::string body) {
    std::map<std::string, std::string> fill_ins{{"body", std::move(body)}};
    co_await fire(std::move(engine), std::move(blocking), std::move(trigger), std::move(fill_ins), "webhook {} failed: {}");
}

asio::awaitable<void> rendezvous_hook_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                           TriggerConfig trigger, std::string body) {
    std::map<std::string, std::string> fill_ins{{"body", std::move(body)}};
    co_await fire(std::move(engine), std::move(blocking), std::move(trigger), std::move(fill_ins),
                  "webhook {} (via rendezvous) failed: {}");
}

}  // namespace corvane
