// What the account keeps for its computers: the mailbox of each computer, the one sealed backup, the
// people of the account with their keys, and the shared chats (sealed: the service never holds a key
// that opens them).
#include <sodium.h>

#include <algorithm>

#include "account_service/ops.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"

namespace corvane::account_service {

namespace {

// part_size and op_backup_begin both divide by this number, so the sender has to cut its backup
// into the same 4 MiB pieces. Changing it would make the stored part counts of open uploads
// disagree with their sizes.
constexpr uint64_t kBackupPart = 4 * 1024 * 1024;
// Thirty days in seconds. op_mail_put applies it when it stores an item, so an old item stays
// until something new is put for the account.
constexpr int64_t kMailLife = 30 * 24 * 60 * 60;
// One day in seconds, applied by drop_old_uploads when the account begins another backup.
constexpr int64_t kUploadLife = 24 * 60 * 60;
constexpr size_t kSealedLimit = 64 * 1024;

// Upper-case digits are refused because op_backup_end compares digests as plain text, so a digest
// may have one spelling only.
bool hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length is tested before decoding, so an oversized text is never decoded. The limit counts
// base64 characters and not the bytes they stand for: 32 bytes take 44 characters with padding.
// Empty text is refused.
bool base64_text(std::string_view text, size_t max) {
    return !text.empty() && text.size() <= max && base64_decode(text).has_value();
}

}  // namespace

// ---- the mailbox ----

std::string op_mail_list(Op& op) {
    auto body = read_body<MailListReq>(op.request.body);
    require_own_node(op, body.node_id);
    // Oldest first, with the name deciding between items of the same second. Past 1000 items, the
    // rest come into view once the first ones have been deleted with op_mail_del.
    auto q = op.held().prepare("SELECT name FROM mailbox WHERE account = ? AND node_id = ? ORDER BY created, name LIMIT 1000");
    q.bind_all(op.who().account, body.node_id);
    MailList list;
    while (q.step()) list.items.push_back(q.text(0));
    return answer_text(list);
}

// Reading leaves the item in place; it goes through op_mail_del, a newer item of the same name, or
// age. A computer that fails halfway through handling an item can therefore fetch it again.
std::string op_mail_get(Op& op) {
    auto body = read_body<MailItemReq>(op.request.body);
    require_own_node(op, body.node_id);
    auto q = op.held().prepare("SELECT data FROM mailbox WHERE account = ? AND node_id = ? AND name = ?");
    q.bind_all(op.who().account, body.node_id, body.name);
    if (!q.step()) throw Error("no such item", 404);
    return answer_text(MailData{q.text(0)});
}

std::string op_mail_put(Op& op) {
    auto body = read_body<MailPutReq>(op.request.body);
    if (!plain_name(body.name)) throw Error("A mailbox item's name is letters, digits, \".\", \"_\" and \"-\".", 400);
    if (!utf8_valid(body.data)) throw Error("A mailbox item must be text.", 400);
    sql::Database& db = op.held();
    const std::string& account = op.who().account;
    // The target may be any computer of the account, not just the calling one: this is how one
    // computer leaves something for another.
    if (!has_device(db, account, body.to)) throw Error("That computer is not on your account.", 404);
    // Pruning, replacing, measuring and inserting form one transaction. The refusal for a full
    // mailbox throws before the commit.
    sql::Transaction tx(db);
    // Expired items of the whole account go first, whichever computer they were for, because the
    // room measured below is shared by all of the account's computers.
    db.prepare("DELETE FROM mailbox WHERE account = ? AND created < ?").bind_all(account, op.now - kMailLife).run();
    // An item of the same name for the same computer is replaced. It goes before the sum is taken,
    // so the old copy does not count against the new one.
    db.prepare("DELETE FROM mailbox WHERE account = ? AND node_id = ? AND name = ?").bind_all(account, body.to, body.name).run();
    // Each item counts its row too, so that empty items fill the room as well.
    auto used = db.prepare(
        "SELECT COALESCE(SUM(LENGTH(CAST(data AS BLOB))), 0) + COUNT(*) * ? FROM mailbox WHERE account = ?");
    // LENGTH of a text counts characters, so the cast to BLOB is what makes the sum count bytes.
    // COALESCE turns the NULL sum of an empty mailbox into 0. Two items of 100 and 0 bytes give
    // 100 + 2 * kItemRowBytes.
    used.bind_all(static_cast<int64_t>(kItemRowBytes), account);
    const uint64_t held = used.step() ? static_cast<uint64_t>(used.int64(0)) : 0;
    // The new item is charged by the same measure as the stored ones, its bytes plus one row.
    // Reaching the limit exactly is still allowed.
    if (held + body.data.size() + kItemRowBytes > op.state.settings.mailbox_max_bytes)
        throw Error("The account's mailbox is full: your other computers have not collected it for a while.", 413);
    db.prepare("INSERT INTO mailbox(account, node_id, name, data, created) VALUES(?, ?, ?, ?, ?)")
        .bind_all(account, body.to, body.name, body.data, op.now)
        .run();
    tx.commit();
    return answer_text(Ok{});
}

// Deleting an item that is already gone also answers Ok, so a computer can repeat the request
// after a lost answer.
std::string op_mail_del(Op& op) {
    auto body = read_body<MailItemReq>(op.request.body);
    require_own_node(op, body.node_id);
    op.held()
        .prepare("DELETE FROM mailbox WHERE account = ? AND node_id = ? AND name = ?")
        .bind_all(op.who().account, body.node_id, body.name)
        .run();
    return answer_text(Ok{});
}

// ---- the backup ----

namespace {

// What op_backup_begin was told about a backup. Parts are measured against it as they arrive, and
// the joined file again at the end.
struct Upload {
    uint64_t size = 0;
    uint32_t parts = 0;
    std::string sha256;
};

// The account is part of the condition, so the id of another account's upload gives the same empty
// result as an unknown id.
std::optional<Upload> upload_of(sql::Database& db, const std::string& account, const std::string& id) {
    auto q = db.prepare("SELECT size, parts, sha256 FROM uploads WHERE id = ? AND account = ?");
    q.bind_all(id, account);
    if (!q.step()) return std::nullopt;
    return Upload{static_cast<uint64_t>(q.int64(0)), static_cast<uint32_t>(q.int64(1)), q.text(2)};
}

// Every part but the last is full. A 10 MiB backup has 3 parts: 0 and 1 hold 4 MiB, and part 2
// holds 10 - 2 * 4 = 2 MiB. It needs parts of at least 1 and an index below parts; op_backup_begin
// ensures the first by refusing a size of 0.
uint64_t part_size(const Upload& u, uint32_t index) {
    return index + 1 < u.parts ? kBackupPart : u.size - uint64_t(u.parts - 1) * kBackupPart;
}

// The id becomes a directory name here, so callers must first have found it with upload_of. The
// ids in that table come from new_uuid_v4_hex, never from a request.
std::filesystem::path part_file(const State& state, const std::string& id, uint32_t index) {
    return state.dir / "uploads" / id / (std::to_string(index) + ".part");
}

// The account's uploads that were left unfinished for a day go, with their parts.
void drop_old_uploads(Op& op, const std::string& account) {
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT id FROM uploads WHERE account = ? AND created < ?");
    q.bind_all(account, op.now - kUploadLife);
    // The ids are gathered before anything is deleted, so that the query is not still stepping
    // through the table while its rows are removed.
    std::vector<std::string> ids;
    while (q.step()) ids.push_back(q.text(0));
    for (const std::string& id : ids) {
        // The row goes before the files. If the removal of the files fails, there are leftover
        // files but no upload that looks usable and lacks its parts.
        db.prepare("DELETE FROM uploads WHERE id = ?").bind_all(id).run();
        remove_all_quietly(op.state.dir / "uploads" / id);
    }
}

}  // namespace

// Starts an upload in three steps: this call announces size, part count and digest and hands out
// an id, store_backup_part takes the parts, and op_backup_end joins them. The account's current
// backup is not touched until the last step.
std::string op_backup_begin(Op& op) {
    auto body = read_body<BackupBeginReq>(op.request.body);
    const uint64_t max = op.state.settings.backup_max_bytes;
    if (body.size == 0) throw Error("The backup is empty.", 400);
    if (body.size > max)
        throw Error("The backup is larger than this account service keeps (" + human_size(max) + ").", 413);
    // Division rounded up: exactly 4 MiB gives 1 part, one byte more gives 2. The size has been
    // held against the maximum before this sum. part_size relies on this match to work out the
    // last part.
    if (body.parts != (body.size + kBackupPart - 1) / kBackupPart)
        throw Error("The backup's parts do not fit its size (parts of 4 MiB).", 400);
    if (!hex_digest(body.sha256)) throw Error("The backup's sha256 is not 64 lower-case hexadecimal digits.", 400);
    const std::string& account = op.who().account;
    // This comes before the count below, so that uploads abandoned over a day ago do not use up
    // the two places.
    drop_old_uploads(op, account);
    sql::Database& db = op.held();
    auto open_now = db.prepare("SELECT COUNT(*) FROM uploads WHERE account = ?");
    open_now.bind_all(account);
    // Two uploads may be open at once; a third is refused until one is ended or has grown old
    // enough to be dropped.
    if (open_now.step() && open_now.int64(0) >= 2)
        throw Error("Two backups of this account are being uploaded already. Try again later.", 429);
    const std::string id = new_uuid_v4_hex();
    // The directory is made before the row, so that by the time an id can be looked up its parts
    // have somewhere to go.
    create_private_dir(op.state.dir / "uploads" / id);
    db.prepare("INSERT INTO uploads(id, account, size, parts, sha256, created) VALUES(?, ?, ?, ?, ?, ?)")
        .bind_all(id, account, body.size, body.parts, body.sha256, op.now)
        .run();
    return answer_text(BackupBegun{id});
}

// Stores one part under its index. Parts may come in any order, and the database does not record
// which have arrived: op_backup_end finds out by reading the files.
void store_backup_part(Op& op, const std::string& id, const std::string& index_text) {
    std::optional<Upload> upload = upload_of(op.held(), op.who().account, id);
    if (!upload) throw Error("There is no such upload (it may have been left for more than a day).", 404);
    uint32_t index = 0;
    // The index arrives as text. Nine digits at most keep it below 1,000,000,000, which fits in 32
    // bits, so std::stoul cannot throw and the cast loses nothing. Signs and spaces are refused
    // too, which std::stoul alone would let pass.
    const bool number = !index_text.empty() && index_text.size() <= 9 &&
                        std::all_of(index_text.begin(), index_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number) index = static_cast<uint32_t>(std::stoul(index_text));
    if (!number || index >= upload->parts) throw Error("That part is not one of the upload's.", 400);
    // The exact size is required, so a part that was cut short is refused now and not only when
    // the whole is joined.
    if (op.request.body.size() != part_size(*upload, index))
        throw Error("That part does not have the size its upload announced.", 400);
    // All that is needed from the database has been read, so the lock is given up before as much
    // as 4 MiB goes to disk, and other requests need not wait for it.
    op.lock.unlock();
    write_file_atomic(part_file(op.state, id, index), op.request.body, 0600);
}

// Joins the parts into a new file, checks it, points the account's row at it and only then removes
// the previous backup. The order matters: until the commit of the row, the previous backup is the
// one that counts.
std::string op_backup_end(Op& op) {
    auto body = read_body<BackupEndReq>(op.request.body);
    const std::string& account = op.who().account;
    std::optional<Upload> upload = upload_of(op.held(), account, body.id);
    if (!upload) throw Error("There is no such upload (it may have been left for more than a day).", 404);
    // The join may read and write a great deal, so it runs without the lock. It works from the
    // copy in upload, and the name of the previous backup is looked up only afterwards, since
    // another request may have changed it meanwhile.
    op.lock.unlock();
    // The parts joined, checked against what the upload announced.
    const std::string file = account + "-" + body.id + ".cvnb";
    // The file name holds the upload's id, so a new backup is written beside the previous one and
    // not over it.
    const std::filesystem::path target = op.state.dir / "backups" / file;
    {
        // A temporary file of this join's own: two ends of one upload never write into each other's.
        // Committed (on disk, in place) before the row points at it and the previous backup goes;
        // any failure on the way leaves the previous backup as it was.
        AtomicFileWriter out(target, AtomicWriteOptions{.mode = 0600, .temp = TempName::fresh});
        // The digest is built while the parts are copied, so each part is read once and no more
        // than one is in memory at a time.
        crypto_hash_sha256_state hash;
        crypto_hash_sha256_init(&hash);
        uint64_t total = 0;
        for (uint32_t i = 0; i < upload->parts; ++i) {
            std::optional<std::string> part = read_file_if_exists(part_file(op.state, body.id, i));
            // Here a part that never arrived comes to light, as does a file that is not of the
            // expected size. The throw leaves before out.commit(), and the upload's row stays, so
            // the missing part can still be sent and the end asked for again.
            if (!part || part->size() != part_size(*upload, i))
                throw Error("The upload is missing part " + std::to_string(i) + ".", 400);
            crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(part->data()), part->size());
            out.write(*part);
            total += part->size();
        }
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&hash, digest);
        const std::string got = hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
        // The digest covers the parts in index order, so two parts sent under each other's index
        // are caught here even when their sizes are equal.
        if (total != upload->size || got != upload->sha256)
            throw Error("The uploaded backup does not match its sha256; nothing was kept. Try again.", 400);
        out.commit();
    }
    sql::Database& db = op.held();
    std::string old_file;
    {
        // Read before the row is replaced, because afterwards the name of the previous file would
        // be known nowhere.
        auto old = db.prepare("SELECT file FROM backups WHERE account = ?");
        old.bind_all(account);
        if (old.step()) old_file = old.text(0);
    }
    const std::string note(utf8_cut(body.note, 200));
    {
        // The new backup's row appears and the upload's row goes in one commit, so an upload is
        // not left open after its backup has been recorded.
        sql::Transaction tx(db);
        db.prepare("INSERT OR REPLACE INTO backups(account, file, size, sha256, updated, note) VALUES(?, ?, ?, ?, ?, ?)")
            .bind_all(account, file, upload->size, upload->sha256, op.now, note)
            .run();
        db.prepare("DELETE FROM uploads WHERE id = ?").bind_all(body.id).run();
        tx.commit();
    }
    // The old file goes after the commit, so the row never points at a file this method has
    // already removed. If the same upload is ended twice at once, both ends use the same file
    // name; without the comparison the second would delete the backup just stored.
    if (!old_file.empty() && old_file != file) remove_all_quietly(op.state.dir / "backups" / old_file);
    remove_all_quietly(op.state.dir / "uploads" / body.id);
    return answer_text(BackupStored{true, upload->size, op.now});
}

