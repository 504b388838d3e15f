/*
 * Checks carrier events, reads them and carries out the phone line's answer: chats are opened,
 * turns run, replies spoken or texted. phone_event_task passes an event to handle_phone_event,
 * which picks the handler by type and has the signature's verdict with it as `verified`. The
 * events of one call meet through its call control id: call_initiated or call_answered stores the
 * chat under "phone.call.<id>", call_transcription looks it up, and call_hangup clears the call's
 * lock and speech buffer. Those buffers and locks are shared through PhoneState, while chats,
 * briefs and marks are in the chat store.
 */
#include "core/phone/phone_event.hpp"
#include "core/phone/phone_events.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/task_group.hpp"
#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/sleep.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/phone/carrier.hpp"
#include "core/phone/phone_chats.hpp"
#include "core/phone/phone_line.hpp"
#include "core/phone/routing.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace {

constexpr int64_t kEventWindowSeconds = 300;
// Twenty random bytes make a key of 40 hex digits.
constexpr size_t kEventsKeyBytes = 20;

// The sizes are compared first because sodium_memcmp reads the same number of bytes from both
// sides; its time does not depend on where they differ. An empty stored key matches nothing, not
// even an empty given one.
bool same_key(std::string_view given, std::string_view stored) {
    return !stored.empty() && given.size() == stored.size() &&
           sodium_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

}  // namespace

