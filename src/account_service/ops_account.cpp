// The account's record, its devices and computers, invitations, waiting lists, the notes people send
// (kept for the host to read), and the account's hook boxes.
#include <sodium.h>

#include <algorithm>

#include "account_service/ops.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"

namespace corvane::account_service {

namespace {

// 30 days of 86,400 seconds, 2,592,000 in all, added to the time an invitation is made.
constexpr int64_t kInviteLife = 30 * 24 * 60 * 60;
// Reports, feedback and support notes share this allowance, since keep_note counts all three under
// one key per account.
constexpr int kNotesPerDay = 200;

// Packs a list into one column with a newline between entries and none at the end; an empty list
// gives empty text. split_lines undoes it, but only while no entry is empty or holds a newline,
// which op_node_register makes sure of for addresses.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

// Empty lines are dropped, so an empty column reads as an empty list and not as one empty address.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    for_each_line(text, [&](std::string_view line) {
        if (!line.empty()) out.emplace_back(line);
        return true;
    });
    return out;
}

// Spaces, control characters and DEL fail. So do bytes from 0x80 up, whether char is signed (they
// are negative then) or unsigned (not below 0x7F). Empty text passes, so a caller that needs a
// value must test for that itself.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Sessions decide before the device's own mark: an active one gives "connected" even beside
// waiting ones, and a waiting one gives "pending". The signed_out flag only matters when the
// sessions give neither.
std::string device_state(sql::Database& db, const std::string& account, const std::string& node_id, bool signed_out) {
    // The comparison is 1 or 0 in SQLite, so descending order puts an active session first for
    // LIMIT 1 to take.
    auto q = db.prepare("SELECT state FROM sessions WHERE account = ? AND node_id = ? ORDER BY state = 'active' DESC LIMIT 1");
    q.bind_all(account, node_id);
    if (q.step()) {
        const std::string s = q.text(0);
        if (s == "active") return "connected";
        if (s == "pending") return "pending";
    }
    return signed_out ? "signed_out" : "old";
}

// Keeps the request body as it came. The attempt is counted before the insert, so a refusal by
// count_attempt leaves no note behind.
void keep_note(Op& op, std::string_view kind, const std::string& body) {
    sql::Database& db = op.held();
    count_attempt(db, op.state, "notes:" + op.who().account, kNotesPerDay, 24 * 60 * 60);
    db.prepare("INSERT INTO notes(kind, account, created, body) VALUES(?, ?, ?, ?)")
        .bind_all(kind, op.who().account, op.now, body)
        .run();
}

// A public_url in the settings wins over the address this request came to. The base comes out
// ending in a slash whether or not it had one, so op_hook_url can append the script name directly.
std::string public_base(const Op& op) {
    std::string base = op.state.settings.public_url.empty() ? op.request.base_url : op.state.settings.public_url;
    base = std::string(without_trailing_slashes(base)) + "/";
    return base;
}

}  // namespace

// ---- shared ----

void require_own_node(const Op& op, const std::string& node_id) {
    // The id compared is the one the caller signed in with, so naming another device of the same
    // account is refused as well. It needs a caller, which only signed-in operations have.
    if (node_id != op.who().node_id) throw Error("This device signed in as another computer.", 403);
}

AccountInfo account_info(sql::Database& db, const std::string& account) {
    auto q = db.prepare("SELECT id, email, name, share_chats, handle, created FROM accounts WHERE id = ?");
    q.bind_all(account);
    // A caller whose account row is gone is told to sign in (401), not that something was not
    // found.
    if (!q.step()) throw Error("Sign in first", 401);
    AccountInfo info;
    info.id = q.text(0);
    info.email = q.text(1);
    info.name = q.text(2);
    info.share_chats = q.int64(3) != 0;
    info.handle = q.optional_text(4);
    info.created = q.int64(5);
    return info;
}

bool has_device(sql::Database& db, const std::string& account, const std::string& node_id) {
    auto q = db.prepare("SELECT 1 FROM devices WHERE account = ? AND node_id = ?");
    q.bind_all(account, node_id);
    return q.step();
}

// The device's own row is left out of the search, so asking for the name it already has keeps it.
// Otherwise numbers are tried from 2 up: with "Desk" and "Desk (2)" taken, the third becomes "Desk
// (3)". The name is looked up, not reserved, so the caller must store it before letting the
// database go.
std::string unique_device_name(sql::Database& db, const std::string& account, const std::string& node_id,
                               const std::string& wanted) {
    auto taken = [&](const std::string& name) {
        auto q = db.prepare("SELECT 1 FROM devices WHERE account = ? AND node_id <> ? AND name = ?");
        q.bind_all(account, node_id, name);
        return q.step();
    };
    if (!taken(wanted)) return wanted;
    for (int n = 2;; ++n) {
        std::string name = wanted + " (" + std::to_string(n) + ")";
        if (!taken(name)) return name;
    }
}

