/*
 * Opens the service's SQLite database in the state's directory and supplies the shared helpers for
 * secrets, passwords, attempt limits, input checks and events. Opening loads the settings and the
 * service key, applies the schema, brings older tables up to date in one transaction, and only
 * then puts the database into the state. The key feeds the keyed hashes, so it must be loaded
 * before rows are filled, and it must stay the same for stored hashes to keep matching. The
 * attempt helpers share one table of fixed time windows: an attempt is checked and counted, and
 * can later be taken back or forgotten. The input checks either return a cleaned value or throw an
 * error whose text is meant for the person typing.
 */
#include "account_service/service_state.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"

namespace corvane::account_service {

namespace {

// The whole schema; every statement runs at each opening and changes nothing that is there.
constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL, password TEXT NOT NULL,
  share_chats INTEGER NOT NULL, approve_new INTEGER NOT NULL, handle TEXT UNIQUE,
  totp_secret TEXT, totp_since INTEGER NOT NULL DEFAULT 0, totp_pending TEXT, totp_last_step INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token TEXT PRIMARY KEY, account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL, state TEXT NOT NULL, created INTEGER NOT NULL, last_used INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_account ON sessions(account);
CREATE TABLE IF NOT EXISTS devices(
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, node_id TEXT NOT NULL,
  name TEXT NOT NULL, kind TEXT NOT NULL, platform TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',
  port INTEGER NOT NULL DEFAULT 0, addresses TEXT NOT NULL DEFAULT '[]', wrapped_key TEXT NOT NULL DEFAULT '',
  registered INTEGER NOT NULL DEFAULT 0, approved INTEGER NOT NULL DEFAULT 0, signed_out INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL, device_key TEXT NOT NULL DEFAULT '', PRIMARY KEY(account, node_id));
CREATE TABLE IF NOT EXISTS approvals(
  id TEXT PRIMARY KEY, account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, session TEXT NOT NULL,
  node_id TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, number INTEGER NOT NULL,
  target TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, wrong INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL,
  device_key TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL, created INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS codes(
  purpose TEXT NOT NULL, subject TEXT NOT NULL, hash TEXT NOT NULL, expires INTEGER NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(purpose, subject));
CREATE TABLE IF NOT EXISTS second_steps(
  id TEXT PRIMARY KEY, account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS recovery_codes(
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, hash TEXT NOT NULL,
  used INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(account, hash));
CREATE TABLE IF NOT EXISTS attempts(key TEXT PRIMARY KEY, since INTEGER NOT NULL, count INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS invites(
  code TEXT PRIMARY KEY, account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, note TEXT NOT NULL,
  created INTEGER NOT NULL, expires INTEGER NOT NULL, used_by TEXT, disabled INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS backups(
  account TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE, file TEXT NOT NULL, size INTEGER NOT NULL,
  sha256 TEXT NOT NULL, updated INTEGER NOT NULL, note TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(
  id TEXT PRIMARY KEY, account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, size INTEGER NOT NULL,
  parts INTEGER NOT NULL, sha256 TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS mailbox(
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, node_id TEXT NOT NULL, name TEXT NOT NULL,
  data TEXT NOT NULL, created INTEGER NOT NULL, PRIMARY KEY(account, node_id, name));
CREATE TABLE IF NOT EXISTS hook_boxes(
  box TEXT PRIMARY KEY, account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, node_id TEXT NOT NULL,
  UNIQUE(account, node_id));
CREATE TABLE IF NOT EXISTS hook_items(
  id INTEGER PRIMARY KEY AUTOINCREMENT, box TEXT NOT NULL REFERENCES hook_boxes(box) ON DELETE CASCADE,
  body TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS people_keys(
  account TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE, public TEXT NOT NULL, sealed_private TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS people_links(
  a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, b TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  state TEXT NOT NULL, PRIMARY KEY(a, b));
CREATE TABLE IF NOT EXISTS people_emailed(
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, email TEXT NOT NULL, created INTEGER NOT NULL,
  PRIMARY KEY(account, email));
CREATE TABLE IF NOT EXISTS shared_chats(
  id TEXT PRIMARY KEY, owner TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, title_sealed TEXT NOT NULL,
  key_version INTEGER NOT NULL, last_seq INTEGER NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS shared_members(
  chat TEXT NOT NULL REFERENCES shared_chats(id) ON DELETE CASCADE,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, member INTEGER NOT NULL, from_seq INTEGER NOT NULL,
  PRIMARY KEY(chat, account));
CREATE TABLE IF NOT EXISTS shared_wraps(
  chat TEXT NOT NULL REFERENCES shared_chats(id) ON DELETE CASCADE, account TEXT NOT NULL, key_version INTEGER NOT NULL,
  wrapped TEXT NOT NULL, PRIMARY KEY(chat, account, key_version));
CREATE TABLE IF NOT EXISTS shared_messages(
  chat TEXT NOT NULL REFERENCES shared_chats(id) ON DELETE CASCADE, seq INTEGER NOT NULL, kind TEXT NOT NULL,
  key_version INTEGER NOT NULL, body TEXT NOT NULL, sender TEXT NOT NULL, created INTEGER NOT NULL,
  PRIMARY KEY(chat, seq));
CREATE TABLE IF NOT EXISTS notify(
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, feature TEXT NOT NULL, PRIMARY KEY(account, feature));
CREATE TABLE IF NOT EXISTS notes(
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, account TEXT, created INTEGER NOT NULL, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS relay_book(
  team TEXT NOT NULL, node TEXT NOT NULL, data BLOB NOT NULL, updated INTEGER NOT NULL, size INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(team, node));
CREATE TABLE IF NOT EXISTS relay_items(
  team TEXT NOT NULL, to_node TEXT NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL, created INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(team, to_node, name));
CREATE TABLE IF NOT EXISTS relay_boxes(
  team TEXT NOT NULL, box TEXT NOT NULL, key TEXT NOT NULL DEFAULT '', drained INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(team, box));
CREATE TABLE IF NOT EXISTS relay_hook_items(
  id INTEGER PRIMARY KEY AUTOINCREMENT, team TEXT NOT NULL, box TEXT NOT NULL, body TEXT NOT NULL, created INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0);
)SQL";

// The relay's room is counted from each stored item's size in bytes, kept beside it, and its sweep
// goes by age: these indexes answer both without reading a stored item. The partial ones hold the rows
// still at the defaults of the key and size columns, for the fill at each opening. Made once the
// columns are there.
constexpr const char* kRelayIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS relay_boxes_by_key ON relay_boxes(box, key);
CREATE INDEX IF NOT EXISTS relay_boxes_by_drained ON relay_boxes(drained);
CREATE INDEX IF NOT EXISTS relay_items_room ON relay_items(team, size);
CREATE INDEX IF NOT EXISTS relay_items_by_created ON relay_items(created);
CREATE INDEX IF NOT EXISTS relay_book_room ON relay_book(team, size);
CREATE INDEX IF NOT EXISTS relay_book_by_updated ON relay_book(updated);
CREATE INDEX IF NOT EXISTS relay_hook_items_room ON relay_hook_items(team, box, size);
CREATE INDEX IF NOT EXISTS relay_hook_items_by_created ON relay_hook_items(created);
CREATE INDEX IF NOT EXISTS relay_boxes_without_key ON relay_boxes(team) WHERE key = '';
CREATE INDEX IF NOT EXISTS relay_items_without_size ON relay_items(team) WHERE size = 0;
CREATE INDEX IF NOT EXISTS relay_book_without_size ON relay_book(team) WHERE size = 0;
CREATE INDEX IF NOT EXISTS relay_hook_items_without_size ON relay_hook_items(team) WHERE size = 0;
)SQL";

// Makes a key only when the file is absent. A file that is there but does not decode to 32 bytes
// is an error and is left as it is: a new key in its place would leave every hash stored under the
// old one unmatched.
std::string load_or_make_key(const std::filesystem::path& file) {
    if (std::optional<std::string> text = read_file_if_exists(file)) {
        // The file holds 64 hex digits and a line end; the trim takes off the line end before
        // decoding.
        std::string key = hex_decode(trim_ascii(*text));
        if (key.size() != 32) throw Error(file.string() + " does not hold the service's 32-byte key");
        return key;
    }
    std::string key(32, '\0');
    randombytes_buf(key.data(), key.size());
    write_file_atomic_fresh(file, hex_encode(key) + "\n", 0600);
    return key;
}

}  // namespace

// Whole seconds since the Unix epoch, the unit of the attempt windows and of the times written
// here. A clock in the options replaces the system's, so code that compares times should ask here
// and not read the system clock itself.
int64_t State::now() const {
    if (options.clock) return options.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds State::hold() const {
    // A hold given in the options is used as it is, even zero; the limits below apply only to the
    // settings' value, where 0 becomes 1 second and 45 becomes 30.
    if (options.hold) return *options.hold;
    // Never no wait at all: a computer polls again as soon as its poll is answered.
    return std::chrono::seconds(std::clamp<uint32_t>(settings.hold_seconds, 1, 30));
}

// Does nothing when the database is already open. The state's database is filled in by the last
// step, so if anything before it throws, the state still counts as closed and a later call runs
// all steps again. Until then the helpers called here must be handed the local database.
void open_service(State& state) {
    if (state.db) return;
    // Comes first because the key, the token and the password hash below all rely on libsodium.
    sodium_ready();
    create_private_dir(state.dir);
    state.settings = state.options.settings ? *state.options.settings : load_service_settings(state.dir);
    state.tunnels.limit_memory(state.settings.tunnel_max_bytes);
    state.key = load_or_make_key(state.dir / "service.key");
    // The hash of a random text that is kept nowhere, so no known password matches it. It is made
    // with the same cost limits as an account's password hash, so checking against it takes
    // similar work.
    state.stand_in_hash = hash_password(state, new_token("stand-in "));
    create_private_dir(state.dir / "backups");
    create_private_dir(state.dir / "uploads");
    sql::Database db = sql::Database::open(state.dir / "service.db");
    // Runs before the transaction on purpose: SQLite cannot switch to WAL inside one, and there it
    // ignores the foreign_keys setting. That setting belongs to the connection and is not stored
    // in the file, so without it at each opening the ON DELETE CASCADE rules would not act.
    db.exec(kSchema);
    // The added columns, the indexes and the filled rows below are committed together, so a
    // database never keeps a new column without the fill that goes with it.
    sql::Transaction tx(db);
    // The keyed hash of each device's own secret came later: a database made before gets its column.
    for (const char* table : {"devices", "approvals"})
        if (!sql::table_has_column(db, table, "device_key"))
            db.exec(std::string("ALTER TABLE ").append(table).append(" ADD COLUMN device_key TEXT NOT NULL DEFAULT ''").c_str());
    // A hook box is found by its name and the keyed hash of its key: a database made before gets both
    // columns.
    if (!sql::table_has_column(db, "relay_boxes", "key")) {
        // Testing for the key column alone is enough for both, since the two are added in the same
        // transaction. The default of 0 in the drained column means never drained, which the fill
        // below relies on.
        db.exec("ALTER TABLE relay_boxes ADD COLUMN key TEXT NOT NULL DEFAULT ''");
        db.exec("ALTER TABLE relay_boxes ADD COLUMN drained INTEGER NOT NULL DEFAULT 0");
    }
    // Each relay item's size came later: a database made before gets the column.
    for (const char* table : {"relay_items", "relay_book", "relay_hook_items"})
        if (!sql::table_has_column(db, table, "size"))
            db.exec(std::string("ALTER TABLE ").append(table).append(" ADD COLUMN size INTEGER NOT NULL DEFAULT 0").c_str());
    db.exec(kRelayIndexes);
    // Rows still without their key's hash or their size are filled from what they hold: all rows of a
    // database made before those columns, and any an earlier copy of the service wrote since (it leaves
    // the columns it does not know at their defaults). A box never drained here starts its life now.
    // The partial indexes hold only such rows, so this reads nothing when there are none.
    std::vector<std::pair<std::string, std::string>> boxes;
    // The rows are gathered before any is changed: the update sets the very column this query
    // selects on, and changing it while stepping would alter the set being walked.
    for (auto q = db.prepare("SELECT team, box FROM relay_boxes WHERE key = ''"); q.step();)
        boxes.emplace_back(q.text(0), q.text(1));
    // A box's key is not stored but derived again as the HMAC of the box name under the team, and
    // the column gets the keyed hash of that. A drained time of 0 becomes the present time; one
    // already set is kept.
    for (const auto& [team, box] : boxes)
        db.prepare("UPDATE relay_boxes SET key = ?, drained = CASE drained WHEN 0 THEN ? ELSE drained END "
                   "WHERE team = ? AND box = ?")
            .bind_all(hook_box_key_hash(state, hmac_sha256_hex(team, box)), state.now(), team, box)
            .run();
    // LENGTH of a text counts characters, so the value is cast to a blob to count bytes: a body of
    // "é" is 1 character but 2 bytes. Rows that are truly empty keep size 0, and the last
    // condition stops them from being rewritten at each opening. Table and column names cannot be
    // bound as parameters, hence the joined text, built from the fixed names here alone.
    for (auto [table, data] : {std::pair{"relay_items", "data"}, {"relay_book", "data"}, {"relay_hook_items", "body"}}) {
        const std::string bytes = std::string("LENGTH(CAST(").append(data).append(" AS BLOB))");
        db.exec(std::string("UPDATE ").append(table).append(" SET size = ").append(bytes).append(" WHERE size = 0 AND ")
                    .append(bytes).append(" > 0").c_str());
    }
    // Every account has a username from its making; one made before that gets its own here.
    std::vector<std::pair<std::string, std::string>> nameless;
    for (auto q = db.prepare("SELECT id, name FROM accounts WHERE handle IS NULL"); q.step();)
        nameless.emplace_back(q.text(0), q.text(1));
    // Each username is stored before the next is drawn, so the lookup in new_handle sees it and
    // two accounts with the same name cannot be given the same one.
    for (const auto& [id, name] : nameless)
        db.prepare("UPDATE accounts SET handle = ? WHERE id = ?").bind_all(new_handle(db, name), id).run();
    tx.commit();
    // Only after the commit, since a filled database is what marks the service as open.
    state.db.emplace(std::move(db));
}

// ---- tokens, codes and passwords ----

std::string new_token(std::string_view prefix) {
    // 32 random bytes give 256 bits, and the URL form of base64 lets the token stand in a link or
    // header without escaping. The prefix adds no randomness.
    std::string bytes(32, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    std::string token = std::string(prefix) + base64_encode(bytes, Base64::url);
    // Wipes the raw bytes from memory; the token itself lives on with the caller.
    sodium_memzero(bytes.data(), bytes.size());
    return token;
}

// The purpose is part of the message, so the same value hashed for two purposes gives unrelated
// results. The line break keeps the two parts distinct: "ab" with "c" and "a" with "bc" would
// otherwise both be "abc". For that to hold, a purpose must not contain a line break.
std::string keyed_hash(const State& state, std::string_view purpose, std::string_view value) {
    std::string message(purpose);
    message += '\n';
    message += value;
    return hmac_sha256_hex(state.key, message);
}

std::string new_digits(int digits) {
    std::string out;
    // Each digit is drawn evenly from 0 to 9, without the bias of a plain remainder. The result is
    // text, so leading zeros stay: "0042" has four digits.
    for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + randombytes_uniform(10));
    return out;
}

// Builds the username from the first word of the name, keeping only ASCII letters and digits, then
// adds random digits: "Ann-Marie Smith" can become "annmarie-4821". It only looks for a free one
// and reserves nothing; the caller must store it, and the UNIQUE rule on the column refuses it if
// another row took it meanwhile.
std::string new_handle(sql::Database& db, std::string_view name) {
    const std::string_view whole = trim_whitespace(name);
    std::string stem;
    for (size_t i = 0; i < whole.size() && whitespace_length_at(whole, i) == 0 && stem.size() < 20; ++i) {
        const char c = ascii_lower(whole[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) stem += c;
    }
    // Reached when the first word has no ASCII letter or digit, such as a name written wholly in
    // Cyrillic.
    if (stem.empty()) stem = "person";
    for (int tries = 0;; ++tries) {
        // Five draws of each length, from four digits up to the nine a 20-letter stem leaves room for.
        const std::string handle = stem + "-" + new_digits(std::min(4 + tries / 5, 9));
        // The loop ends only with a free username. Tries 0 to 4 draw four digits, 5 to 9 draw
        // five, and from 25 on nine, so the longest result is 20 + 1 + 9 = 30 characters.
        auto taken = db.prepare("SELECT 1 FROM accounts WHERE handle = ?");
        taken.bind_all(handle);
        if (!taken.step()) return handle;
    }
}

// The purpose text is part of what relay_boxes stores in its key column; changing it would leave
// the stored hashes unmatched.
std::string hook_box_key_hash(const State& state, std::string_view key) { return keyed_hash(state, "hook box", key); }

// Compares in a time that does not depend on where the texts first differ, for use on secrets. A
// difference in length does return at once, so the length is not hidden. Empty texts are settled
// before the call because their data pointers may be null.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The result is one text that holds the algorithm, a random salt and both cost limits. The same
// password therefore gives a different text each time, and hashes must be checked with
// password_matches, never compared. Since the limits travel with the hash, changing them leaves
// older hashes usable.
std::string hash_password(const State& state, std::string_view password) {
    const unsigned long long ops = state.options.pwhash_ops.value_or(crypto_pwhash_OPSLIMIT_INTERACTIVE);
    const size_t mem = state.options.pwhash_mem.value_or(crypto_pwhash_MEMLIMIT_INTERACTIVE);
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw Error("the password could not be hashed (out of memory)", 500);
    return std::string(out);
}

bool password_matches(std::string_view hash, std::string_view password) {
    // libsodium needs a zero-terminated string, which a view does not promise, hence the copy. A
    // stored text that is not a valid hash gives false, not an error.
    std::string stored(hash);
    return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

// ---- attempts ----

namespace {

// The window of a key that holds `now`, with its count; a new window from `now`, counting none, when
// the key has none (or its count was taken back to none).
struct Window {
    int64_t since = 0;
    int64_t count = 0;
};

// Only reads. Windows are fixed, not sliding: with a window of 600 seconds begun at 1000, an
// attempt at 1599 still falls in it and one at 1600 starts afresh. The length is not stored, so
// callers must pass the same one for the same key each time.
Window window_of(sql::Database& db, const std::string& key, int64_t now, int64_t window) {
    auto q = db.prepare("SELECT since, count FROM attempts WHERE key = ?");
    q.bind_all(key);
    if (!q.step() || now - q.int64(0) >= window || q.int64(1) == 0) return Window{now, 0};
    return Window{q.int64(0), q.int64(1)};
}

[[noreturn]] void too_many() { throw Error("Too many attempts. Wait a few minutes and try again.", 429); }

// Counts one attempt under `key` in its window `w`; the start of that window.
int64_t count_one(sql::Database& db, const std::string& key, const Window& w, int64_t now) {
    // Zero means that window_of found no live window, so `w` must have been read for this key with
    // the same `now`. The sweep here covers all keys and goes by a window's start, so windows must
    // not be longer than a day.
    if (w.count == 0) {
        // Counts of days gone by are of no use any more.
        db.prepare("DELETE FROM attempts WHERE since < ?").bind_all(now - 24 * 60 * 60).run();
        // Replaces rather than inserts because an expired row, or one taken back to zero, may
        // still be there under this key.
        db.prepare("INSERT OR REPLACE INTO attempts(key, since, count) VALUES(?, ?, 1)").bind_all(key, now).run();
        return now;
    }
    db.prepare("UPDATE attempts SET count = count + 1 WHERE key = ?").bind_all(key).run();
    return w.since;
}

}  // namespace

// Refuses once the limit is reached but counts nothing, so it can be asked before work whose
// outcome decides whether an attempt is counted.
void check_attempts(sql::Database& db, const State& state, const std::string& key, int limit, int64_t window_seconds) {
    if (window_of(db, key, state.now(), window_seconds).count >= limit) too_many();
}

void count_attempt(sql::Database& db, const State& state, const std::string& key, int limit, int64_t window_seconds) {
    const int64_t now = state.now();
    const Window w = window_of(db, key, now, window_seconds);
    // Tested before counting: with a limit of 5, five attempts pass and the sixth is refused. A
    // refused attempt is not added and does not move the window's start, so retrying does not
    // lengthen the wait.
    if (w.count >= limit) too_many();
    count_one(db, key, w, now);
}

void forget_attempts(sql::Database& db, const std::string& key) {
    // Also clears the keys made of this one, a line break and more text: "login" takes "login\nx"
    // with it but leaves "login2". The start is compared with substr and not LIKE, in which a % or
    // _ inside a key would act as a wildcard.
    const std::string callers = key + "\n";
    db.prepare("DELETE FROM attempts WHERE key = ? OR substr(key, 1, length(?)) = ?").bind_all(key, callers, callers).run();
}

CountedAttempt count_attempt(sql::Database& db, const State& state, const std::vector<AttemptLimit>& limits) {
    const int64_t now = state.now();
    std::vector<Window> windows;
    // All limits are tested before any is counted, so an attempt refused by the second limit
    // leaves no mark on the first. The windows are kept in the order of the limits for the loop
    // below.
    for (const AttemptLimit& l : limits) {
        windows.push_back(window_of(db, l.key, now, l.window_seconds));
        if (windows.back().count >= l.limit) too_many();
    }
    CountedAttempt counted;
    for (size_t i = 0; i < limits.size(); ++i)
        counted.windows.emplace_back(limits[i].key, count_one(db, limits[i].key, windows[i], now));
    return counted;
}

void take_back_attempt(sql::Database& db, const CountedAttempt& attempt) {
    // Matching the start as well as the key protects a newer window: an attempt counted in the
    // window begun at 1000 takes nothing from one begun at 1700. If the row has been forgotten,
    // nothing happens, and the count cannot fall below zero. At zero, the next attempt begins a
    // new window.
    for (const auto& [key, since] : attempt.windows)
        db.prepare("UPDATE attempts SET count = count - 1 WHERE key = ? AND since = ? AND count > 0")
            .bind_all(key, since)
            .run();
}

// ---- checks ----

std::string checked_email(std::string_view email) {
    std::string_view e = trim_whitespace(email);
    const size_t at = e.find('@');
    const bool fits = !e.empty() && e.size() <= 254 && at != std::string_view::npos && at > 0 &&
                      e.find('@', at + 1) == std::string_view::npos &&
                      e.find('.', at + 2) != std::string_view::npos && e.back() != '.' && utf8_valid(e);
    if (!fits) throw Error("Type a whole e-mail address.", 400);
    // Refuses spaces and control characters within the address, and the marks that separate or
    // enclose addresses in a mail header. The cast matters: where char is signed, the bytes of a
    // non-ASCII letter are negative and would count as control characters.
    for (char c : e)
        if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '<' || c == '>' || c == '"' || c == ';')
            throw Error("Type a whole e-mail address.", 400);
    return ascii_lower(e);
}

// The minimum counts characters and the maximum counts bytes: "пароль12" passes with 8 characters
// though it takes 14 bytes. Valid UTF-8 is required first so that the count cannot stop early.
// Nothing is trimmed, so spaces are part of the password.
void check_new_password(std::string_view password) {
    if (!utf8_valid(password)) throw Error("The password holds bytes that are not text.", 400);
    size_t chars = 0;
    for (size_t i = 0; i < password.size();) {
        if (!utf8_decode(password, i)) break;
        ++chars;
    }
    if (chars < 8) throw Error("The password needs at least 8 characters.", 400);
    if (password.size() > 1024) throw Error("The password is too long (at most 1,024 bytes).", 400);
}

// Returns the trimmed name, which is what the caller should store. `what` must read well both
// inside a sentence and at its start: "a name" gives "Type a name first." and "A name is too
// long." The maximum is in bytes, so names in non-Latin scripts reach it with fewer characters.
std::string checked_name(std::string_view name, std::string_view what, size_t max) {
    std::string_view n = trim_whitespace(name);
    if (n.empty() || !utf8_valid(n)) throw Error("Type " + std::string(what) + " first.", 400);
    if (n.size() > max) throw Error(utf8_upper_first(what) + " is too long.", 400);
    for (char c : n)
        if (static_cast<unsigned char>(c) < ' ') throw Error(utf8_upper_first(what) + " holds a control character.", 400);
    return std::string(n);
}

bool plain_name(std::string_view text, size_t max) {
    if (text.empty() || text.size() > max) return false;
    // The ranges are written out so that the answer does not depend on the locale. Every byte
    // outside ASCII is refused, as are spaces and slashes.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

void add_event(sql::Database& db, const std::string& account, std::string_view kind, int64_t now,
               const std::string& data_json) {
    // The new event goes in first and the trim follows, so the new one is among those kept. Offset
    // 500 from the newest picks the 501st, which is deleted with all older ones. With 500 or fewer
    // the subquery gives NULL, the comparison is never true and nothing is deleted. Age is judged
    // by id, not by `created`, so a clock set back does not disturb the order.
    db.prepare("INSERT INTO events(account, kind, created, data) VALUES(?, ?, ?, ?)")
        .bind_all(account, kind, now, data_json)
        .run();
    // An account keeps its latest 500 events.
    db.prepare("DELETE FROM events WHERE account = ? AND id <= (SELECT id FROM events WHERE account = ? "
               "ORDER BY id DESC LIMIT 1 OFFSET 500)")
        .bind_all(account, account)
        .run();
}

}  // namespace corvane::account_service