// The size limit is answered even when there is no backup, so a computer can learn it before its
// first upload. In that case the backup field is left as it was constructed.
std::string op_backup_info(Op& op) {
    BackupInfo info;
    info.max_bytes = op.state.settings.backup_max_bytes;
    auto q = op.held().prepare("SELECT size, updated, note FROM backups WHERE account = ?");
    q.bind_all(op.who().account);
    if (q.step()) info.backup = BackupDescription{static_cast<uint64_t>(q.int64(0)), q.int64(1), q.text(2)};
    return answer_text(info);
}

std::string op_backup_delete(Op& op) {
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT file FROM backups WHERE account = ?");
    q.bind_all(op.who().account);
    // Having no backup counts as success, so the request can be repeated.
    if (!q.step()) return answer_text(Ok{});
    const std::string file = q.text(0);
    // The row goes first: a failure after it leaves an unused file, while the other order could
    // leave a row naming a file that is gone.
    db.prepare("DELETE FROM backups WHERE account = ?").bind_all(op.who().account).run();
    remove_all_quietly(op.state.dir / "backups" / file);
    return answer_text(Ok{});
}

// Gives the path alone and does not open the file or check that it exists. The account's own row
// supplies the name, so no part of the path comes from the request.
std::filesystem::path stored_backup_file(Op& op) {
    auto q = op.held().prepare("SELECT file FROM backups WHERE account = ?");
    q.bind_all(op.who().account);
    if (!q.step()) throw Error("There is no backup to restore.", 404);
    return op.state.dir / "backups" / q.text(0);
}