// Compared in lower case, so "iOS" and "ios" are both phones; an empty or unknown platform counts
// as a desktop.
std::string device_kind(std::string_view platform) {
    const std::string p = ascii_lower(platform);
    if (p == "web") return "browser";
    if (p == "android" || p == "ios" || p == "phone") return "phone";
    return "desktop";
}

std::vector<DeviceEntry> device_entries(Op& op, const std::string& account) {
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT node_id, name, kind, last_seen, version, platform, signed_out FROM devices "
                        "WHERE account = ? ORDER BY last_seen DESC");
    q.bind_all(account);
    std::vector<DeviceEntry> out;
    while (q.step()) {
        DeviceEntry d;
        d.node_id = q.text(0);
        d.name = q.text(1);
        d.kind = q.text(2);
        d.last_seen = q.int64(3);
        d.version = q.text(4);
        d.platform = q.text(5);
        d.state = device_state(db, account, d.node_id, q.int64(6) != 0);
        // Asked of the tunnels, not read from the table: a device can be "connected" (signed in)
        // and still not online.
        d.online = op.state.tunnels.online(account, d.node_id, op.state.options.online_for);
        // caller is null outside signed-in operations, so it is tested before who() dereferences
        // it; no entry is marked then.
        d.this_device = op.caller && d.node_id == op.who().node_id;
        out.push_back(std::move(d));
    }
    return out;
}

// File names are gathered before anything is deleted, while the rows that hold them can still be
// read. Nothing is removed from disk here, because a transaction that fails would bring back rows
// whose files were gone.
std::vector<std::filesystem::path> delete_account_data(Op& op, const std::string& account) {
    sql::Database& db = op.held();
    std::vector<std::filesystem::path> files;
    auto backup = db.prepare("SELECT file FROM backups WHERE account = ?");
    backup.bind_all(account);
    if (backup.step()) files.push_back(op.state.dir / "backups" / backup.text(0));
    auto uploads = db.prepare("SELECT id FROM uploads WHERE account = ?");
    uploads.bind_all(account);
    while (uploads.step()) files.push_back(op.state.dir / "uploads" / uploads.text(0));
    // A shared chat the account owns passes to the longest member who stays, as when its owner
    // leaves it; only a chat nobody else is in goes with the account.
    std::vector<std::string> owned;
    // The ids are collected first because the loop below changes owner, the very column this query
    // filters on; updating it while the query is still stepping could disturb the walk.
    auto chats = db.prepare("SELECT id FROM shared_chats WHERE owner = ?");
    chats.bind_all(account);
    while (chats.step()) owned.push_back(chats.text(0));
    for (const std::string& chat : owned) {
        // If A owns the chat, B's row comes next with member 0 and C's after it with member 1,
        // deleting A hands the chat to C. When no row is found, the owner is left as it is.
        auto next = db.prepare(
            "SELECT account FROM shared_members WHERE chat = ? AND member = 1 AND account <> ? ORDER BY rowid LIMIT 1");
        next.bind_all(chat, account);
        if (next.step()) db.prepare("UPDATE shared_chats SET owner = ? WHERE id = ?").bind_all(next.text(0), chat).run();
    }
    db.prepare("DELETE FROM shared_wraps WHERE account = ?").bind_all(account).run();
    db.prepare("DELETE FROM notes WHERE account = ?").bind_all(account).run();
    // This must come after the change of owners, or chats that pass to someone else would still
    // name this account when its row goes.
    db.prepare("DELETE FROM accounts WHERE id = ?").bind_all(account).run();
    return files;
}

// ---- the account ----

std::string op_me(Op& op) {
    MeAnswer me;
    me.account = account_info(op.held(), op.who().account);
    // True only while sign-up asks for an invitation code; "open" and "closed" both give false.
    me.invites.allowed = op.state.settings.signup == "invite";
    return answer_text(me);
}

