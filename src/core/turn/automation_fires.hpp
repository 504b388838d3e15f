// The automations' starters: each runs run_trigger (core/turn/entries.hpp) with its fill-ins as a
// task of its own and logs a warning when it fails. The pass over the automations that decides what
// starts is core/connectors/automations.hpp.
#pragma once
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/connectors/automations.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
struct MailHeader;

// The real starters: each call spawns the matching *_trigger_fire on `executor`, not awaited.
TriggerStarts spawning_trigger_starts(boost::asio::any_io_executor executor, std::shared_ptr<EngineState> engine,
                                      std::shared_ptr<BlockingPool> blocking);

// "cron trigger {} failed: {}"; no fill-ins.
boost::asio::awaitable<void> cron_trigger_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                               TriggerConfig trigger);
// "watch trigger {} failed: {}"; `file` (the full path) and `filename`.
boost::asio::awaitable<void> file_trigger_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                               TriggerConfig trigger, std::string path);
// "mail trigger {} failed: {}"; `uid`, `from`, `subject` and `body`: the message's text, read from
// INBOX without marking it read (empty when it cannot be read).
boost::asio::awaitable<void> mail_trigger_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                               TriggerConfig trigger, EmailAccount account, Secrets secrets,
                                               MailHeader header);
// "manual fire {} failed: {}"; no fill-ins ("Run now"), in the chat open_trigger_chat made for it.
boost::asio::awaitable<void> manual_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                         TriggerConfig trigger, std::string chat_id);
// "webhook {} failed: {}"; `body`: the web call's body.
boost::asio::awaitable<void> hook_fire(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                       TriggerConfig trigger, std::string body);
// "webhook {} (via rendezvous) failed: {}"; `body`: the body of a call the relay's hook box kept.
boost::asio::awaitable<void> rendezvous_hook_fire(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking, TriggerConfig trigger,
                                                  std::string body);

}  // namespace corvane
