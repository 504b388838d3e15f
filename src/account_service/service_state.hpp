// What the parts of the account service share: its folder, settings and key, the database behind
// one mutex (used only on the blocking pool), the caller of a signed-in operation, and the small
// rules every operation uses (random tokens and codes and their keyed hashes, password hashes,
// attempt counts, the checks of names and addresses).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account_service/account_service.hpp"
#include "account_service/code_desk.hpp"
#include "account_service/tunnel.hpp"
#include "core/store/sqlite.hpp"

namespace corvane::account_service {

// The signed-in caller of an operation, as its token names it.
struct Caller {
    std::string session;  // the token's hash
    std::string account;  // the account id
    std::string node_id;  // the device the token was given to
    std::string state;    // "active", or "pending" while the sign-in waits for approval, or "denied"
};

struct AccountService::State {
    std::filesystem::path dir;
    std::shared_ptr<BlockingPool> blocking;
    ServiceOptions options;
    CodeDesk codes;
    Tunnels tunnels;

    // Set once by open(), under db_mutex; then read only.
    ServiceSettings settings;
    std::string key;  // 32 bytes: the service's own secret, from service.key
    // A password hash made with the service's own work, of no password anyone has: a sign-in of an
    // e-mail without an account checks its password against it, so that it takes as long as any.
    std::string stand_in_hash;

    std::mutex db_mutex;  // guards db and the first opening
    std::optional<sql::Database> db;

    int64_t now() const;
    std::chrono::milliseconds hold() const;
};

using State = AccountService::State;

// Opens the folder, the settings, the key and the database once (blocking; the caller holds db_mutex).
void open_service(State& state);

// ---- tokens, codes and passwords ----

// A new token: the prefix and 32 random bytes in URL-safe base64.
std::string new_token(std::string_view prefix);
// The keyed hash under which a token or a code is kept (64 hex digits).
std::string keyed_hash(const State& state, std::string_view purpose, std::string_view value);
// The keyed hash under which a hook box's key is kept, to find the box by it.
std::string hook_box_key_hash(const State& state, std::string_view key);
// A new code of `digits` decimal digits, each digit as likely as another.
std::string new_digits(int digits);
// A username no account has yet, for an account named `name`: the ASCII letters (lowered) and digits
// of the name's first word, at most 20 of them ("person" when there are none), "-" and four random
// digits, drawn again while taken and longer after a few tries. It fits the rule of people_handle.
std::string new_handle(sql::Database& db, std::string_view name);
// Texts compared in time that does not depend on where they differ.
bool same_text(std::string_view a, std::string_view b);

// The argon2id hash of a password (blocking: it takes a while on purpose).
std::string hash_password(const State& state, std::string_view password);
bool password_matches(std::string_view hash, std::string_view password);

// ---- attempts ----

// Counts one attempt under `key` within `window_seconds`; refuses with 429 "Too many attempts. Wait a
// few minutes and try again." when `limit` have been counted there already.
void count_attempt(sql::Database& db, const State& state, const std::string& key, int limit, int64_t window_seconds);
// Refuses as count_attempt does, without counting.
void check_attempts(sql::Database& db, const State& state, const std::string& key, int limit, int64_t window_seconds);
// Forgets the attempts under `key`, and those under it of each caller (`key`, "\n" and the caller).
void forget_attempts(sql::Database& db, const std::string& key);

// One of the counts an attempt is held to.
struct AttemptLimit {
    std::string key;
    int limit = 0;
    int64_t window_seconds = 0;
};

// An attempt counted before its outcome is known: the keys it was counted under, each with the start
// of the window it was counted in.
struct CountedAttempt {
    std::vector<std::pair<std::string, int64_t>> windows;
};

// Counts one attempt under every limit, before the outcome is known (a password is hashed with the
// lock let go), so that attempts made at the same time cannot pass a limit together. Refuses as
// count_attempt does, counting none, when any limit is reached.
CountedAttempt count_attempt(sql::Database& db, const State& state, const std::vector<AttemptLimit>& limits);
// Uncounts an attempt that turned out right. A window begun since it was counted is left alone.
void take_back_attempt(sql::Database& db, const CountedAttempt& attempt);

// ---- checks of what people type ----

// The e-mail address as kept: trimmed and its ASCII letters lower-cased. Refuses with 400 "Type a
// whole e-mail address." when it is no address.
std::string checked_email(std::string_view email);
// Refuses a password of fewer than 8 characters (or more than 1,024 bytes).
void check_new_password(std::string_view password);
// A name trimmed; refuses an empty one or one of more than `max` bytes with `what` in the text.
std::string checked_name(std::string_view name, std::string_view what, size_t max = 100);
// Whether a text is a name the service takes for a node, a mailbox item or a shared chat: 1 to 200
// ASCII letters, digits, ".", "_" and "-".
bool plain_name(std::string_view text, size_t max = 200);

// ---- the account's records ----

// One event of the account (shown to its devices by `events`).
void add_event(sql::Database& db, const std::string& account, std::string_view kind, int64_t now,
               const std::string& data_json);

}  // namespace corvane::account_service