std::string op_export(Op& op) {
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    ExportAnswer out;
    out.account = account_info(db, account);
    out.devices = device_entries(op, account);
    out.people = people_of(op).people;
    auto invites = db.prepare("SELECT code, used_by IS NOT NULL, disabled, expires, note FROM invites WHERE account = ?");
    invites.bind_all(account);
    while (invites.step())
        out.invites.push_back(InviteCode{invites.text(0), invites.int64(1) != 0, invites.int64(2) != 0, invites.int64(3),
                                         invites.text(4)});
    // The backup is described by size, time and note, and shared chats below by their number; the
    // contents of neither are part of the export.
    auto backup = db.prepare("SELECT size, updated, note FROM backups WHERE account = ?");
    backup.bind_all(account);
    if (backup.step()) out.backup = BackupDescription{static_cast<uint64_t>(backup.int64(0)), backup.int64(1), backup.text(2)};
    auto notify = db.prepare("SELECT feature FROM notify WHERE account = ? ORDER BY feature");
    notify.bind_all(account);
    while (notify.step()) out.notify.push_back(notify.text(0));
    auto shared = db.prepare("SELECT COUNT(*) FROM shared_members WHERE account = ? AND member = 1");
    shared.bind_all(account);
    if (shared.step()) out.shared_chats = shared.int64(0);
    out.exported = op.now;
    return answer_text(out);
}

// ---- devices and computers ----

std::string op_devices(Op& op) {
    DevicesAnswer answer;
    answer.devices = device_entries(op, op.who().account);
    auto q = op.held().prepare("SELECT approve_new FROM accounts WHERE id = ?");
    q.bind_all(op.who().account);
    // step() is tested before the column is read, so a missing account row gives false.
    answer.approve_new = q.step() && q.int64(0) != 0;
    return answer_text(answer);
}

std::string op_device_rename(Op& op) {
    auto body = read_body<RenameReq>(op.request.body);
    const std::string name = checked_name(body.name, "a name for the device");
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    // An UPDATE that matches no row succeeds silently, so the device is looked up first to give a
    // 404 instead of a false success.
    if (!has_device(db, account, body.node_id)) throw Error("That device is not on your account.", 404);
    // The new name and its event are committed together, so no event tells of a rename that was
    // not stored.
    sql::Transaction tx(db);
    db.prepare("UPDATE devices SET name = ? WHERE account = ? AND node_id = ?").bind_all(name, account, body.node_id).run();
    EventData data;
    data.name = name;
    data.node_id = body.node_id;
    add_event(db, account, "renamed", op.now, answer_text(data));
    tx.commit();
    return answer_text(RenameAnswer{true, name});
}

// Ends another device's sessions, active or waiting, but keeps its row, so it stays in the list as
// "signed_out" until op_node_forget removes it. The changes and their event commit together.
std::string op_device_signout(Op& op) {
    auto body = read_body<NodeIdReq>(op.request.body);
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    if (body.node_id == op.who().node_id) throw Error("Sign this device out with Sign out.", 400);
    if (!has_device(db, account, body.node_id)) throw Error("That device is not on your account.", 404);
    sql::Transaction tx(db);
    db.prepare("DELETE FROM sessions WHERE account = ? AND node_id = ?").bind_all(account, body.node_id).run();
    // Leaves no sign-in of this device waiting for a decision once its sessions are gone.
    db.prepare("UPDATE approvals SET status = 'denied' WHERE account = ? AND node_id = ? AND status = 'waiting'")
        .bind_all(account, body.node_id)
        .run();
    // approved = 0 keeps the device out of op_nodes until it is approved again; signed_out = 1 is
    // what device_state falls back on once no session is left.
    db.prepare("UPDATE devices SET signed_out = 1, approved = 0 WHERE account = ? AND node_id = ?")
        .bind_all(account, body.node_id)
        .run();
    auto name = db.prepare("SELECT name FROM devices WHERE account = ? AND node_id = ?");
    name.bind_all(account, body.node_id);
    EventData data;
    if (name.step()) data.name = name.text(0);
    data.node_id = body.node_id;
    add_event(db, account, "signed_out", op.now, answer_text(data));
    tx.commit();
    return answer_text(Ok{});
}