// ---- people ----

namespace {

struct PersonRow {
    std::optional<std::string> name;
    std::optional<std::string> handle;
    std::optional<std::string> public_key;
};

PersonRow person_row(sql::Database& db, const std::string& account) {
    // The LEFT JOIN keeps accounts that have not stored a key pair yet: their name and handle are
    // still found, and public_key stays empty. An unknown account gives a row with all three
    // fields empty.
    auto q = db.prepare("SELECT a.name, a.handle, k.public FROM accounts a LEFT JOIN people_keys k ON k.account = a.id "
                        "WHERE a.id = ?");
    q.bind_all(account);
    PersonRow row;
    if (q.step()) {
        row.name = q.text(0);
        row.handle = q.optional_text(1);
        row.public_key = q.optional_text(2);
    }
    return row;
}

// One direction is enough to ask about, because link_both writes an accepted link as two rows.
bool are_people(sql::Database& db, const std::string& a, const std::string& b) {
    auto q = db.prepare("SELECT 1 FROM people_links WHERE a = ? AND b = ? AND state = 'accepted'");
    q.bind_all(a, b);
    return q.step();
}

// The second row lets either person find the other by looking up their own account in column a.
// The replacement also turns a waiting invitation between the two into an accepted link.
void link_both(sql::Database& db, const std::string& a, const std::string& b) {
    db.prepare("INSERT OR REPLACE INTO people_links(a, b, state) VALUES(?, ?, 'accepted')").bind_all(a, b).run();
    db.prepare("INSERT OR REPLACE INTO people_links(a, b, state) VALUES(?, ?, 'accepted')").bind_all(b, a).run();
}

}  // namespace