std::string new_phone_events_key() {
    sodium_ready();
    std::string bytes(kEventsKeyBytes, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return hex_encode(bytes);
}

std::optional<std::string> phone_events_key(const Secrets& secrets) {
    std::optional<std::string> key = get_secret(secrets, std::string(kPhoneEventsKeySecret));
    // An empty secret counts as no key, so callers need only test for a value.
    if (key && key->empty()) return std::nullopt;
    return key;
}

bool is_carrier_public_key(std::string_view text) {
    // This tests the form alone, Base64 of 32 bytes. Whether it is the carrier's key shows only
    // when a signature is checked with it.
    std::optional<std::string> key = base64_decode(text);
    return key && key->size() == crypto_sign_PUBLICKEYBYTES;
}

namespace {

// The carrier's public key in bytes, nothing when it is missing or does not read.
std::optional<std::string> public_key_bytes(const std::optional<std::string>& public_key) {
    std::optional<std::string> key = public_key ? base64_decode(*public_key) : std::nullopt;
    // libsodium gets a bare pointer to the key and reads a fixed number of bytes, so a shorter key
    // would be read past its end.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    return key;
}

// The signature's 64 bytes, nothing when it is missing or not Base64 of that many.
std::optional<std::string> signature_bytes(const CarrierEventPost& post) {
    std::optional<std::string> signature = post.signature ? base64_decode(*post.signature) : std::nullopt;
    // The length matters for the same reason as the key's: the verify call is given no size for
    // the signature.
    if (!signature || signature->size() != crypto_sign_BYTES) return std::nullopt;
    return signature;
}

// The window reaches both ways and includes its ends: at now = 1000, timestamps from 700 to 1300
// pass and 699 does not. The future half allows for clocks that differ.
bool within_window(int64_t ts, int64_t now) { return ts >= now - kEventWindowSeconds && ts <= now + kEventWindowSeconds; }

// Whether the signature verifies over "<timestamp>|<body>" under the key.
bool signature_verifies(const std::string& signature, const CarrierEventPost& post, const std::string& key) {
    // The parts are joined just as they were posted: timestamp "1700" and body "{}" give
    // "1700|{}". Writing the number or the JSON anew could change a byte, and the signature would
    // no longer match.
    std::string signed_text(post.timestamp.value_or(""));
    signed_text += '|';
    signed_text += post.body;
    sodium_ready();
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                       reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace

// The first test that fails gives the verdict. The replay cache comes last, so only a post that
// passed all the other tests is entered in it.
CarrierEventVerdict check_carrier_event(const CarrierEventPost& post, const std::optional<std::string>& events_key,
                                        const std::optional<std::string>& public_key, int64_t now, ReplayCache& seen) {
    if (!post.key || !events_key || !same_key(*post.key, *events_key)) return CarrierEventVerdict::wrong_key;
    const std::optional<std::string> key = public_key_bytes(public_key);
    if (!key) return CarrierEventVerdict::no_public_key;
    const std::optional<std::string> signature = signature_bytes(post);
    if (!signature) return CarrierEventVerdict::bad_signature;
    std::optional<int64_t> ts = post.timestamp ? parse_unix_seconds(*post.timestamp) : std::nullopt;
    // A timestamp that is missing or does not read as seconds counts as stale too.
    if (!ts || !within_window(*ts, now)) return CarrierEventVerdict::stale;
    if (!signature_verifies(*signature, post, *key)) return CarrierEventVerdict::bad_signature;
    if (!seen.take(*post.signature, *ts, now)) return CarrierEventVerdict::replayed;
    return CarrierEventVerdict::good;
}

DrainedEventVerdict check_drained_carrier_event(const CarrierEventPost& post, const std::optional<std::string>& public_key,
                                                int64_t now, ReplayCache& seen) {
    // One header alone does not pass as unsigned: with a readable public key such an item ends as
    // refused below, because both are needed.
    if (!post.signature && !post.timestamp) return DrainedEventVerdict::unverified;
    const std::optional<std::string> key = public_key_bytes(public_key);
    if (!key) return DrainedEventVerdict::unverified;  // nothing to check it with
    const std::optional<std::string> signature = signature_bytes(post);
    std::optional<int64_t> ts = post.timestamp ? parse_unix_seconds(*post.timestamp) : std::nullopt;
    // The signature is checked before the age, the other way round from check_carrier_event: an
    // old event is let through as unverified only after its signature has proved good.
    if (!signature || !ts || !signature_verifies(*signature, post, *key)) return DrainedEventVerdict::refused;
    // The box may have kept it longer than the window while this computer was off: its words still
    // count, but no replay check reaches that far back.
    if (!within_window(*ts, now)) return DrainedEventVerdict::unverified;
    // The event verifies and is recent, so a refusal here means that its signature was taken
    // before.
    if (!seen.take(*post.signature, *ts, now)) return DrainedEventVerdict::refused;
    return DrainedEventVerdict::verified;
}

PhoneEvent read_phone_event(const nlohmann::json& body) {
    PhoneEvent event;
    const nlohmann::json* data = json_member(body, "data");
    if (!data) data = &body;
    event.event_type = member_text(*data, "event_type");
    // The payload is copied, so the event does not depend on `body` after the return. When it is
    // missing, `payload` stays null and the call control id below reads as "".
    if (const nlohmann::json* payload = json_member(*data, "payload")) event.payload = *payload;
    event.call_control_id = member_text(event.payload, "call_control_id");
    return event;
}

namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr size_t kLoggedReplyChars = 80;
constexpr size_t kLoggedTextChars = 60;
// The marker has two uses: phone_spoken_reply cuts it out of what is spoken, and
// call_transcription ends the call when a reply holds it.
constexpr std::string_view kHangUpMarker = "[hang up]";

// The text at a JSON pointer when it is a string there, else "".
std::string text_at(const json& value, const char* pointer) {
    const json::json_pointer at(pointer);
    // `contains` is asked first because `at` throws for a path that leads nowhere. An empty "to"
    // array thus gives "" for "/to/0/phone_number".
    if (!value.is_object() || !value.contains(at)) return {};
    const json& found = value.at(at);
    return found.is_string() ? found.get<std::string>() : std::string();
}

// The position of the next "[hang up]" in any letter case, from `from`.
size_t find_hang_up(std::string_view text, size_t from) {
    // The bound is written as a sum because text.size() minus the marker's 9 characters would wrap
    // round for a shorter text.
    for (size_t i = from; i + kHangUpMarker.size() <= text.size(); ++i)
        if (ascii_iequals(text.substr(i, kHangUpMarker.size()), kHangUpMarker)) return i;
    return std::string_view::npos;
}

std::string first_chars(std::string_view text, size_t count) { return std::string(utf8_prefix(utf8_lossy(text), count)); }

// A lock of the line (a call's turn lock, the text threads' lock), held from when it is granted until
// the scope ends, however it ends.
class HeldLock {
public:
    // Takes over a lock that is already granted and does not lock by itself. Build it only after
    // the co_await on lock(), or the destructor would unlock what was never held.
    explicit HeldLock(std::shared_ptr<AsyncRwLock> lock) : lock_(std::move(lock)) {}
    ~HeldLock() { lock_->unlock(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    std::shared_ptr<AsyncRwLock> lock_;
};

// What the steps of one event share. It lives in the frame of handle_phone_event and is passed by
// reference, which holds because that coroutine awaits each handler before its frame ends.
struct PhoneEventContext {
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<BlockingPool> blocking;
    PhoneConfig phone;  // as the event began
    std::string ccid;
    bool verified = false;
    LineTimings timings;
    PhoneTurns turns;
    std::optional<std::string> carrier_key;  // read once, the first time the event speaks to the carrier
};

// Runs store work on the blocking pool, so that the store's blocking calls do not stop the
// executor's other coroutines. The job holds its own copy of the store, and the work given to it
// captures by value, so it does not lean on a handler's locals.
template <class F>
auto on_store(PhoneEventContext& c, F work) -> asio::awaitable<decltype(work(std::declval<const ChatStore&>()))> {
    auto job = [store = c.engine->chat_store, work = std::move(work)] { return work(store); };
    co_return co_await run_blocking(*c.blocking, std::move(job));
}

// Each job and each text is named before its co_await: g++ 12 may destroy a temporary inside a
// co_await expression twice.
asio::awaitable<std::optional<std::string>> read_key(PhoneEventContext& c, std::string key) {
    auto get = [key](const ChatStore& store) { return store.kv_get(key); };
    co_return co_await on_store(c, std::move(get));
}

asio::awaitable<void> write_key(PhoneEventContext& c, std::string key, std::string value) {
    auto set = [key, value](const ChatStore& store) { store.kv_set(key, value); };
    co_await on_store(c, std::move(set));
}

// Reading and blanking the brief are one job. The call handlers take the call's turn lock before
// this step, so that two turns of a call do not both get the brief.
asio::awaitable<std::string> brief_first(PhoneEventContext& c, std::string chat, std::string text) {
    auto take = [chat, text](const ChatStore& store) { return take_phone_brief(store, chat, text); };
    co_return co_await on_store(c, std::move(take));
}

// The carrier key of the event's phone settings, read from secrets.toml once per event.
asio::awaitable<std::string> event_carrier_key(PhoneEventContext& c) {
    if (!c.carrier_key) {
        auto reading = carrier_key(c.engine, *c.blocking, c.phone);
        std::string key = co_await std::move(reading);
        // Kept only after a successful read, so a failed one is tried again at the next need;
        // read_carrier_key_early counts on this.
        c.carrier_key = std::move(key);
    }
    co_return *c.carrier_key;
}

// Before a turn whose reply is spoken: the key is read now rather than after the model has answered.
// A key that cannot be read now is tried again when the reply is spoken, which then fails with it.
asio::awaitable<void> read_carrier_key_early(PhoneEventContext& c) {
    try {
        co_await event_carrier_key(c);
    } catch (const std::exception& e) {
        spdlog::debug("phone: the carrier key of {} could not be read yet: {}", c.ccid, e.what());
    }
}

asio::awaitable<void> carrier_action(PhoneEventContext& c, std::string action, json body) {
    std::string key = co_await event_carrier_key(c);
    co_await telnyx_call_action(*c.engine->http_client, std::move(key), c.ccid, std::move(action), std::move(body));
}

asio::awaitable<void> speak_reply(PhoneEventContext& c, const std::string& reply) {
    std::string spoken = phone_spoken_reply(reply);
    // A reply that held nothing but the marker is empty by now. Then neither the key is read nor a
    // request sent.
    if (spoken.empty()) co_return;
    std::string key = co_await event_carrier_key(c);
    co_await phone_speak(*c.engine->http_client, std::move(key), c.phone.voice, c.ccid, std::move(spoken));
}

std::string local_stamp(const char* format) { return local_time_text(now(), format); }

// An event nobody proved came from the carrier marks the chat it made or fed before any turn of it
// runs: the number the chat is with is then only what the event claimed.
asio::awaitable<void> mark_if_unverified(PhoneEventContext& c, std::string chat) {
    if (c.verified) co_return;
    auto mark = [chat](const ChatStore& store) { mark_phone_number_unproven(store, chat); };
    co_await on_store(c, std::move(mark));
}

asio::awaitable<void> call_initiated(PhoneEventContext& c, const json& payload) {
    // A call in any other direction is left to call_answered, which opens the chat of a call this
    // line placed.
    if (member_text(payload, "direction") != "incoming") co_return;
    const std::string caller = member_text(payload, "from");
    const std::string ours = member_text(payload, "to");
    const std::optional<std::string> agent = pick_phone_agent(c.phone, "calls", caller, ours);
    // The error ends the event before the carrier is told to answer, and phone_event_task puts it
    // in the activity log.
    if (!agent) throw Error("no agent set for inbound calls");
    phone_log_line(*c.engine->phone_state, "incoming call from " + caller + " to " + ours);
    // The number must follow the bracket and end at a blank, because the check of tool calls in
    // phone_chats.cpp reads it back from the title.
    std::string title = "[call] " + caller + " " + local_stamp("%m-%d %H:%M");
    std::string situation = "An incoming phone call from " + caller + " (to our number " + ours +
                            ") was just answered. Greet the caller in one short sentence and ask how you can help.";
    std::string channel = "live phone call";
    std::string answering = *agent;
    const std::string chat = co_await open_phone_chat(c.engine, c.blocking, c.turns, std::move(answering),
                                                      std::move(title), std::move(channel), std::move(situation));
    co_await mark_if_unverified(c, chat);
    std::string call_key = "phone.call." + c.ccid;
    // The chat is stored before the call is answered: words can arrive as soon as transcription
    // runs, and call_transcription drops those of a call without a stored chat.
    co_await write_key(c, std::move(call_key), chat);
    json body{{"transcription", true},
              {"transcription_config", {{"language", "en"}, {"transcription_engine", c.phone.transcription_engine}}}};
    std::string action = "answer";
    // No turn is run here. The brief waits in the store until the caller's first words go to the
    // agent behind it.
    co_await carrier_action(c, std::move(action), std::move(body));
}

asio::awaitable<void> call_answered(PhoneEventContext& c, const json& payload) {
    std::string pending_key = "phone.pending." + c.ccid;
    const std::optional<std::string> pending = co_await read_key(c, std::move(pending_key));
    const std::optional<json> context = phone_client_state(pending, payload);
    // Without the context kept from placing the call there is nothing to open: an incoming call
    // already has its chat from call_initiated.
    if (!context) co_return;
    const std::string agent = member_text(*context, "agent");
    if (agent.empty()) co_return;
    const std::string purpose = member_text(*context, "purpose");
    const std::string callee = member_text(payload, "to");
    std::string title = "[call to] " + callee + " " + local_stamp("%m-%d %H:%M");
    std::string situation = "You called " + callee + "; they just picked up. Purpose of the call: " + purpose +
                            ". Open with who you are calling on behalf of and why, in one or two sentences.";
    std::string channel = "live phone call you placed";
    const std::string chat =
        co_await open_phone_chat(c.engine, c.blocking, c.turns, agent, std::move(title), std::move(channel),
                                 std::move(situation));
    co_await mark_if_unverified(c, chat);
    std::string call_key = "phone.call." + c.ccid;
    // Stored before transcription starts, for the same reason as in call_initiated.
    co_await write_key(c, std::move(call_key), chat);
    json body{{"language", "en"}, {"transcription_engine", c.phone.transcription_engine}};
    std::string action = "transcription_start";
    co_await carrier_action(c, std::move(action), std::move(body));

    auto lock = call_lock(*c.engine->phone_state, c.ccid);
    // Held until the opening has been handed over for speaking. What the other side says meanwhile
    // is gathered by call_transcription, whose turn needs this same lock.
    co_await lock->lock();
    HeldLock held(lock);
    // Nobody's words have been heard for this turn, so this line goes behind the brief in their
    // place.
    std::string opening = "[The line is open.]";
    std::string text = co_await brief_first(c, chat, std::move(opening));
    const std::string reply = co_await c.turns.run_turn(c.engine, c.blocking, chat, std::move(text));
    // The opening turn never hangs up; a marker in it is only left unspoken.
    co_await speak_reply(c, reply);
}

// Gathers pieces of speech until the caller is quiet, then runs one turn with them. Each piece's
// event waits by itself, and only the one whose stamp is still the newest goes on. With a quiet
// time of 1200 ms and pieces at 0 and 800 ms, the first wakes at 1200, sees a newer stamp and
// ends; the second wakes at 2000 and takes both texts.
asio::awaitable<void> call_transcription(PhoneEventContext& c, const json& payload) {
    const json* data = json_member(payload, "transcription_data");
    // A named null object, because the reference below has to stay bound to something when the
    // payload holds no "transcription_data".
    const json none;
    const json& transcription = data ? *data : none;
    const std::string piece(trim_whitespace(member_text(transcription, "transcript")));
    const json* final_member = json_member(transcription, "is_final");
    // Only an explicit false drops the piece; a missing "is_final", or one that is no boolean,
    // counts as final.
    const bool final = !final_member || !final_member->is_boolean() || final_member->get<bool>();
    if (!final || piece.empty()) co_return;

    PhoneState& phone = *c.engine->phone_state;
    uint64_t mine = 0;
    {
        // The guard's scope ends before the sleep: a std::mutex must be unlocked by the thread
        // that locked it, and a coroutine may wake on another one.
        std::lock_guard guard(phone.transcripts_mutex);
        PhoneState::TranscriptBuffer& buffer = phone.transcripts[c.ccid];
        if (!buffer.text.empty()) buffer.text += ' ';
        buffer.text += piece;
        // The counter is shared by all calls and only grows. A buffer that was erased and made
        // anew therefore cannot show the stamp of an older piece that is still waiting.
        mine = buffer.stamp = ++phone.transcript_pieces;
    }
    co_await sleep_for(c.timings.transcript_quiet);
    std::string text;
    {
        std::lock_guard guard(phone.transcripts_mutex);
        auto it = phone.transcripts.find(c.ccid);
        if (it != phone.transcripts.end()) {
            if (it->second.stamp != mine) co_return;  // a newer piece takes these words along
            // Taking the words and erasing the buffer happen under one guard, so the words go into
            // one turn and the next piece starts a new buffer.
            text = std::move(it->second.text);
            phone.transcripts.erase(it);
        }
    }
    // The text is empty when the buffer was gone, as after call_hangup erased it during the wait.
    if (text.empty()) co_return;
    std::string call_key = "phone.call." + c.ccid;
    const std::optional<std::string> chat = co_await read_key(c, std::move(call_key));
    if (!chat) co_return;
    co_await mark_if_unverified(c, *chat);

    auto lock = call_lock(phone, c.ccid);
    // Turns of one call run one after another. Words that are ready while an earlier reply is
    // still being worked out wait here and become a turn of their own.
    co_await lock->lock();
    HeldLock held(lock);
    phone_log_line(phone, "caller: " + text);
    co_await read_carrier_key_early(c);
    std::string turn_text = co_await brief_first(c, *chat, text);
    const std::string reply = co_await c.turns.run_turn(c.engine, c.blocking, *chat, std::move(turn_text));
    if (!reply.empty()) {
        phone_log_line(phone, "agent: " + first_chars(reply, kLoggedReplyChars));
        co_await speak_reply(c, reply);
    }
    if (find_hang_up(reply, 0) == std::string_view::npos) co_return;
    // The turn lock stays held through this wait, so no further turn of the call starts between
    // the last reply and the hang-up.
    co_await sleep_for(c.timings.hang_up_after);
    try {
        std::string action = "hangup";
        json nothing = json::object();
        co_await carrier_action(c, std::move(action), std::move(nothing));
    } catch (const std::exception& e) {
        // The other side may have hung up first, so a failure here leaves only a debug line and
        // does not fail the event.
        spdlog::debug("phone: hanging up {}: {}", c.ccid, e.what());
    }
}

asio::awaitable<void> call_hangup(PhoneEventContext& c, const json& payload) {
    std::string call_key = "phone.call." + c.ccid;
    const std::optional<std::string> chat = co_await read_key(c, std::move(call_key));
    const std::string cause = member_text(payload, "hangup_cause");
    PhoneState& phone = *c.engine->phone_state;
    if (chat) {
        // An error in storing the note is caught here so that the call's lock and speech buffer
        // are still cleared below.
        try {
            auto note = [chat = *chat, cause](const ChatStore& store) {
                // Stored as a message only. No turn is run, since nobody is on the line to hear a
                // reply.
                store.add_message(chat, Role::user, "[Call ended: " + cause + "]", std::nullopt, "text", std::nullopt);
            };
            co_await on_store(c, std::move(note));
        } catch (const std::exception& e) {
            spdlog::debug("phone: the end of call {} could not be noted: {}", c.ccid, e.what());
        }
        phone_log_line(phone, "call ended (" + cause + ")");
    }
    {
        // Erasing drops only the map's hold on the lock; a turn still running keeps it alive
        // through its HeldLock. This scope ends before the transcripts are locked, so the two
        // mutexes are never held together here.
        std::lock_guard guard(phone.call_locks_mutex);
        phone.call_locks.erase(c.ccid);
    }
    std::lock_guard guard(phone.transcripts_mutex);
    phone.transcripts.erase(c.ccid);
}

// The day's thread with the sender: the one kept under `key` while its chat is there, else a new
// one. The caller holds the text threads' lock, so that texts arriving at once share one thread.
asio::awaitable<std::string> day_thread(PhoneEventContext& c, std::string key, std::string sender, std::string ours,
                                        std::string agent) {
    auto find_thread = [key](const ChatStore& store) -> std::optional<std::string> {
        std::optional<std::string> chat = store.kv_get(key);
        // A kept id whose chat no longer exists counts as none, so a new thread is made and the
        // key is overwritten with its id.
        if (chat && store.get_session(*chat)) return chat;
        return std::nullopt;
    };
    std::optional<std::string> chat = co_await on_store(c, std::move(find_thread));
    if (chat) {
        // One unproven text is enough to mark the thread, even when a verified one made it.
        co_await mark_if_unverified(c, *chat);
        co_return *chat;
    }
    std::string title = "[sms] " + sender + " " + local_stamp("%m-%d");
    std::string situation = "A text message conversation with " + sender + " (to our number " + ours +
                            "). Reply as a text: short, plain, under 300 characters unless more is truly needed.";
    std::string channel = "text-message thread";
    const std::string made = co_await open_phone_chat(c.engine, c.blocking, c.turns, std::move(agent), std::move(title),
                                                      std::move(channel), std::move(situation));
    co_await mark_if_unverified(c, made);
    // Written last: if opening or marking the chat fails, the key does not lead later texts to an
    // unmarked thread.
    co_await write_key(c, key, made);
    co_return made;
}

asio::awaitable<void> message_received(PhoneEventContext& c, const json& payload) {
    const std::string sender = text_at(payload, "/from/phone_number");
    const std::string ours = text_at(payload, "/to/0/phone_number");
    const std::string body = member_text(payload, "text");
    const std::string id = member_text(payload, "id");
    if (sender.empty() || body.empty()) co_return;
    // A message without an id cannot be recognised again, so it is handled each time it arrives.
    if (!id.empty()) {
        // Seen and marked in one step: of two copies handled at once (a carrier's retry), one goes on.
        auto first_time = [key = "phone.sms.seen." + id](const ChatStore& store) { return store.kv_add(key, "1"); };
        // The mark is set before the message is worked on and stays if that fails, so a message
        // with an id is handled at most once.
        if (!co_await on_store(c, std::move(first_time))) co_return;
    }
    phone_log_line(*c.engine->phone_state, "sms from " + sender + ": " + first_chars(body, kLoggedTextChars));
    const std::optional<std::string> agent = pick_phone_agent(c.phone, "texts", sender, ours);
    if (!agent) throw Error("no agent set for inbound texts");

    // The key holds the sender and the local day, so the first text after midnight starts a new
    // thread with the same number.
    std::string thread_key = "phone.sms.thread." + sender + "." + local_stamp("%Y-%m-%d");
    std::string chat;
    {
        auto lock = c.engine->phone_state->text_threads;
        co_await lock->lock();
        // Only finding or making the thread is under this lock, which all senders share. It is let
        // go before the turn, so a slow answer to one sender does not hold up the others.
        HeldLock held(lock);
        auto finding = day_thread(c, std::move(thread_key), sender, ours, *agent);
        chat = co_await std::move(finding);
    }
    std::string text = co_await brief_first(c, chat, body);
    const std::string reply = co_await c.turns.run_turn(c.engine, c.blocking, chat, std::move(text));
    // These tests come after the turn, so a text that gets no answer back still reaches the
    // agent's chat.
    if (!c.phone.auto_reply_sms || reply.empty()) co_return;
    if (!c.verified) {
        // Whoever knows a hook box's address can post to it: a text nobody proved came from the
        // carrier gets no text back, or a stranger could have the line text any number they name.
        phone_log_line(*c.engine->phone_state, "reply to " + sender +
                                                   " not texted: the carrier's signature on the message could not be "
                                                   "checked (Settings › Phone)");
        co_return;
    }
    // The reply goes out from the number that was texted. When the event names none, send_sms is
    // given none.
    std::optional<std::string> from;
    if (!ours.empty()) from = ours;
    co_await send_sms(c.engine, *c.blocking, sender, reply, std::move(from));
}

}  // namespace

// Copies the stretches between the markers and trims the ends: "Bye. [Hang up] " becomes "Bye.",
// and a reply with several markers loses them all.
std::string phone_spoken_reply(std::string_view reply) {
    std::string out;
    size_t pos = 0;
    for (size_t at = find_hang_up(reply, 0); at != std::string_view::npos; at = find_hang_up(reply, pos)) {
        out.append(reply, pos, at - pos);
        pos = at + kHangUpMarker.size();
    }
    out.append(reply, pos);
    return std::string(trim_whitespace(out));
}

boost::asio::awaitable<void> handle_phone_event(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                                std::string event_type, nlohmann::json payload,
                                                std::string call_control_id, bool verified, PhoneTurns turns,
                                                LineTimings timings) {
    PhoneEventContext c{engine, std::move(blocking), {}, std::move(call_control_id), verified, timings,
                        std::move(turns), std::nullopt};
    // Read once at the start, so the event works with the same settings to its end, even if they
    // change while a turn runs.
    c.phone = co_await phone_settings(*engine);
    // A line switched off answers nothing: no call is taken up and no text is answered. A hang-up
    // still ends what an earlier call left behind.
    if (!c.phone.enabled && event_type != "call.hangup") {
        spdlog::info("phone: {} left unanswered: the line is switched off", event_type);
        co_return;
    }
    // `payload` is this coroutine's own parameter, so the handlers may refer to it across their
    // waits. A type not named here ends with nothing done.
    if (event_type == "call.initiated") co_await call_initiated(c, payload);
    else if (event_type == "call.answered") co_await call_answered(c, payload);
    else if (event_type == "call.transcription") co_await call_transcription(c, payload);
    else if (event_type == "call.hangup") co_await call_hangup(c, payload);
    else if (event_type == "message.received") co_await message_received(c, payload);
}

boost::asio::awaitable<void> phone_event_task(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                              PhoneEvent event, PhoneTurns turns, LineTimings timings) {
    // Copied because event_type is moved out below and the failure line still needs it.
    const std::string type = event.event_type;
    spdlog::debug("phone event: {}", type.empty() ? "(no type)" : type);
    std::optional<std::string> failure;
    try {
        // `engine` is copied, not moved, because its phone state is needed for the log line after
        // the handling.
        auto handling = handle_phone_event(engine, std::move(blocking), std::move(event.event_type),
                                           std::move(event.payload), std::move(event.call_control_id), event.verified,
                                           std::move(turns), timings);
        co_await std::move(handling);
    } catch (const std::exception& e) {
        // A failure ends here as text for the activity log, so one broken event does not throw out
        // of its background task.
        failure = e.what();
    }
    if (failure) phone_log_line(*engine->phone_state, type + ": " + *failure);
}

void parse_phone_event(const boost::asio::any_io_executor& executor, std::shared_ptr<EngineState> engine,
                       std::shared_ptr<BlockingPool> blocking, const nlohmann::json& body, bool verified,
                       PhoneTurns turns, LineTimings timings) {
    // The body is read before this function returns, so the caller's JSON need not outlive the
    // call. The handling itself goes on in the background.
    PhoneEvent event = read_phone_event(body);
    event.verified = verified;
    // Taken out first because `engine` is moved into the task in the next statement.
    auto tasks = engine->background_tasks;
    tasks->spawn(executor, phone_event_task(std::move(engine), std::move(blocking), std::move(event), std::move(turns), timings));
}

// The key parameter is the HMAC-SHA256 of the box name in hex, so the address shows knowledge of
// the key without holding it. Base "r/" and box "phone-01234567" give
// "r/hook.php?box=phone-01234567&key=" and 64 hex digits.
std::string phone_events_signature(std::string_view base, std::string_view key, std::string_view box) {
    return std::string(without_trailing_slashes(base)) + "/hook.php?box=" + std::string(box) + "&key=" + hmac_sha256_hex(key, box);
}

// drain_relay_boxes builds the name of the box it asks with this function, so posts must go to a
// box of the same name. An id shorter than eight characters is used whole, as substr stops at its
// end.
std::string phone_box_name(std::string_view node_id) { return "phone-" + std::string(node_id.substr(0, 8)); }

}  // namespace corvane