std::string op_nodes(Op& op) {
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    // A computer is listed when it has registered, is approved and has an active session, so one
    // that registered while its sign-in is pending does not show yet. EXISTS gives one row per
    // device however many sessions it has; a join would repeat it.
    auto q = db.prepare(
        "SELECT d.node_id, d.name, d.kind, d.wrapped_key, d.addresses, d.version, d.platform FROM devices d "
        "WHERE d.account = ? AND d.registered = 1 AND d.approved = 1 AND EXISTS (SELECT 1 FROM sessions s WHERE "
        "s.account = d.account AND s.node_id = d.node_id AND s.state = 'active') ORDER BY d.name");
    q.bind_all(account);
    NodesAnswer answer;
    while (q.step()) {
        NodeEntry n;
        n.node_id = q.text(0);
        n.name = q.text(1);
        n.kind = q.text(2);
        n.wrapped_key = q.text(3);
        n.addresses = split_lines(q.text_view(4));
        n.version = q.text(5);
        n.platform = q.text(6);
        n.online = op.state.tunnels.online(account, n.node_id, op.state.options.online_for);
        answer.nodes.push_back(std::move(n));
    }
    return answer_text(answer);
}

std::string op_node_forget(Op& op) {
    auto body = read_body<NodeIdReq>(op.request.body);
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    if (!has_device(db, account, body.node_id)) throw Error("That device is not on your account.", 404);
    // false will do for signed_out, as "connected" comes from the sessions alone. A waiting
    // sign-in does not stop the removal; its session is deleted below.
    if (device_state(db, account, body.node_id, false) == "connected")
        throw Error("That device is still signed in. Sign it out first.", 409);
    sql::Transaction tx(db);
    db.prepare("DELETE FROM sessions WHERE account = ? AND node_id = ?").bind_all(account, body.node_id).run();
    db.prepare("DELETE FROM devices WHERE account = ? AND node_id = ?").bind_all(account, body.node_id).run();
    db.prepare("DELETE FROM mailbox WHERE account = ? AND node_id = ?").bind_all(account, body.node_id).run();
    // The old hook address stops working with this: push_to_account_box then answers 404, and
    // op_hook_url makes a new box if the device comes back.
    db.prepare("DELETE FROM hook_boxes WHERE account = ? AND node_id = ?").bind_all(account, body.node_id).run();
    tx.commit();
    return answer_text(Ok{});
}

// Can be called repeatedly: a missing device row is made first, then each call overwrites the
// port, addresses, sealed key and version. Addresses and key are checked before the database is
// touched.
std::string op_node_register(Op& op) {
    auto body = read_body<NodeRegisterReq>(op.request.body);
    require_own_node(op, body.node_id);
    if (body.addresses.size() > 32) throw Error("A computer gives at most 32 addresses.", 400);
    // visible_ascii also keeps out the newline that separates addresses in the column. The empty
    // test is needed beside it, since empty text passes there and split_lines would drop the
    // entry. With 32 addresses of 100 characters the column holds at most 3,231.
    for (const std::string& a : body.addresses)
        if (a.empty() || a.size() > 100 || !visible_ascii(a)) throw Error("An address is not one.", 400);
    // An empty sealed key is accepted, and the update below then stores it over an earlier one.
    if (body.wrapped_key.size() > 4096 || (!body.wrapped_key.empty() && !visible_ascii(body.wrapped_key)))
        throw Error("The sealed key is not one.", 400);
    const std::string version(utf8_cut(body.version, 40));
    const std::string platform(utf8_cut(body.platform, 40));
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    // A sign-in still waiting registers a new device only: one that gives the id of a device let in
    // before, without its secret, must not change where that device is reached or its sealed key.
    if (op.who().state == "pending") {
        auto known = db.prepare("SELECT approved FROM devices WHERE account = ? AND node_id = ?");
        known.bind_all(account, body.node_id);
        if (known.step() && known.int64(0) != 0) throw Error("This device waits for an approval.", 403);
    }
    // Only a device without a row takes its name from the request; one that has a row keeps its
    // name, so a rename made with op_device_rename outlives later registrations.
    if (!has_device(db, account, body.node_id)) {
        const std::string name = body.name.empty() ? "Computer" : checked_name(body.name, "the computer's name");
        db.prepare("INSERT INTO devices(account, node_id, name, kind, platform, last_seen) VALUES(?, ?, ?, ?, ?, ?)")
            .bind_all(account, body.node_id, unique_device_name(db, account, body.node_id, name), device_kind(platform),
                      platform, op.now)
            .run();
    }
    // An empty platform keeps the stored one, which is why platform is bound twice: once for the
    // test and once as the new value. The name and kind are not touched.
    db.prepare("UPDATE devices SET registered = 1, port = ?, addresses = ?, wrapped_key = ?, version = ?, "
               "platform = CASE WHEN ? = '' THEN platform ELSE ? END, last_seen = ? WHERE account = ? AND node_id = ?")
        .bind_all(body.port, joined_lines(body.addresses), body.wrapped_key, version, platform, platform, op.now, account,
                  body.node_id)
        .run();
    // Read back because the stored name can differ from the one sent: a second "Desk" is kept as
    // "Desk (2)", and a renamed device has its newer name.
    auto name = db.prepare("SELECT name FROM devices WHERE account = ? AND node_id = ?");
    name.bind_all(account, body.node_id);
    RegisterAnswer answer;
    if (name.step()) answer.display_name = name.text(0);
    return answer_text(answer);
}