// Builds the list in four groups: accepted, incoming, outgoing and invited by e-mail. An
// invitation is a single row from inviter to invited, so the same row is outgoing for one and
// incoming for the other.
PeopleList people_of(Op& op) {
    sql::Database& db = op.held();
    const std::string& me = op.who().account;
    PeopleList list;
    list.handle = account_info(db, me).handle;
    auto add = [&](const std::string& account, const char* state) {
        PersonRow row = person_row(db, account);
        Person p;
        p.account = account;
        p.state = state;
        p.name = row.name;
        p.handle = row.handle;
        // A public key is handed out for accepted people only; someone merely invited appears
        // without one.
        if (std::string_view(state) == "accepted") p.public_key = row.public_key;
        list.people.push_back(std::move(p));
    };
    auto accepted = db.prepare("SELECT b FROM people_links WHERE a = ? AND state = 'accepted' ORDER BY b");
    accepted.bind_all(me);
    while (accepted.step()) add(accepted.text(0), "accepted");
    auto incoming = db.prepare("SELECT a FROM people_links WHERE b = ? AND state = 'invited' ORDER BY a");
    incoming.bind_all(me);
    while (incoming.step()) add(incoming.text(0), "incoming");
    auto outgoing = db.prepare("SELECT b FROM people_links WHERE a = ? AND state = 'invited' ORDER BY b");
    outgoing.bind_all(me);
    while (outgoing.step()) add(outgoing.text(0), "outgoing");
    // These addresses had no account when they were invited, so there is only the address to show,
    // with no account id or name.
    auto emailed = db.prepare("SELECT email FROM people_emailed WHERE account = ? ORDER BY created");
    emailed.bind_all(me);
    while (emailed.step()) {
        Person p;
        p.state = "emailed";
        p.email = emailed.text(0);
        list.people.push_back(std::move(p));
    }
    return list;
}

std::string op_people_list(Op& op) { return answer_text(people_of(op)); }

