/*
 * Keeps sealed-off mailboxes per team in SQL tables: addressed items, address book entries and
 * hook boxes that outsiders post into. answer_relay is the single entry and dispatches on the
 * endpoint; a hook push finds its team through the box's key, while the other endpoints take the
 * team id from the request. Requests that store data pass through check_room first, which measures
 * the three data tables together, so a team's items, book and hook posts compete for one share.
 * Old rows go only when a writing path calls sweep, as there is no timer here.
 */
#include "account_service/relay.hpp"

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"  // ByteStream, for the answers made here
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"

namespace corvane::account_service {

namespace {

// Thirty days as 2,592,000 seconds, so state.now() has to count in seconds as well.
constexpr int64_t kItemLife = 30 * 24 * 60 * 60;
constexpr int64_t kBookEntriesPerTeam = 256;
// Hook boxes the relay keeps at most, over every team: a box costs nobody a sign-in to make.
constexpr int64_t kHookBoxes = 100000;

// Exactly 64 lowercase hex digits. Uppercase is refused, so one id cannot appear in two spellings
// and split a team's rows between them.
bool team_id(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string checked_team(const ServiceRequest& request) {
    if (!team_id(request.team)) throw Error("The relay needs the team's mailbox id (x-cvn-team).", 400);
    return request.team;
}

std::string checked_node(const Call& call, const std::string& name) {
    std::string node = param(call, name);
    if (!plain_name(node, 100)) throw Error("The relay needs a computer's id (" + name + ").", 400);
    return node;
}

ServiceAnswer bytes_answer(std::string body) { return ServiceAnswer{200, "application/octet-stream", std::move(body), {}}; }
ServiceAnswer ok_answer() { return ServiceAnswer{200, "application/json", R"({"ok":true})", {}}; }

// The sizes are those kept beside the items (each index holds them), so that no stored item is read;
// each item counts its row too (kItemRowBytes).
int64_t team_bytes(sql::Database& db, const std::string& team) {
    // SUM over no rows is NULL, hence the COALESCE to 0. Two items of 10 and 20 bytes count as 30
    // + 2 * kItemRowBytes. A new table that stores team data has to be added both here and in
    // all_relay_bytes, or its bytes escape the limits.
    auto q = db.prepare("SELECT (SELECT COALESCE(SUM(size), 0) + COUNT(*) * ?2 FROM relay_items WHERE team = ?1) + "
                        "(SELECT COALESCE(SUM(size), 0) + COUNT(*) * ?2 FROM relay_book WHERE team = ?1) + "
                        "(SELECT COALESCE(SUM(size), 0) + COUNT(*) * ?2 FROM relay_hook_items WHERE team = ?1)");
    q.bind_all(team, static_cast<int64_t>(kItemRowBytes));
    return q.step() ? q.int64(0) : 0;
}

int64_t all_relay_bytes(sql::Database& db) {
    auto q = db.prepare("SELECT (SELECT COALESCE(SUM(size), 0) + COUNT(*) * ?1 FROM relay_items) + "
                        "(SELECT COALESCE(SUM(size), 0) + COUNT(*) * ?1 FROM relay_book) + "
                        "(SELECT COALESCE(SUM(size), 0) + COUNT(*) * ?1 FROM relay_hook_items)");
    q.bind_all(static_cast<int64_t>(kItemRowBytes));
    return q.step() ? q.int64(0) : 0;
}

// Refuses 413 when one more item of `data` bytes does not fit the team's share, 507 when it does not
// fit the relay's whole room.
void check_room(State& state, sql::Database& db, const std::string& team, size_t data) {
    // The whole room is four shares: with a share of 100 MB, all teams together may hold 400 MB. A
    // team within its own share can therefore still get the 507. An item that lands exactly on a
    // limit fits.
    const uint64_t share = state.settings.mailbox_max_bytes;
    const uint64_t more = data + kItemRowBytes;
    if (static_cast<uint64_t>(team_bytes(db, team)) + more > share)
        throw Error("The team's relay mailbox is full: its computers have not collected it for a while.", 413);
    if (static_cast<uint64_t>(all_relay_bytes(db)) + more > 4 * share)
        throw Error("The relay is full right now. Try again later.", 507);
}

// Items age from their creation, book entries from their last write and boxes from their last
// drain. Reads do not check the age, so an expired item can still be listed and fetched until a
// later write sweeps it.
void sweep(State& state, sql::Database& db) {
    const int64_t before = state.now() - kItemLife;
    db.prepare("DELETE FROM relay_items WHERE created < ?").bind_all(before).run();
    db.prepare("DELETE FROM relay_hook_items WHERE created < ?").bind_all(before).run();
    db.prepare("DELETE FROM relay_book WHERE updated < ?").bind_all(before).run();
    db.prepare("DELETE FROM relay_boxes WHERE drained < ?").bind_all(before).run();
}

ServiceAnswer push_to_team_box(State& state, sql::Database& db, const Call& call, const ServiceRequest& request) {
    const std::string box = param(call, "box");
    const std::string key = param(call, "key");
    if (!plain_name(box, 100)) throw Error("There is no such hook box.", 404);
    // hook_drain puts the body into JSON, and nlohmann's dump() throws on invalid UTF-8, so bad
    // text has to be stopped here.
    if (!utf8_valid(request.body)) throw Error("A posted request must be text.", 400);
    // The box is looked up by the hash of the key it was given, so that the many boxes anyone may make
    // cost a push nothing.
    auto teams = db.prepare("SELECT team FROM relay_boxes WHERE box = ? AND key = ? AND drained >= ?");
    // The age test mirrors the one in sweep: a box left undrained for longer than kItemLife stops
    // taking posts even while its row still exists.
    teams.bind_all(box, hook_box_key_hash(state, key), state.now() - kItemLife);
    std::string owner;
    if (teams.step()) owner = teams.text(0);
    // An unknown box, an expired one and a wrong key get the same answer.
    if (owner.empty()) throw Error("There is no such hook box, or its key is not right.", 404);
    // The box's own limit comes before the team's share, so one busy hook is held to
    // hook_box_max_bytes.
    auto size =
        db.prepare("SELECT COALESCE(SUM(size), 0) + COUNT(*) * ? FROM relay_hook_items WHERE team = ? AND box = ?");
    size.bind_all(static_cast<int64_t>(kItemRowBytes), owner, box);
    const int64_t held = size.step() ? size.int64(0) : 0;
    if (static_cast<uint64_t>(held) + request.body.size() + kItemRowBytes > state.settings.hook_box_max_bytes)
        throw Error("That hook box is full; its computer has not collected it for a while.", 413);
    check_room(state, db, owner, request.body.size());
    db.prepare("INSERT INTO relay_hook_items(team, box, body, created, size) VALUES(?, ?, ?, ?, ?)")
        .bind_all(owner, box, request.body, state.now(), static_cast<int64_t>(request.body.size()))
        .run();
    return ok_answer();
}

}  // namespace

ServiceAnswer answer_relay(State& state, sql::Database& db, const Call& call, const ServiceRequest& request) {
    // Handled ahead of checked_team, because whoever posts to a hook box gives a box and key, not
    // a team id.
    if (call.endpoint == Endpoint::hook_push) return push_to_team_box(state, db, call, request);
    const std::string team = checked_team(request);
    const int64_t now = state.now();
    switch (call.endpoint) {
        case Endpoint::book_set: {
            const std::string node = checked_node(call, "node");
            // The node's own entry is left out of the count, so a computer can still update its
            // entry in a full book: with 256 entries, one of the 256 sees 255 others and passes,
            // while a newcomer sees 256 and is refused.
            auto entries = db.prepare("SELECT COUNT(*) FROM relay_book WHERE team = ? AND node <> ?");
            entries.bind_all(team, node);
            if (entries.step() && entries.int64(0) >= kBookEntriesPerTeam)
                throw Error("The team's address book is full.", 413);
            // Sweeping comes before the room check so that expired rows do not count against the
            // new one.
            sweep(state, db);
            check_room(state, db, team, request.body.size());
            db.prepare("INSERT OR REPLACE INTO relay_book(team, node, data, updated, size) VALUES(?, ?, ?, ?, ?)")
                .bind_all(team, node, request.body, now, static_cast<int64_t>(request.body.size()))
                .run();
            return ok_answer();
        }
        case Endpoint::book_get: {
            auto q = db.prepare("SELECT data FROM relay_book WHERE team = ? AND node = ?");
            q.bind_all(team, checked_node(call, "node"));
            if (!q.step()) throw Error("That computer has no entry.", 404);
            return bytes_answer(q.text(0));
        }
        case Endpoint::relay_list: {
            // Items with the same created time come in name order, not order of arrival. At most
            // 1000 names are returned; later ones show up once earlier ones are deleted.
            auto q = db.prepare("SELECT name FROM relay_items WHERE team = ? AND to_node = ? ORDER BY created, name LIMIT 1000");
            q.bind_all(team, checked_node(call, "for"));
            nlohmann::json names = nlohmann::json::array();
            while (q.step()) names.push_back(q.text(0));
            return ServiceAnswer{200, "application/json", names.dump(), {}};
        }
        case Endpoint::relay_get: {
            // Fetching leaves the item in place; the receiver removes it with relay_del, so a
            // broken download can be repeated.
            auto q = db.prepare("SELECT data FROM relay_items WHERE team = ? AND to_node = ? AND name = ?");
            q.bind_all(team, checked_node(call, "for"), param(call, "name"));
            if (!q.step()) throw Error("There is no such item.", 404);
            return bytes_answer(q.text(0));
        }
        // Deleting a name that is not there also answers ok, so a repeated delete does no harm.
        case Endpoint::relay_del:
            db.prepare("DELETE FROM relay_items WHERE team = ? AND to_node = ? AND name = ?")
                .bind_all(team, checked_node(call, "for"), param(call, "name"))
                .run();
            return ok_answer();
        case Endpoint::relay_put: {
            const std::string to = checked_node(call, "to");
            const std::string from = checked_node(call, "from");
            sweep(state, db);
            check_room(state, db, team, request.body.size());
            // Six random bytes become 12 hex digits, which keep apart items sent by one computer
            // in the same second. A name looks like "pc1-1700000000-0a1b2c3d4e5f.bundle".
            std::string random(6, '\0');
            randombytes_buf(random.data(), random.size());
            const std::string name = from + "-" + std::to_string(now) + "-" + hex_encode(random) + ".bundle";
            db.prepare("INSERT INTO relay_items(team, to_node, name, data, created, size) VALUES(?, ?, ?, ?, ?, ?)")
                .bind_all(team, to, name, request.body, now, static_cast<int64_t>(request.body.size()))
                .run();
            return ok_answer();
        }
        case Endpoint::hook_drain: {
            const std::string box = param(call, "box");
            if (!plain_name(box, 100)) throw Error("A hook box's name is letters, digits, \".\", \"_\" and \"-\".", 400);
            // A box lives while its team drains it; a new one only while the relay has room for it.
            db.prepare("UPDATE relay_boxes SET drained = ? WHERE team = ? AND box = ?").bind_all(now, team, box).run();
            // changes() must be read straight after the UPDATE, before sweep runs further
            // statements. Zero means that this team has no such box yet, so draining is also what
            // creates one.
            if (db.changes() == 0) {
                sweep(state, db);
                auto boxes = db.prepare("SELECT COUNT(*) FROM relay_boxes");
                if (boxes.step() && boxes.int64(0) >= kHookBoxes) throw Error("The relay is full right now. Try again later.", 507);
                // The key is derived from the team id and the box name, so a box that was swept
                // and made again takes the same key as before. Only its hash is stored, and
                // push_to_team_box has to hash in the same way for the lookup to match.
                db.prepare("INSERT INTO relay_boxes(team, box, key, drained) VALUES(?, ?, ?, ?)")
                    .bind_all(team, box, hook_box_key_hash(state, hmac_sha256_hex(team, box)), now)
                    .run();
            }
            auto q = db.prepare("SELECT id, body FROM relay_hook_items WHERE team = ? AND box = ? ORDER BY id LIMIT 100");
            q.bind_all(team, box);
            nlohmann::json items = nlohmann::json::array();
            int64_t up_to = 0;
            while (q.step()) {
                up_to = q.int64(0);
                items.push_back({{"body", q.text(1)}});
            }
            // Ids are read in ascending order, so up_to ends as the highest one returned and the
            // delete covers just this batch. With 130 posts waiting, the first drain returns and
            // removes 100 and the next one takes 30. With none waiting, the answer is an empty
            // array.
            db.prepare("DELETE FROM relay_hook_items WHERE team = ? AND box = ? AND id <= ?").bind_all(team, box, up_to).run();
            return ServiceAnswer{200, "application/json", items.dump(), {}};
        }
        default: throw Error("The account service has nothing at this address.", 404);
    }
}

}  // namespace corvane::account_service