// ---- invitations ----

std::string op_invite_list(Op& op) {
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    InviteList list;
    auto q = db.prepare("SELECT code, used_by IS NOT NULL, disabled, expires, note FROM invites WHERE account = ? "
                        "ORDER BY created DESC");
    q.bind_all(account);
    while (q.step())
        list.codes.push_back(InviteCode{q.text(0), q.int64(1) != 0, q.int64(2) != 0, q.int64(3), q.text(4)});
    // Used, disabled and expired codes count too. With 5 allowed and 3 made, 2 remain; if the
    // setting then drops to 2, the -1 is held at 0. The casts to signed come first, as an unsigned
    // subtraction would wrap to a huge number.
    list.invites.remaining =
        std::max<int64_t>(0, static_cast<int64_t>(op.state.settings.invites_per_account) - static_cast<int64_t>(list.codes.size()));
    list.invites.codes = list.codes;
    return answer_text(list);
}

std::string op_invite_create(Op& op) {
    auto body = read_body<NoteReq>(op.request.body);
    const std::string note(utf8_cut(trim_whitespace(body.note), 200));
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    // Counts every code the account has in the table, so one that was used or has expired does not
    // free its place. With 5 allowed, the fifth is made at a count of 4 and the sixth is refused.
    // The lock stays held through the insert, so two requests cannot both take the last place.
    auto made = db.prepare("SELECT COUNT(*) FROM invites WHERE account = ?");
    made.bind_all(account);
    if (made.step() && made.int64(0) >= op.state.settings.invites_per_account)
        throw Error("No invitations are left for this account.", 403);
    // I, O, 0 and 1, which are easily mixed up, are left out. That leaves 32 signs, so ten draws
    // give 2^50 possible codes, written as CVN-, five signs, a dash and five more.
    constexpr std::string_view kLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code = "CVN-";
    for (int i = 0; i < 10; ++i) {
        if (i == 5) code += '-';
        // libsodium's random source picks every sign with equal chance, so a code cannot be worked
        // out from earlier ones.
        code += kLetters[randombytes_uniform(static_cast<uint32_t>(kLetters.size()))];
    }
    db.prepare("INSERT INTO invites(code, account, note, created, expires) VALUES(?, ?, ?, ?, ?)")
        .bind_all(code, account, note, op.now, op.now + kInviteLife)
        .run();
    InviteMade answer;
    answer.codes.push_back(InviteCode{code, false, false, op.now + kInviteLife, note});
    return answer_text(answer);
}

// ---- waiting lists ----

namespace {

std::vector<std::string> features_of(sql::Database& db, const std::string& account) {
    auto q = db.prepare("SELECT feature FROM notify WHERE account = ? ORDER BY feature");
    q.bind_all(account);
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
}

}  // namespace

std::string op_notify_status(Op& op) { return answer_text(NotifyStatus{features_of(op.held(), op.who().account)}); }

std::string op_notify_join(Op& op) {
    auto body = read_body<NotifyReq>(op.request.body);
    if (!plain_name(body.feature, 40)) throw Error("There is no such feature.", 400);
    sql::Database& db = op.held();
    // Leaving a list the account is not on deletes nothing, and OR IGNORE lets a join pass when
    // the pair is already stored. The answer reads the list again, so it shows the state after the
    // change.
    if (body.leave)
        db.prepare("DELETE FROM notify WHERE account = ? AND feature = ?").bind_all(op.who().account, body.feature).run();
    else
        db.prepare("INSERT OR IGNORE INTO notify(account, feature) VALUES(?, ?)").bind_all(op.who().account, body.feature).run();
    return answer_text(NotifyAnswer{true, features_of(db, op.who().account)});
}

// ---- what the service tells every node ----

std::string op_content(Op&) { return answer_text(ContentAnswer{}); }

// ---- notes for the host ----

std::string op_report(Op& op) {
    auto body = read_body<ReportReq>(op.request.body);
    keep_note(op, "report", op.request.body);
    return answer_text(Ok{});
}