std::string op_people_invite(Op& op) {
    auto body = read_body<PeopleInviteReq>(op.request.body);
    sql::Database& db = op.held();
    const std::string& me = op.who().account;
    // Counted before the lookups, so attempts that find nobody use up the 50 a day as well. This
    // limits how many addresses and usernames one account can try.
    count_attempt(db, op.state, "invite-people:" + me, 50, 24 * 60 * 60);
    std::string_view to = trim_whitespace(body.to);
    std::string other;
    if (to.find('@') != std::string_view::npos && !to.starts_with('@')) {
        const std::string email = checked_email(to);
        auto q = db.prepare("SELECT id FROM accounts WHERE email = ?");
        q.bind_all(email);
        if (!q.step()) {
            // Inviting the same address again is meant to change nothing, so the entry keeps its
            // first time and its place in the list.
            db.prepare("INSERT OR IGNORE INTO people_emailed(account, email, created) VALUES(?, ?, ?)")
                .bind_all(me, email, op.now)
                .run();
            return answer_text(PeopleInvited{true, "emailed", std::nullopt});
        }
        other = q.text(0);
    } else {
        // A username is public: the person's e-mail shows the caller knows them, and a wrong one is
        // answered as an unknown username is, so that the answer tells neither apart.
        if (trim_whitespace(body.email).empty())
            throw Error("Type their email too. Usernames are public; their email shows you know them.", 400);
        const std::string email = checked_email(body.email);
        if (to.starts_with('@')) to.remove_prefix(1);
        auto q = db.prepare("SELECT id FROM accounts WHERE handle = ? AND email = ?");
        // op_people_handle stores usernames in lower case, so the typed one is lowered as well
        // before it is compared.
        q.bind_all(ascii_lower(to), email);
        if (!q.step()) throw Error("Nobody has that username with that email.", 404);
        other = q.text(0);
    }
    if (other == me) throw Error("That is your own account.", 400);
    const std::optional<std::string> name = person_row(db, other).name;
    // People already linked are answered here. Going on would write an 'invited' row over the
    // accepted one and undo half of the link.
    if (are_people(db, me, other)) return answer_text(PeopleInvited{true, "accepted", name});
    // If the other person has already invited the caller, inviting them back is taken as
    // acceptance, and both are linked without a further answer.
    auto theirs = db.prepare("SELECT 1 FROM people_links WHERE a = ? AND b = ? AND state = 'invited'");
    theirs.bind_all(other, me);
    if (theirs.step()) {
        link_both(db, me, other);
        return answer_text(PeopleInvited{true, "accepted", name});
    }
    db.prepare("INSERT OR REPLACE INTO people_links(a, b, state) VALUES(?, ?, 'invited')").bind_all(me, other).run();
    return answer_text(PeopleInvited{true, "outgoing", name});
}

std::string op_people_answer(Op& op) {
    auto body = read_body<PeopleAnswerReq>(op.request.body);
    sql::Database& db = op.held();
    const std::string& me = op.who().account;
    // The invitation must run from the other person to the caller, so nobody can accept an
    // invitation they sent themselves.
    auto q = db.prepare("SELECT 1 FROM people_links WHERE a = ? AND b = ? AND state = 'invited'");
    q.bind_all(body.account, me);
    if (!q.step()) throw Error("That invitation is not waiting any more.", 404);
    if (body.accept) {
        link_both(db, me, body.account);
        return answer_text(PeopleInvited{true, "accepted", person_row(db, body.account).name});
    }
    // Declining removes the invitation and leaves no trace of the refusal, so the same person can
    // invite again.
    db.prepare("DELETE FROM people_links WHERE a = ? AND b = ?").bind_all(body.account, me).run();
    return answer_text(PeopleInvited{true, "declined", std::nullopt});
}

// Serves two kinds of entry, people with an account and addresses that were only e-mailed; a
// request may name either or both. Removing what is not there also answers Ok.
std::string op_people_remove(Op& op) {
    auto body = read_body<PeopleRemoveReq>(op.request.body);
    sql::Database& db = op.held();
    const std::string& me = op.who().account;
    // Both directions go, so this ends an accepted link for both people, withdraws an invitation
    // sent, or drops one received. Memberships in shared chats are not changed by it.
    if (!body.account.empty())
        db.prepare("DELETE FROM people_links WHERE (a = ? AND b = ?) OR (a = ? AND b = ?)")
            .bind_all(me, body.account, body.account, me)
            .run();
    if (!body.email.empty())
        db.prepare("DELETE FROM people_emailed WHERE account = ? AND email = ?").bind_all(me, ascii_lower(trim_whitespace(body.email))).run();
    return answer_text(Ok{});
}

std::string op_people_handle(Op& op) {
    auto body = read_body<HandleReq>(op.request.body);
    // Usernames are kept in one form: " @Ann.B " is stored as "ann.b". The length is checked after
    // this, so the "@" and the spaces do not count.
    std::string handle = ascii_lower(trim_whitespace(body.handle));
    if (handle.starts_with('@')) handle.erase(0, 1);
    const bool fits = handle.size() >= 3 && handle.size() <= 30 && plain_name(handle, 30);
    if (!fits) throw Error("A username is 3 to 30 letters, digits, \".\", \"_\" or \"-\".", 400);
    sql::Database& db = op.held();
    // The caller's own account is left out of the search, so setting the same username again is
    // not refused as taken.
    auto taken = db.prepare("SELECT 1 FROM accounts WHERE handle = ? AND id <> ?");
    taken.bind_all(handle, op.who().account);
    if (taken.step()) throw Error("That username is taken.", 409);
    db.prepare("UPDATE accounts SET handle = ? WHERE id = ?").bind_all(handle, op.who().account).run();
    return answer_text(HandleAnswer{true, handle});
}

// An account without a pair is answered with empty keys and no error, which tells its computer
// that a pair has still to be made.
std::string op_people_keys_get(Op& op) {
    auto q = op.held().prepare("SELECT public, sealed_private FROM people_keys WHERE account = ?");
    q.bind_all(op.who().account);
    PeopleKeys keys;
    if (q.step()) keys = PeopleKeys{q.text(0), q.text(1)};
    return answer_text(keys);
}

