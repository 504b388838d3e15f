// Signing in: new accounts with their e-mailed code, sign-in with its second step and the approval of
// a new device by one the account has, password resets, signing out, the account's events, and the
// account's own settings (name, password, two-step codes, deletion).
#include <sodium.h>

#include "account_service/ops.hpp"
#include "account_service/totp.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/common/uuid.hpp"

namespace corvane::account_service {

namespace {

constexpr int64_t kCodeLife = 30 * 60;
constexpr int64_t kSecondStepLife = 10 * 60;
constexpr int64_t kApprovalLife = 24 * 60 * 60;
constexpr int kCodeTries = 5;

constexpr const char* kNoMatch = "That e-mail and password do not match an account.";

// The caller, for counting its attempts: its address, or the /64 network of an IPv6 one.
std::string address_of(const Op& op) {
    return op.request.peer.empty() ? "unknown" : caller_of_address(op.request.peer);
}

constexpr int64_t kAttemptWindow = 15 * 60;

// The limits of a sign-in step that anyone may try (a password, a second-step code) for `subject`:
// wrong tries are counted per subject and caller, so that a stranger's tries turn away the stranger
// and not the owner signing in from elsewhere; per subject from all callers together, at the looser
// `all_callers`, which still bounds guessing from many addresses; and per caller, whatever the subject.
std::vector<AttemptLimit> sign_in_limits(const Op& op, std::string_view kind, const std::string& subject,
                                         int all_callers) {
    const std::string caller = address_of(op);
    const std::string key = std::string(kind) + ":" + subject;
    return {AttemptLimit{key + "\n" + caller, 10, kAttemptWindow}, AttemptLimit{key, all_callers, kAttemptWindow},
            AttemptLimit{std::string(kind) + "-from:" + caller, 30, kAttemptWindow}};
}

// Whether the password is the one of `hash`, checked with the database let go (it takes a while on
// purpose); the database is held again after.
bool password_matches_let_go(Op& op, const std::string& hash, std::string_view password) {
    op.lock.unlock();
    if (op.state.options.checking_password) op.state.options.checking_password();
    const bool matches = password_matches(hash, password);
    op.held();
    return matches;
}

// ---- codes ----

// A new code for `subject`, kept as its hash (an older one is replaced), and delivered to `email`.
SentAnswer send_code(Op& op, std::string_view purpose, const std::string& subject, const std::string& email,
                     std::string_view shown_purpose) {
    sql::Database& db = op.held();
    count_attempt(db, op.state, "send:" + email, 5, 3600);
    count_attempt(db, op.state, "send-from:" + address_of(op), 30, 3600);
    const std::string code = new_digits(6);
    db.prepare("DELETE FROM codes WHERE expires < ?").bind_all(op.now).run();
    db.prepare("INSERT OR REPLACE INTO codes(purpose, subject, hash, expires, tries) VALUES(?, ?, ?, ?, 0)")
        .bind_all(purpose, subject, keyed_hash(op.state, purpose, subject + "\n" + code), op.now + kCodeLife)
        .run();
    op.lock.unlock();
    const Delivery how = op.state.codes.deliver(op.state.settings, op.state.dir, std::string(purpose) + "\n" + subject,
                                                email, shown_purpose, code, op.now + kCodeLife, op.now);
    SentAnswer answer;
    answer.sent = how == Delivery::emailed;
    answer.shown_on_host = how == Delivery::shown_on_host;
    return answer;
}

// Takes the code of `subject` when `code` is it; refuses with a text about the code otherwise.
void take_code(Op& op, std::string_view purpose, const std::string& subject, std::string_view code) {
    sql::Database& db = op.held();
    check_attempts(db, op.state, "codes-from:" + address_of(op), 30, 15 * 60);
    auto q = db.prepare("SELECT hash, expires, tries FROM codes WHERE purpose = ? AND subject = ?");
    q.bind_all(purpose, subject);
    if (!q.step() || q.int64(1) <= op.now) throw Error("That code has run out. Ask for a new code.", 400);
    if (q.int64(2) >= kCodeTries) throw Error("Too many wrong codes. Ask for a new code.", 400);
    const std::string kept = q.text(0);
    const std::string given(trim_whitespace(code));
    if (!same_text(kept, keyed_hash(op.state, purpose, subject + "\n" + given))) {
        db.prepare("UPDATE codes SET tries = tries + 1 WHERE purpose = ? AND subject = ?").bind_all(purpose, subject).run();
        count_attempt(db, op.state, "codes-from:" + address_of(op), 30, 15 * 60);
        throw Error("That code is not right. Check the e-mail and try again.", 400);
    }
    db.prepare("DELETE FROM codes WHERE purpose = ? AND subject = ?").bind_all(purpose, subject).run();
    op.state.codes.taken(std::string(purpose) + "\n" + subject);
}

// ---- accounts and sessions ----

struct AccountRow {
    std::string id;
    std::string password;
    bool two_step = false;
};

std::optional<AccountRow> account_by_email(sql::Database& db, const std::string& email) {
    auto q = db.prepare("SELECT id, password, totp_secret IS NOT NULL FROM accounts WHERE email = ?");
    q.bind_all(email);
    if (!q.step()) return std::nullopt;
    return AccountRow{q.text(0), q.text(1), q.int64(2) != 0};
}

std::string device_name_or(std::string_view device, std::string_view platform) {
    std::string_view name = trim_whitespace(device);
    if (name.empty()) return platform == "web" ? "Web browser" : "Computer";
    return std::string(utf8_cut(name, 100));
}

void check_node_id(std::string_view node_id) {
    if (!plain_name(node_id, 100)) throw Error("The device's id is not one.", 400);
}

// The keyed hash of the secret a device signs in with; empty when it gave none.
std::string device_key_hash(const Op& op, std::string_view device_key) {
    return device_key.empty() ? std::string() : keyed_hash(op.state, "device", device_key);
}

// Whether a sign-in of `node_id` waits for the approval of another device. A device already let in
// passes only with the secret it was let in with: its id alone is no proof (other computers see it).
bool needs_approval(sql::Database& db, const std::string& account, const std::string& node_id,
                    const std::string& key_hash) {
    auto setting = db.prepare("SELECT approve_new FROM accounts WHERE id = ?");
    setting.bind_all(account);
    if (!setting.step() || setting.int64(0) == 0) return false;
    auto known = db.prepare("SELECT approved AND NOT signed_out, device_key FROM devices WHERE account = ? AND node_id = ?");
    known.bind_all(account, node_id);
    if (known.step() && known.int64(0) != 0 && !key_hash.empty() && same_text(known.text(1), key_hash)) return false;
    // It waits when some device signed in now can approve it; a sign-in that gives a known id without
    // its secret may be approved by the device of that id too.
    auto others = db.prepare(
        "SELECT 1 FROM sessions s JOIN devices d ON d.account = s.account AND d.node_id = s.node_id "
        "WHERE s.account = ? AND s.state = 'active' AND d.approved = 1 LIMIT 1");
    others.bind_all(account);
    return others.step();
}

// The device row of a sign-in: made when new (its name unique in the account), seen now.
void note_device(Op& op, const std::string& account, const std::string& node_id, const std::string& device,
                 const std::string& platform) {
    sql::Database& db = op.held();
    if (has_device(db, account, node_id)) {
        db.prepare("UPDATE devices SET last_seen = ?, platform = CASE WHEN ? = '' THEN platform ELSE ? END "
                   "WHERE account = ? AND node_id = ?")
            .bind_all(op.now, platform, platform, account, node_id)
            .run();
        return;
    }
    db.prepare("INSERT INTO devices(account, node_id, name, kind, platform, last_seen) VALUES(?, ?, ?, ?, ?, ?)")
        .bind_all(account, node_id, unique_device_name(db, account, node_id, device), device_kind(platform), platform,
                  op.now)
        .run();
}

std::string event_data(std::optional<std::string> name, std::optional<std::string> node_id,
                        std::optional<std::string> approved_by) {
    EventData data;
    data.name = std::move(name);
    data.node_id = std::move(node_id);
    data.approved_by = std::move(approved_by);
    return answer_text(data);
}

std::string device_name(sql::Database& db, const std::string& account, const std::string& node_id) {
    auto q = db.prepare("SELECT name FROM devices WHERE account = ? AND node_id = ?");
    q.bind_all(account, node_id);
    return q.step() ? q.text(0) : std::string();
}

// The device is let in: approved, not signed out, holding the secret it signed in with (when it gave
// one), and the account's devices are told.
void let_in(Op& op, const std::string& account, const std::string& node_id, std::optional<std::string> approved_by,
            const std::string& key_hash) {
    sql::Database& db = op.held();
    auto was = db.prepare("SELECT approved AND NOT signed_out FROM devices WHERE account = ? AND node_id = ?");
    was.bind_all(account, node_id);
    const bool known = was.step() && was.int64(0) != 0;
    db.prepare("UPDATE devices SET approved = 1, signed_out = 0, device_key = CASE WHEN ?1 = '' THEN device_key ELSE ?1 "
               "END WHERE account = ?2 AND node_id = ?3")
        .bind_all(key_hash, account, node_id)
        .run();
    if (!known)
        add_event(db, account, "new_device", op.now,
                  event_data(device_name(db, account, node_id), node_id, std::move(approved_by)));
}

ApprovalState approval_state(Op& op, const std::string& approval) {
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT account, node_id, number, target, status, created FROM approvals WHERE id = ?");
    q.bind_all(approval);
    ApprovalState state;
    state.id = approval;
    if (!q.step()) {
        state.status = "none";
        return state;
    }
    const std::string account = q.text(0);
    const std::string node_id = q.text(1);
    state.number = q.int64(2);
    state.target = q.text(3);
    state.status = q.text(4);
    if (state.status == "waiting" && op.now - q.int64(5) > kApprovalLife) state.status = "none";
    auto devices = db.prepare(
        "SELECT DISTINCT d.node_id, d.name FROM devices d JOIN sessions s ON s.account = d.account AND "
        "s.node_id = d.node_id WHERE d.account = ? AND d.node_id <> ? AND d.approved = 1 AND s.state = 'active' "
        "ORDER BY d.last_seen DESC");
    devices.bind_all(account, node_id);
    while (devices.step()) {
        ApprovalDevice d{devices.text(0), devices.text(1), false};
        d.online = op.state.tunnels.online(account, d.node_id, op.state.options.online_for);
        state.devices.push_back(std::move(d));
    }
    if (state.target.empty() && !state.devices.empty()) state.target = state.devices.front().node_id;
    return state;
}

// A session for the device, let in or waiting for approval; the answer of a finished sign-in.
std::string finish_sign_in(Op& op, const std::string& account, const std::string& node_id, const std::string& device,
                           const std::string& platform, const std::string& device_key) {
    check_node_id(node_id);
    sql::Database& db = op.held();
    sql::Transaction tx(db);
    note_device(op, account, node_id, device_name_or(device, platform), platform);
    const std::string key_hash = device_key_hash(op, device_key);
    const bool waits = needs_approval(db, account, node_id, key_hash);
    const std::string token = new_token("cvt_");
    const std::string session = keyed_hash(op.state, "token", token);
    db.prepare("INSERT INTO sessions(token, account, node_id, state, created, last_used) VALUES(?, ?, ?, ?, ?, ?)")
        .bind_all(session, account, node_id, waits ? "pending" : "active", op.now, op.now)
        .run();
    // Old waiting sign-ins of the account go.
    db.prepare("DELETE FROM sessions WHERE account = ? AND state <> 'active' AND created < ?")
        .bind_all(account, op.now - kApprovalLife)
        .run();
    SignInAnswer answer;
    answer.token = token;
    answer.account = account_info(db, account);
    if (waits) {
        const std::string id = new_uuid_v4_hex();
        const int64_t number = 10 + randombytes_uniform(90);
        db.prepare("INSERT INTO approvals(id, account, session, node_id, name, kind, number, status, created, device_key) "
                   "VALUES(?, ?, ?, ?, ?, ?, ?, 'waiting', ?, ?)")
            .bind_all(id, account, session, node_id, device_name(db, account, node_id), device_kind(platform), number,
                      op.now, key_hash)
            .run();
        answer.pending = approval_state(op, id);
    } else {
        let_in(op, account, node_id, std::nullopt, key_hash);
    }
    tx.commit();
    return answer_text(answer);
}

std::string approval_of_session(sql::Database& db, const std::string& session) {
    auto q = db.prepare("SELECT id FROM approvals WHERE session = ? ORDER BY created DESC LIMIT 1");
    q.bind_all(session);
    return q.step() ? q.text(0) : std::string();
}

void require_pending(const Op& op) {
    if (op.who().state != "pending") throw Error("This device does not wait for an approval.", 409);
}

void approve(Op& op, const std::string& approval, const std::string& approved_by) {
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT account, session, node_id, device_key FROM approvals WHERE id = ?");
    q.bind_all(approval);
    if (!q.step()) throw Error("That sign-in is not waiting any more.", 404);
    const std::string account = q.text(0), session = q.text(1), node_id = q.text(2), key_hash = q.text(3);
    sql::Transaction tx(db);
    db.prepare("UPDATE approvals SET status = 'approved' WHERE id = ?").bind_all(approval).run();
    db.prepare("UPDATE sessions SET state = 'active' WHERE token = ? AND state = 'pending'").bind_all(session).run();
    let_in(op, account, node_id, approved_by, key_hash);
    tx.commit();
}

// ---- two-step codes ----

std::optional<std::string> account_secret(Op& op, const std::string& account, const char* column) {
    sql::Database& db = op.held();
    auto q = db.prepare(std::string("SELECT ") + column + ", totp_last_step FROM accounts WHERE id = ?");
    q.bind_all(account);
    if (!q.step() || q.is_null(0)) return std::nullopt;
    return open_secret(op.state.key, q.text(0));
}

int64_t last_step(sql::Database& db, const std::string& account) {
    auto q = db.prepare("SELECT totp_last_step FROM accounts WHERE id = ?");
    q.bind_all(account);
    return q.step() ? q.int64(0) : 0;
}

std::string recovery_form(std::string_view code) {
    std::string out;
    for (char c : code)
        if (c != ' ' && c != '-') out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

// Whether `code` is the account's current two-step code or one of its unused recovery codes; a code
// is taken once. Wrong codes are counted under `limits`, and refused past them.
bool take_two_step_code(Op& op, const std::string& account, std::string_view code,
                        const std::vector<AttemptLimit>& limits) {
    sql::Database& db = op.held();
    const CountedAttempt counted = count_attempt(db, op.state, limits);
    if (std::optional<std::string> secret = account_secret(op, account, "totp_secret")) {
        if (auto step = totp_step_matching(*secret, code, op.now, last_step(db, account))) {
            db.prepare("UPDATE accounts SET totp_last_step = ? WHERE id = ?").bind_all(*step, account).run();
            take_back_attempt(db, counted);
            return true;
        }
    }
    const std::string hash = keyed_hash(op.state, "recovery", recovery_form(code));
    db.prepare("UPDATE recovery_codes SET used = 1 WHERE account = ? AND hash = ? AND used = 0").bind_all(account, hash).run();
    if (db.changes() == 0) return false;
    take_back_attempt(db, counted);
    return true;
}

// The limit of wrong two-step codes of a signed-in caller (turning two-step sign-in on or off).
std::vector<AttemptLimit> own_two_step_limits(const std::string& account) {
    return {AttemptLimit{"two-step:" + account, 10, kAttemptWindow}};
}

std::vector<std::string> new_recovery_codes(Op& op, const std::string& account) {
    sql::Database& db = op.held();
    db.prepare("DELETE FROM recovery_codes WHERE account = ?").bind_all(account).run();
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) {
        std::string raw(5, '\0');
        randombytes_buf(raw.data(), raw.size());
        const std::string text = base32_encode(raw);  // 8 characters
        db.prepare("INSERT OR IGNORE INTO recovery_codes(account, hash) VALUES(?, ?)")
            .bind_all(account, keyed_hash(op.state, "recovery", text))
            .run();
        out.push_back(text.substr(0, 4) + "-" + text.substr(4));
    }
    return out;
}

}  // namespace

// ---- shared with the other operations ----

void check_account_password(Op& op, const std::string& account, const std::string& password) {
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT password FROM accounts WHERE id = ?");
    q.bind_all(account);
    if (!q.step()) throw Error("Sign in first", 401);
    const std::string hash = q.text(0);
    // Only the account's signed-in devices get here: their wrong passwords are counted per account.
    // The attempt is counted before the password is checked with the database let go, so that checks
    // at the same time cannot pass the limit together; a right one is taken back.
    const CountedAttempt counted = count_attempt(db, op.state, {AttemptLimit{"password:" + account, 10, kAttemptWindow}});
    if (!password_matches_let_go(op, hash, password)) throw Error("That is not the account password.", 400);
    take_back_attempt(db, counted);
}

// ---- new accounts ----

std::string op_status(Op& op) { return answer_text(StatusAnswer{op.state.settings.signup}); }

namespace {

bool accounts_exist(sql::Database& db) {
    auto q = db.prepare("SELECT 1 FROM accounts LIMIT 1");
    return q.step();
}

// Refuses when new accounts are closed, or when they need an invitation and `invite` is none.
void check_signup_open(Op& op, const std::string& invite) {
    const std::string& mode = op.state.settings.signup;
    if (mode == "closed") throw Error("New accounts are closed right now. You can still sign in.", 403);
    if (mode != "invite" || !accounts_exist(op.held())) return;
    auto q = op.held().prepare(
        "SELECT 1 FROM invites WHERE code = ? AND used_by IS NULL AND disabled = 0 AND expires > ?");
    q.bind_all(std::string(trim_whitespace(invite)), op.now);
    if (!q.step()) throw Error("New accounts need an invitation here, and that invitation is not valid.", 403);
}

}  // namespace

std::string op_signup_code(Op& op) {
    auto body = read_body<SignupCodeReq>(op.request.body);
    const std::string email = checked_email(body.email);
    check_signup_open(op, body.invite);
    if (account_by_email(op.held(), email)) {
        // Asking after an address that has an account costs the caller one of its sends, as a code
        // for one that has none does: which addresses have accounts is not learnt without limit.
        count_attempt(op.held(), op.state, "send-from:" + address_of(op), 30, 3600);
        throw Error("There is already an account with this e-mail address. Sign in instead.", 409);
    }
    return answer_text(send_code(op, "signup", email, email, "sign-up"));
}

std::string op_signup(Op& op) {
    auto body = read_body<SignupReq>(op.request.body);
    const std::string name = checked_name(body.name, "your name");
    const std::string email = checked_email(body.email);
    check_new_password(body.password);
    if (trim_whitespace(body.terms).empty()) throw Error("Please read and accept the Terms to create an account.", 400);
    check_node_id(body.node_id);
    check_signup_open(op, body.invite);
    if (account_by_email(op.held(), email)) {
        // Counted as a wrong code is, for the same reason as in op_signup_code.
        count_attempt(op.held(), op.state, "codes-from:" + address_of(op), 30, 15 * 60);
        throw Error("There is already an account with this e-mail address. Sign in instead.", 409);
    }
    take_code(op, "signup", email, body.email_code);
    op.lock.unlock();
    const std::string hash = hash_password(op.state, body.password);
    sql::Database& db = op.held();
    // Other sign-ups ran while the password was hashed: the invitation may be used by now.
    check_signup_open(op, body.invite);
    if (account_by_email(db, email))
        throw Error("There is already an account with this e-mail address. Sign in instead.", 409);
    const std::string id = new_uuid_v4();
    {
        sql::Transaction tx(db);
        db.prepare("INSERT INTO accounts(id, email, name, password, share_chats, approve_new, handle, created) "
                   "VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(id, email, name, hash, body.share_chats ? 1 : 0, op.state.settings.approve_new ? 1 : 0,
                      new_handle(db, name), op.now)
            .run();
        if (op.state.settings.signup == "invite")
            db.prepare("UPDATE invites SET used_by = ? WHERE code = ? AND used_by IS NULL")
                .bind_all(id, std::string(trim_whitespace(body.invite)))
                .run();
        // E-mailed invitations to this address become invitations to the new account.
        db.prepare("INSERT OR IGNORE INTO people_links(a, b, state) SELECT account, ?, 'invited' FROM people_emailed "
                   "WHERE email = ?")
            .bind_all(id, email)
            .run();
        db.prepare("DELETE FROM people_emailed WHERE email = ?").bind_all(email).run();
        tx.commit();
    }
    return finish_sign_in(op, id, body.node_id, body.device, body.platform, body.device_key);
}

// ---- signing in ----

std::string op_login(Op& op) {
    auto body = read_body<LoginReq>(op.request.body);
    const std::string email = checked_email(body.email);
    sql::Database& db = op.held();
    // Counted before the password is checked with the database let go, so that sign-ins at the same
    // time cannot pass the limits together; a right password is taken back. An unknown e-mail counts
    // alike.
    const CountedAttempt counted = count_attempt(db, op.state, sign_in_limits(op, "login", email, 100));
    std::optional<AccountRow> account = account_by_email(db, email);
    // An unknown e-mail's password is checked too, against the stand-in hash, so that the answer does
    // not come sooner for it than for a known one.
    const std::string hash = account ? account->password : op.state.stand_in_hash;
    const bool matches = password_matches_let_go(op, hash, body.password);
    if (!account || !matches) throw Error(kNoMatch, 400);
    take_back_attempt(db, counted);
    if (account->two_step) {
        const std::string pending = new_token("cvs_");
        db.prepare("INSERT INTO second_steps(id, account, expires) VALUES(?, ?, ?)")
            .bind_all(keyed_hash(op.state, "second-step", pending), account->id, op.now + kSecondStepLife)
            .run();
        db.prepare("DELETE FROM second_steps WHERE expires < ?").bind_all(op.now).run();
        SecondStepAnswer answer;
        answer.pending = pending;
        return answer_text(answer);
    }
    return finish_sign_in(op, account->id, body.node_id, body.device, body.platform, body.device_key);
}

std::string op_login_code(Op& op) {
    auto body = read_body<LoginCodeReq>(op.request.body);
    sql::Database& db = op.held();
    const std::string id = keyed_hash(op.state, "second-step", body.pending);
    auto q = db.prepare("SELECT account, expires, tries FROM second_steps WHERE id = ?");
    q.bind_all(id);
    if (!q.step() || q.int64(1) <= op.now || q.int64(2) >= kCodeTries)
        throw Error("The sign-in took too long or had too many wrong codes. Sign in again.", 400);
    const std::string account = q.text(0);
    if (!take_two_step_code(op, account, body.code, sign_in_limits(op, "login-code", account, 30))) {
        db.prepare("UPDATE second_steps SET tries = tries + 1 WHERE id = ?").bind_all(id).run();
        throw Error("That code is not right. Type the newest code of your authenticator app, or a recovery code.", 400);
    }
    db.prepare("DELETE FROM second_steps WHERE id = ?").bind_all(id).run();
    return finish_sign_in(op, account, body.node_id, body.device, body.platform, body.device_key);
}

// ---- password reset ----

std::string op_reset_request(Op& op) {
    auto body = read_body<EmailReq>(op.request.body);
    const std::string email = checked_email(body.email);
    if (account_by_email(op.held(), email)) return answer_text(send_code(op, "reset", email, email, "password reset"));
    // Nobody learns here whether an address has an account: the answer is the same.
    count_attempt(op.held(), op.state, "send-from:" + address_of(op), 30, 3600);
    SentAnswer answer;
    answer.sent = !op.state.settings.smtp.host.empty();
    answer.shown_on_host = !answer.sent;
    return answer_text(answer);
}

std::string op_reset(Op& op) {
    auto body = read_body<ResetReq>(op.request.body);
    const std::string email = checked_email(body.email);
    check_new_password(body.password);
    take_code(op, "reset", email, body.code);
    op.lock.unlock();
    const std::string hash = hash_password(op.state, body.password);
    sql::Database& db = op.held();
    std::optional<AccountRow> account = account_by_email(db, email);
    if (!account) throw Error("That code has run out. Ask for a new code.", 400);
    sql::Transaction tx(db);
    db.prepare("UPDATE accounts SET password = ? WHERE id = ?").bind_all(hash, account->id).run();
    // Whoever knew the old password is out: every device signs in again with the new one.
    db.prepare("DELETE FROM sessions WHERE account = ?").bind_all(account->id).run();
    forget_attempts(db, "login:" + email);
    tx.commit();
    return answer_text(Ok{});
}

// ---- signing out ----

std::string op_logout(Op& op) {
    sql::Database& db = op.held();
    db.prepare("UPDATE approvals SET status = 'none' WHERE session = ? AND status = 'waiting'")
        .bind_all(op.who().session)
        .run();
    db.prepare("DELETE FROM sessions WHERE token = ?").bind_all(op.who().session).run();
    return answer_text(Ok{});
}

std::string op_logout_all(Op& op) {
    sql::Database& db = op.held();
    sql::Transaction tx(db);
    db.prepare("UPDATE approvals SET status = 'none' WHERE account = ? AND status = 'waiting'")
        .bind_all(op.who().account)
        .run();
    db.prepare("DELETE FROM sessions WHERE account = ?").bind_all(op.who().account).run();
    add_event(db, op.who().account, "signed_out", op.now, event_data(std::nullopt, std::nullopt, std::nullopt));
    tx.commit();
    return answer_text(Ok{});
}

// ---- approval of a new device ----

std::string op_approval_status(Op& op) {
    const Caller& me = op.who();
    if (me.state == "active") return answer_text(ApprovalState{{}, "approved", 0, {}, {}});
    if (me.state == "denied") return answer_text(ApprovalState{{}, "denied", 0, {}, {}});
    return answer_text(approval_state(op, approval_of_session(op.held(), me.session)));
}

std::string op_approval_target(Op& op) {
    require_pending(op);
    auto body = read_body<NodeIdReq>(op.request.body);
    const std::string approval = approval_of_session(op.held(), op.who().session);
    ApprovalState state = approval_state(op, approval);
    bool listed = false;
    for (const ApprovalDevice& d : state.devices) listed = listed || d.node_id == body.node_id;
    if (!listed) throw Error("That device cannot approve this sign-in.", 400);
    op.held().prepare("UPDATE approvals SET target = ? WHERE id = ?").bind_all(body.node_id, approval).run();
    return answer_text(approval_state(op, approval));
}

std::string op_approval_email(Op& op) {
    require_pending(op);
    const std::string approval = approval_of_session(op.held(), op.who().session);
    if (approval.empty()) throw Error("That sign-in is not waiting any more.", 404);
    return answer_text(send_code(op, "approval", approval, account_info(op.held(), op.who().account).email,
                                 "sign-in approval"));
}

std::string op_approval_code(Op& op) {
    require_pending(op);
    auto body = read_body<CodeReq>(op.request.body);
    const std::string approval = approval_of_session(op.held(), op.who().session);
    if (approval.empty()) throw Error("That sign-in is not waiting any more.", 404);
    take_code(op, "approval", approval, body.code);
    approve(op, approval, "email");
    return answer_text(ApprovalDone{true, "approved"});
}

std::string op_approval_decide(Op& op) {
    auto body = read_body<DecideReq>(op.request.body);
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT session, number, status, wrong, created FROM approvals WHERE id = ? AND account = ?");
    q.bind_all(body.id, op.who().account);
    if (!q.step() || q.text(2) != "waiting" || op.now - q.int64(4) > kApprovalLife)
        throw Error("That sign-in is not waiting any more.", 404);
    const std::string session = q.text(0);
    const int64_t number = q.int64(1);
    const int64_t wrong = q.int64(3);
    auto deny = [&] {
        sql::Transaction tx(db);
        db.prepare("UPDATE approvals SET status = 'denied' WHERE id = ?").bind_all(body.id).run();
        db.prepare("UPDATE sessions SET state = 'denied' WHERE token = ? AND state = 'pending'").bind_all(session).run();
        tx.commit();
    };
    if (!body.approve) {
        deny();
        return answer_text(ApprovalDone{true, "denied"});
    }
    if (body.number != number) {
        if (wrong + 1 >= 5) {
            deny();
            throw Error("That number was wrong too often, so the sign-in was turned down.", 400);
        }
        db.prepare("UPDATE approvals SET wrong = wrong + 1 WHERE id = ?").bind_all(body.id).run();
        throw Error("That number does not match the one on the new device.", 400);
    }
    approve(op, body.id, op.who().node_id);
    return answer_text(ApprovalDone{true, "approved"});
}

std::string op_approve_setting(Op& op) {
    auto body = read_body<OnReq>(op.request.body);
    op.held().prepare("UPDATE accounts SET approve_new = ? WHERE id = ?").bind_all(body.on ? 1 : 0, op.who().account).run();
    return answer_text(ApproveSetting{true, body.on});
}

std::string op_events(Op& op) {
    auto body = read_body<EventsReq>(op.request.body);
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    EventsAnswer answer;
    // Every waiting sign-in but the caller's own; one that claims the caller's id is shown to it too.
    auto asks = db.prepare("SELECT id, name, kind FROM approvals WHERE account = ? AND status = 'waiting' AND "
                           "created > ? AND session <> ? ORDER BY created");
    asks.bind_all(account, op.now - kApprovalLife, op.who().session);
    while (asks.step()) answer.approvals.push_back(ApprovalAsk{asks.text(0), asks.text(1), asks.text(2)});
    auto events = db.prepare("SELECT id, kind, created, data FROM (SELECT * FROM events WHERE account = ? AND id > ? "
                             "ORDER BY id DESC LIMIT 100) ORDER BY id");
    events.bind_all(account, body.since);
    while (events.step()) {
        EventEntry e;
        e.id = events.int64(0);
        e.kind = events.text(1);
        e.created = events.int64(2);
        e.data = read_body<EventData>(events.text(3));
        answer.events.push_back(std::move(e));
    }
    auto last = db.prepare("SELECT COALESCE(MAX(id), 0) FROM events WHERE account = ?");
    last.bind_all(account);
    if (last.step()) answer.last = last.int64(0);
    return answer_text(answer);
}

// ---- the account's own settings ----

std::string op_verify_password(Op& op) {
    auto body = read_body<PasswordReq>(op.request.body);
    check_account_password(op, op.who().account, body.password);
    return answer_text(Ok{});
}

std::string op_update(Op& op) {
    auto body = read_body<UpdateReq>(op.request.body);
    const std::string& account = op.who().account;
    std::optional<std::string> name;
    if (body.name) name = checked_name(*body.name, "your name");
    std::optional<std::string> hash;
    if (body.password) {
        check_new_password(*body.password);
        check_account_password(op, account, body.current_password.value_or(""));
        op.lock.unlock();
        hash = hash_password(op.state, *body.password);
    }
    sql::Database& db = op.held();
    sql::Transaction tx(db);
    if (name) db.prepare("UPDATE accounts SET name = ? WHERE id = ?").bind_all(*name, account).run();
    if (body.share_chats)
        db.prepare("UPDATE accounts SET share_chats = ? WHERE id = ?").bind_all(*body.share_chats ? 1 : 0, account).run();
    if (hash) db.prepare("UPDATE accounts SET password = ? WHERE id = ?").bind_all(*hash, account).run();
    tx.commit();
    return answer_text(UpdateAnswer{true, account_info(db, account)});
}

std::string op_delete(Op& op) {
    auto body = read_body<PasswordReq>(op.request.body);
    const std::string account = op.who().account;
    check_account_password(op, account, body.password);
    sql::Database& db = op.held();
    sql::Transaction tx(db);
    const std::vector<std::filesystem::path> files = delete_account_data(op, account);
    tx.commit();
    for (const std::filesystem::path& file : files) remove_all_quietly(file);
    op.state.tunnels.forget_account(account);
    return answer_text(Ok{});
}

// ---- two-step codes ----

std::string op_totp_status(Op& op) {
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT totp_secret IS NOT NULL, totp_since FROM accounts WHERE id = ?");
    q.bind_all(op.who().account);
    TotpStatus status;
    if (q.step()) {
        status.enabled = q.int64(0) != 0;
        status.since = status.enabled ? q.int64(1) : 0;
    }
    auto left = db.prepare("SELECT COUNT(*) FROM recovery_codes WHERE account = ? AND used = 0");
    left.bind_all(op.who().account);
    if (status.enabled && left.step()) status.recovery_left = left.int64(0);
    return answer_text(status);
}

std::string op_totp_begin(Op& op) {
    auto body = read_body<PasswordReq>(op.request.body);
    const std::string& account = op.who().account;
    check_account_password(op, account, body.password);
    std::string secret(20, '\0');
    randombytes_buf(secret.data(), secret.size());
    op.held().prepare("UPDATE accounts SET totp_pending = ? WHERE id = ?")
        .bind_all(seal_secret(op.state.key, secret), account)
        .run();
    TotpBegun begun;
    begun.secret = base32_encode(secret);
    const std::string email = account_info(op.held(), account).email;
    begun.uri = "otpauth://totp/Corvane:" + percent_encode(email) + "?secret=" + begun.secret +
                "&issuer=Corvane&algorithm=SHA1&digits=6&period=30";
    sodium_memzero(secret.data(), secret.size());
    return answer_text(begun);
}

std::string op_totp_confirm(Op& op) {
    auto body = read_body<CodeReq>(op.request.body);
    const std::string& account = op.who().account;
    sql::Database& db = op.held();
    check_attempts(db, op.state, "two-step:" + account, 10, 15 * 60);
    std::optional<std::string> secret = account_secret(op, account, "totp_pending");
    if (!secret) throw Error("Start turning on two-step sign-in first.", 409);
    std::optional<int64_t> step = totp_step_matching(*secret, body.code, op.now, 0);
    if (!step) {
        count_attempt(db, op.state, "two-step:" + account, 10, 15 * 60);
        throw Error("That code is not right. Type the newest code your authenticator app shows.", 400);
    }
    sql::Transaction tx(db);
    db.prepare("UPDATE accounts SET totp_secret = totp_pending, totp_pending = NULL, totp_since = ?, totp_last_step = ? "
               "WHERE id = ?")
        .bind_all(op.now, *step, account)
        .run();
    TotpConfirmed confirmed;
    confirmed.recovery = new_recovery_codes(op, account);
    tx.commit();
    return answer_text(confirmed);
}

std::string op_totp_disable(Op& op) {
    auto body = read_body<TotpDisableReq>(op.request.body);
    const std::string& account = op.who().account;
    check_account_password(op, account, body.password);
    if (!take_two_step_code(op, account, body.code, own_two_step_limits(account)))
        throw Error("That code is not right. Type the newest code of your authenticator app, or a recovery code.", 400);
    sql::Database& db = op.held();
    sql::Transaction tx(db);
    db.prepare("UPDATE accounts SET totp_secret = NULL, totp_pending = NULL, totp_since = 0 WHERE id = ?")
        .bind_all(account)
        .run();
    db.prepare("DELETE FROM recovery_codes WHERE account = ?").bind_all(account).run();
    tx.commit();
    return answer_text(Ok{});
}

}  // namespace corvane::account_service