std::string op_feedback(Op& op) {
    keep_note(op, "feedback", op.request.body);
    return answer_text(Ok{});
}

std::string op_support(Op& op) {
    auto body = read_body<SupportReq>(op.request.body);
    // Blanks alone count as no text, but a picture or a recording is enough by itself. Refusing
    // before keep_note means an empty note does not use up the day's allowance.
    if (trim_whitespace(body.text).empty() && body.audio.empty() && body.picture.empty())
        throw Error("Type what you want to tell first.", 400);
    keep_note(op, "support", op.request.body);
    return answer_text(Ok{});
}

// ---- hook boxes ----

std::string op_hook_url(Op& op) {
    auto body = read_body<NodeIdReq>(op.request.body);
    require_own_node(op, body.node_id);
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    // A device's box is made at its first call and found again by later ones, so an address
    // already given out stays good. Only the box name is stored; the base is put before it each
    // time, so a new public_url shows at the next call.
    auto q = db.prepare("SELECT box FROM hook_boxes WHERE account = ? AND node_id = ?");
    q.bind_all(account, body.node_id);
    std::string box;
    if (q.step()) {
        box = q.text(0);
    } else {
        box = new_token("box-");
        db.prepare("INSERT INTO hook_boxes(box, account, node_id) VALUES(?, ?, ?)").bind_all(box, account, body.node_id).run();
    }
    return answer_text(HookUrl{public_base(op) + "hook.php?box=" + box});
}

std::string op_hook_drain(Op& op) {
    auto body = read_body<NodeIdReq>(op.request.body);
    require_own_node(op, body.node_id);
    sql::Database& db = op.held();
    HookDrain drained;
    auto box = db.prepare("SELECT box FROM hook_boxes WHERE account = ? AND node_id = ?");
    box.bind_all(op.who().account, body.node_id);
    // A device that never asked for a hook address has no box yet; that is an empty answer, not an
    // error.
    if (!box.step()) return answer_text(drained);
    const std::string name = box.text(0);
    sql::Transaction tx(db);
    // Oldest first and at most 100 a call, so 250 waiting requests take three calls.
    auto items = db.prepare("SELECT id, body FROM hook_items WHERE box = ? ORDER BY id LIMIT 100");
    items.bind_all(name);
    int64_t up_to = 0;
    while (items.step()) {
        up_to = items.int64(0);
        drained.events.push_back(HookItem{items.text(1)});
    }
    // up_to is the last id handed over, so requests beyond the first 100 stay for the next call.
    // With nothing waiting it is still 0, and the box has no rows to delete.
    db.prepare("DELETE FROM hook_items WHERE box = ? AND id <= ?").bind_all(name, up_to).run();
    tx.commit();
    return answer_text(drained);
}

// Nothing here uses who(), so it works without a signed-in caller; the box name alone picks the
// box.
void push_to_account_box(Op& op, const std::string& box) {
    // op_hook_drain hands the body on inside a JSON answer, and JSON text has to be valid UTF-8.
    if (!utf8_valid(op.request.body)) throw Error("A posted request must be text.", 400);
    sql::Database& db = op.held();
    auto known = db.prepare("SELECT 1 FROM hook_boxes WHERE box = ?");
    known.bind_all(box);
    if (!known.step()) throw Error("There is no such hook box.", 404);
    // Each request counts its row too, so that empty ones fill the box as well.
    auto size = db.prepare(
        "SELECT COALESCE(SUM(LENGTH(CAST(body AS BLOB))), 0) + COUNT(*) * ? FROM hook_items WHERE box = ?");
    // The cast to BLOB makes LENGTH count bytes; for text SQLite counts characters, and a two-byte
    // letter would weigh 1. COALESCE covers an empty box, where SUM gives NULL.
    size.bind_all(static_cast<int64_t>(kItemRowBytes), box);
    const int64_t held = size.step() ? size.int64(0) : 0;
    // The new request is weighed with its row before it is stored, and filling the box exactly is
    // allowed. The default 16 MiB is 16,777,216 bytes, so 65,536 empty requests at 256 each fit
    // and the next is refused.
    if (static_cast<uint64_t>(held) + op.request.body.size() + kItemRowBytes > op.state.settings.hook_box_max_bytes)
        throw Error("That hook box is full; its computer has not collected it for a while.", 413);
    db.prepare("INSERT INTO hook_items(box, body, created) VALUES(?, ?, ?)").bind_all(box, op.request.body, op.now).run();
}

}  // namespace corvane::account_service