std::string op_people_keys_put(Op& op) {
    auto body = read_body<PeopleKeys>(op.request.body);
    // The first test must come first: it shows that the text decodes, so the result may be
    // dereferenced in the second. The limit of 64 leaves room for the 44 characters that 32 bytes
    // need.
    if (!base64_text(body.public_key, 64) || base64_decode(body.public_key)->size() != 32)
        throw Error("The public key is not 32 bytes in base64.", 400);
    if (!base64_text(body.sealed_private, 1024)) throw Error("The sealed key is not base64.", 400);
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT public FROM people_keys WHERE account = ?");
    q.bind_all(op.who().account);
    if (q.step()) {
        // The same pair sealed anew (under a new password's key) replaces the sealed copy; another
        // pair never replaces the one the account's computers share.
        if (same_text(q.text(0), body.public_key))
            db.prepare("UPDATE people_keys SET sealed_private = ? WHERE account = ?")
                .bind_all(body.sealed_private, op.who().account)
                .run();
        // The answer is the same whether the sealed copy was renewed or a different pair was
        // ignored. A computer that offered a pair of its own has to fetch the stored one and use
        // that.
        return answer_text(KeysExist{true, true});
    }
    db.prepare("INSERT INTO people_keys(account, public, sealed_private) VALUES(?, ?, ?)")
        .bind_all(op.who().account, body.public_key, body.sealed_private)
        .run();
    return answer_text(KeysExist{true, false});
}

// ---- shared chats ----

namespace {

// key_version goes up when the owner takes someone out, and last_seq with each message posted. A
// new chat starts at 1 and 0, so its first message has seq 1.
struct ChatRow {
    std::string owner;
    std::string title_sealed;
    int64_t key_version = 1;
    int64_t last_seq = 0;
};

std::optional<ChatRow> chat_row(sql::Database& db, const std::string& chat) {
    auto q = db.prepare("SELECT owner, title_sealed, key_version, last_seq FROM shared_chats WHERE id = ?");
    q.bind_all(chat);
    if (!q.step()) return std::nullopt;
    return ChatRow{q.text(0), q.text(1), q.int64(2), q.int64(3)};
}

// The chat the caller is a member of, with the caller's first readable seq; refuses 404 otherwise.
std::pair<ChatRow, int64_t> my_chat(Op& op, const std::string& chat) {
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT from_seq FROM shared_members WHERE chat = ? AND account = ? AND member = 1");
    q.bind_all(chat, op.who().account);
    // The chat is looked up only for a current member. A chat that does not exist and one the
    // caller is not in give the same refusal, so the answer does not reveal which ids are in use.
    std::optional<ChatRow> row = q.step() ? chat_row(db, chat) : std::nullopt;
    if (!row) throw Error("You are not in that chat.", 404);
    return {*row, q.int64(0)};
}

void check_wrap(const Wrap& w) {
    if (!base64_text(w.wrapped, 1024)) throw Error("A wrapped key is not base64.", 400);
}

// Gives either the current members or the former ones. Former members can be listed because
// leaving only sets member to 0 and keeps the row.
std::vector<Member> members_of(sql::Database& db, const std::string& chat, bool current) {
    auto q = db.prepare("SELECT account FROM shared_members WHERE chat = ? AND member = ? ORDER BY rowid");
    q.bind_all(chat, current ? 1 : 0);
    std::vector<Member> out;
    while (q.step()) {
        PersonRow row = person_row(db, q.text(0));
        out.push_back(Member{q.text(0), row.name, row.handle, row.public_key});
    }
    return out;
}

bool is_member(sql::Database& db, const std::string& chat, const std::string& account) {
    auto q = db.prepare("SELECT 1 FROM shared_members WHERE chat = ? AND account = ? AND member = 1");
    q.bind_all(chat, account);
    return q.step();
}

// Writes the two things a member needs: the membership with its first readable seq, and the chat's
// key wrapped for them. Someone who was taken out can be added again, with a new from_seq. Callers
// run it inside their transaction, so neither half is kept without the other.
void add_member(sql::Database& db, const std::string& chat, const Wrap& wrap, int64_t from_seq, int64_t key_version) {
    db.prepare("INSERT OR REPLACE INTO shared_members(chat, account, member, from_seq) VALUES(?, ?, 1, ?)")
        .bind_all(chat, wrap.account, from_seq)
        .run();
    db.prepare("INSERT OR REPLACE INTO shared_wraps(chat, account, key_version, wrapped) VALUES(?, ?, ?, ?)")
        .bind_all(chat, wrap.account, key_version, wrap.wrapped)
        .run();
}

}  // namespace

std::string op_shared_list(Op& op) {
    sql::Database& db = op.held();
    const std::string& me = op.who().account;
    SharedList list;
    list.me = me;
    auto q = db.prepare("SELECT c.id FROM shared_chats c JOIN shared_members m ON m.chat = c.id WHERE m.account = ? AND "
                        "m.member = 1 ORDER BY c.created");
    q.bind_all(me);
    // The ids are collected first, and then each chat is filled in with queries of its own.
    std::vector<std::string> ids;
    while (q.step()) ids.push_back(q.text(0));
    for (const std::string& id : ids) {
        std::optional<ChatRow> row = chat_row(db, id);
        if (!row) continue;
        SharedChatEntry chat;
        chat.id = id;
        chat.owner = row->owner;
        chat.title_sealed = row->title_sealed;
        chat.key_version = row->key_version;
        chat.last_seq = row->last_seq;
        chat.members = members_of(db, id, true);
        chat.former = members_of(db, id, false);
        // All of the caller's wraps are sent, oldest version first. A message stays sealed under
        // the version it was posted with, so the current key alone would not open what came before
        // a change of key.
        auto wraps = db.prepare("SELECT key_version, wrapped FROM shared_wraps WHERE chat = ? AND account = ? ORDER BY key_version");
        wraps.bind_all(id, me);
        while (wraps.step()) chat.wraps.push_back(WrapEntry{wraps.int64(0), wraps.text(1)});
        list.chats.push_back(std::move(chat));
    }
    return answer_text(list);
}

std::string op_shared_create(Op& op) {
    auto body = read_body<SharedCreateReq>(op.request.body);
    if (!plain_name(body.id, 100)) throw Error("A shared chat's id is letters, digits and \"-\".", 400);
    if (!base64_text(body.title_sealed, kSealedLimit)) throw Error("The sealed title is not base64.", 400);
    sql::Database& db = op.held();
    const std::string& me = op.who().account;
    if (chat_row(db, body.id)) throw Error("There is a shared chat with that id already.", 409);
    bool mine = false;
    // All wraps are checked before the transaction starts, so one bad entry refuses the whole chat
    // with nothing written.
    for (const Wrap& w : body.wraps) {
        check_wrap(w);
        if (w.account == me) mine = true;
        else if (!are_people(db, me, w.account)) throw Error("You can only add people who have accepted your invitation.", 403);
    }
    // Without a wrap of their own, the creator would own a chat they could neither open nor see in
    // their list, since membership is written from the wraps.
    if (!mine) throw Error("The chat's key must be wrapped for you too.", 400);
    sql::Transaction tx(db);
    db.prepare("INSERT INTO shared_chats(id, owner, title_sealed, key_version, last_seq, created) VALUES(?, ?, ?, 1, 0, ?)")
        .bind_all(body.id, me, body.title_sealed, op.now)
        .run();
    // The creator may read from the start, the others from the seq the request names; a negative
    // one becomes 0. With others_from_seq 5, messages 1 to 4 are not given to the others.
    for (const Wrap& w : body.wraps) add_member(db, body.id, w, w.account == me ? 0 : std::max<int64_t>(0, body.others_from_seq), 1);
    tx.commit();
    return answer_text(Ok{});
}

// Any current member may add people, not just the owner, but each newcomer must be linked to the
// one who adds them.
std::string op_shared_add(Op& op) {
    auto body = read_body<SharedAddReq>(op.request.body);
    auto [chat, from] = my_chat(op, body.chat);
    sql::Database& db = op.held();
    const std::string& me = op.who().account;
    for (const Wrap& w : body.wraps) {
        check_wrap(w);
        if (!are_people(db, me, w.account)) throw Error("You can only add people who have accepted your invitation.", 403);
    }
    sql::Transaction tx(db);
    for (const Wrap& w : body.wraps) {
        // Someone already in the chat is passed over. Writing their row again would move their
        // first readable seq and could hide messages they have been able to read.
        if (is_member(db, body.chat, w.account)) continue;
        // With last_seq 7 and no history, a newcomer reads from message 8 on; with history, from
        // the beginning.
        add_member(db, body.chat, w, body.history ? 0 : chat.last_seq + 1, chat.key_version);
    }
    tx.commit();
    return answer_text(Ok{});
}

std::string op_shared_post(Op& op) {
    auto body = read_body<SharedPostReq>(op.request.body);
    // The kind 'deleted' is set by op_shared_delete alone, so a caller cannot post a message that
    // looks deleted.
    if (body.kind != "human" && body.kind != "agent") throw Error("A message is a person's or an agent's.", 400);
    if (!base64_text(body.body, 1024 * 1024)) throw Error("The sealed message is not base64.", 400);
    auto [chat, from] = my_chat(op, body.chat);
    // A message sealed under an old key is turned away, because someone who has been taken out may
    // still hold that key. It is an ordinary answer and not an error: the sender can fetch the new
    // key, seal the message again and post it.
    if (body.key_version != chat.key_version) return answer_text(SharedPosted{false, true, 0});
    sql::Database& db = op.held();
    // The message and the chat's last_seq change together. If last_seq stayed behind, the next
    // message would be given a seq that is already used.
    sql::Transaction tx(db);
    const int64_t seq = chat.last_seq + 1;
    db.prepare("INSERT INTO shared_messages(chat, seq, kind, key_version, body, sender, created) VALUES(?, ?, ?, ?, ?, ?, ?)")
        .bind_all(body.chat, seq, body.kind, body.key_version, body.body, op.who().account, op.now)
        .run();
    db.prepare("UPDATE shared_chats SET last_seq = ? WHERE id = ?").bind_all(seq, body.chat).run();
    tx.commit();
    return answer_text(SharedPosted{true, false, seq});
}

std::string op_shared_since(Op& op) {
    auto body = read_body<SharedSinceReq>(op.request.body);
    auto [chat, from] = my_chat(op, body.chat);
    sql::Database& db = op.held();
    SharedMessages out;
    // Both bounds apply. With after 0 and a first readable seq of 8, the answer starts at message
    // 8. At most 500 come at once, so a caller far behind asks again with the last seq it
    // received.
    auto q = db.prepare("SELECT seq, kind, key_version, body, sender, created FROM shared_messages WHERE chat = ? AND "
                        "seq > ? AND seq >= ? ORDER BY seq LIMIT 500");
    q.bind_all(body.chat, body.after, from);
    while (q.step())
        out.messages.push_back(SharedMessage{q.int64(0), q.text(1), q.int64(2), q.text(3), q.text(4), q.int64(5)});
    // The deleted seqs are given in full each time, whatever after says. A message may be deleted
    // long after the caller fetched it, and the query above would not return it again.
    auto deleted = db.prepare("SELECT seq FROM shared_messages WHERE chat = ? AND kind = 'deleted' AND seq >= ? ORDER BY seq");
    deleted.bind_all(body.chat, from);
    while (deleted.step()) out.deleted.push_back(deleted.int64(0));
    return answer_text(out);
}

std::string op_shared_remove(Op& op) {
    auto body = read_body<SharedRemoveReq>(op.request.body);
    auto [chat, from] = my_chat(op, body.chat);
    sql::Database& db = op.held();
    const std::string& me = op.who().account;
    // Anyone may leave, and only the owner may take out another. It follows that the owner can go
    // only by leaving.
    if (me != chat.owner && me != body.account) throw Error("Only the chat's owner can take someone else out.", 403);
    if (!is_member(db, body.chat, body.account)) throw Error("That person is not in the chat.", 404);
    // Someone who leaves changes no key: they could wrap a new one only for the members they verified
    // and would lock the others out. Once out, they are given neither the chat's messages nor its
    // keys. Wraps an older node still sends along with its leaving are not read.
    const bool leaving = body.account == me;
    if (!leaving)
        for (const Wrap& w : body.wraps) {
            check_wrap(w);
            // The person being taken out is still a member at this point, so is_member alone would
            // accept a wrap for them; hence the separate comparison.
            if (w.account == body.account || !is_member(db, body.chat, w.account))
                throw Error("A new key may only be wrapped for the people who stay.", 400);
        }
    sql::Transaction tx(db);
    // The row is kept with member 0, which ends access through my_chat while op_shared_list can
    // still show the person among the former members.
    db.prepare("UPDATE shared_members SET member = 0 WHERE chat = ? AND account = ?").bind_all(body.chat, body.account).run();
    if (!leaving) {
        // Taking someone out moves the chat from, say, version 3 to 4. Messages sealed under 3 are
        // refused by op_shared_post from then on, while the wraps of version 3 stay for reading
        // older messages.
        const int64_t version = chat.key_version + 1;
        for (const Wrap& w : body.wraps)
            db.prepare("INSERT OR REPLACE INTO shared_wraps(chat, account, key_version, wrapped) VALUES(?, ?, ?, ?)")
                .bind_all(body.chat, w.account, version, w.wrapped)
                .run();
        db.prepare("UPDATE shared_chats SET key_version = ? WHERE id = ?").bind_all(version, body.chat).run();
    }
    if (body.account == chat.owner) {
        // The owner left: the longest member takes the chat over; a chat nobody is in any more goes.
        auto next = db.prepare("SELECT account FROM shared_members WHERE chat = ? AND member = 1 ORDER BY rowid LIMIT 1");
        // This runs after the owner's own row was set to member 0, so the search cannot pick the
        // one who is leaving.
        next.bind_all(body.chat);
        if (next.step())
            db.prepare("UPDATE shared_chats SET owner = ? WHERE id = ?").bind_all(next.text(0), body.chat).run();
        else
            db.prepare("DELETE FROM shared_chats WHERE id = ?").bind_all(body.chat).run();
    }
    tx.commit();
    return answer_text(Ok{});
}

std::string op_shared_delete(Op& op) {
    auto body = read_body<SharedDeleteReq>(op.request.body);
    auto [chat, from] = my_chat(op, body.chat);
    sql::Database& db = op.held();
    auto q = db.prepare("SELECT sender FROM shared_messages WHERE chat = ? AND seq = ?");
    q.bind_all(body.chat, body.seq);
    if (!q.step()) throw Error("There is no such message.", 404);
    // Being in the chat is not enough: a member may delete their own messages, and the owner
    // anyone's.
    if (q.text(0) != op.who().account && op.who().account != chat.owner)
        throw Error("Only its sender or the chat's owner can delete that message for everyone.", 403);
    // The row stays, emptied of its sealed text, so the seq is not lost and op_shared_since can
    // tell the other members' computers to drop their copies.
    db.prepare("UPDATE shared_messages SET kind = 'deleted', body = '' WHERE chat = ? AND seq = ?")
        .bind_all(body.chat, body.seq)
        .run();
    return answer_text(Ok{});
}

}  // namespace corvane::account_service
