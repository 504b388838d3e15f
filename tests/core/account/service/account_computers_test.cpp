/*
 * Checks how the engine fetches, caches and uses the account's list of computers, against a fake
 * account service that answers with JSON the tests set. The fixture loads one engine into a
 * temporary folder, signs it in through its secrets, and gives it a clock that moves only when a
 * test assigns `seconds`. Two stores matter throughout: the raw answers in
 * `account_memory->answers` and the tables built from them in `account_memory->computers`. A test
 * that changes the list or counts calls usually empties the first, so that what is left shows what
 * the tables do by themselves.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/account/service/account_computers.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/reach/account_nodes.hpp"
#include "core/account/reach/computer_models.hpp"
#include "core/account/service/register.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/uuid.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/sync_shared.hpp"
#include "support/edit_config.hpp"
#include "support/fake_account_service.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeAccountService;
using test::run_async;
using namespace std::chrono_literals;

// One node's engine state, signed in to the fake account service with a wrap key, on a clock the
// test moves. The other computers are listed raw (`list`), so members can be missing or odd.
class AccountComputersTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths = resolve_data_folder(dir.path());
        // The service address is put into the config before `load_engine`, so the engine starts
        // out pointing at the fake service.
        test::edit_config(paths, [&](AppConfig& c) { c.account.service_url = account.service_url(); });
        engine = load_engine(paths);
        // The clock reads `seconds` through the fixture at each call, so assigning 119 places the
        // engine 119 seconds after `start` without waiting. It is atomic because pool threads may
        // read it while the test thread writes.
        engine->account_memory->clock = [this] { return start + std::chrono::seconds(seconds.load()); };
        own_id = engine->config.read_blocking()->node.id;
        // Secrets are changed through `engine->secrets`, so this has to come after the engine is
        // loaded.
        set_secret("account_token", "tok");
        set_secret(kWrapKeySecret, account_key_hex(wrap));
    }

    // A value of nullopt erases the secret, which differs from storing an empty text under its
    // name.
    void set_secret(const std::string& name, std::optional<std::string> value) {
        change_secrets(paths, engine->secrets, [&](Secrets& s) {
            if (value) s[name] = *value;
            else s.erase(name);
        });
    }
    // Replaces what the service will answer from now on. An answer the engine already holds is not
    // touched, so tests pair this with `forget_answers` when the new list has to be seen.
    void list(json nodes) { account.answer("nodes", 200, json{{"nodes", std::move(nodes)}}.dump()); }
    // A complete entry for a computer whose access key is sealed with this account's wrap key. The
    // number among the addresses is deliberate: readers are expected to drop it and keep the two
    // texts around it in order.
    json linked(const std::string& id, const std::string& name, const std::string& key = "key-of-peer") const {
        return json{{"node_id", id}, {"name", name}, {"wrapped_key", seal_data(wrap, key)},
                    {"addresses", json::array({"10.0.0.5:7788", 5, "[fd00::1]:7788"})}, {"online", true}, {"kind", "desktop"}};
    }
    // The `nodes` calls that reached the service. The answer cache below this layer is emptied where
    // a test wants to see whether this layer asks again.
    size_t nodes_asked() const { return account.calls("nodes").size(); }
    // Empties only the raw answers. The computer entries, peer list and kinds stay, so a lookup
    // that still succeeds without a new call was served from those tables.
    void forget_answers() { engine->account_memory->answers.clear(); }
    // Tests compare this generation before and after an action, so `before + 1` means exactly one
    // save of the settings.
    uint64_t saves() { return *engine->settings_generation.read_blocking(); }
    AppConfig config() { return *engine->config.read_blocking(); }
    // The failure's text, and its status when it carries one.
    std::string failure_of(boost::asio::awaitable<ComputerEntry> work) {
        // Success gives the empty text, so comparing with "" asserts that the lookup worked.
        // Exceptions other than `Error` are not caught here and fail the test.
        try {
            run_async(std::move(work));
            return "";
        } catch (const Error& e) {
            // A status of 0 counts as none and is left out: text "locked" with status 423 becomes
            // "locked (423)", while an error without a status gives its bare text.
            return e.status() ? std::string(e.what()) + " (" + std::to_string(e.status()) + ")" : e.what();
        }
    }
    ComputerEntry find(const std::string& id) { return run_async(find_account_node(engine, pool, id)); }

    // Members are destroyed in reverse order, so the fixture lets go of the engine before the
    // pool, the temporary folder and the service it uses.
    FakeAccountService account;
    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<EngineState> engine;
    std::string own_id;
    // Random for each test, so a key sealed with a second `wrap_key_from_hex` value cannot be
    // opened with this one.
    WrapKey wrap = wrap_key_from_hex(new_uuid_v4_hex() + new_uuid_v4_hex());
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<int64_t> seconds{0};
};

TEST_F(AccountComputersTest, ListingKeepsThisComputersNameAndComputerLabelsInStep) {
    ProviderConfig pc;
    // The provider id "pc-desk1" is what the node id "desk-1" turns into, which is how the listing
    // finds this label and changes it to "On Desk".
    pc.label = "On Old desk";
    run_async(change_engine_config(engine, *pool, [&](AppConfig& c) { c.providers["pc-desk1"] = pc; return true; }));
    // Read after the provider is added, so that setup save is not counted.
    const uint64_t before = saves();

    // The own name is padded with a no-break space as well as ordinary blanks, and both kinds must
    // be trimmed. The last entry has a number as its id and must be passed over without failing
    // the listing.
    list(json::array({json{{"node_id", own_id}, {"name", "\u00a0 Lab \t"}},
                      json{{"node_id", "desk-1"}, {"name", " Desk "}},
                      json{{"node_id", "ghost"}, {"name", "  "}},  // skipped: no name after trimming
                      json{{"node_id", 7}, {"name", "Seven"}}}));
    const json answer = run_async(list_account_nodes(engine, pool));
    EXPECT_EQ(answer["nodes"].size(), 4u);  // the whole answer, not only what was used
    EXPECT_EQ(config().node.name, "Lab");
    EXPECT_EQ(config().providers.at("pc-desk1").label, "On Desk");
    EXPECT_EQ(load_app_config(paths).node.name, "Lab");
    // The new name and the new label go out in one save, not one each.
    EXPECT_EQ(saves(), before + 1);

    run_async(list_account_nodes(engine, pool));  // the same list: nothing to change or save
    EXPECT_EQ(saves(), before + 1);

    // On a state being replaced (a restore's swap), the same list still answers; one that would
    // rename this computer is refused and saves nothing.
    engine->retired.store(true);
    EXPECT_EQ(run_async(list_account_nodes(engine, pool))["nodes"].size(), 4u);
    // Without this the earlier answer could be given again, and the rename that must be refused
    // would never be attempted.
    forget_answers();
    list(json::array({json{{"node_id", own_id}, {"name", "Lab 2"}}}));
    // Written out instead of EXPECT_THROW because the status has to be checked too: 409 tells the
    // caller that the state is being replaced.
    try {
        run_async(list_account_nodes(engine, pool));
        ADD_FAILURE() << "a change to a retired state went through";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 409);
    }
    EXPECT_EQ(config().node.name, "Lab");
    EXPECT_EQ(saves(), before + 1);
}

TEST_F(AccountComputersTest, ListingFailureChangesNothing) {
    account.answer("nodes", FakeAccountService::oops());
    const uint64_t before = saves();
    EXPECT_THROW(run_async(list_account_nodes(engine, pool)), Error);
    EXPECT_EQ(saves(), before);
}

TEST_F(AccountComputersTest, FoundComputerIsCachedFor120SecondsAndKeepsReachHints) {
    json desk = linked("desk-1", "Desk");
    desk.erase("online");  // a missing online flag counts as online here
    list(json::array({desk}));

    const ComputerEntry first = find("desk-1");
    EXPECT_EQ(first.name, "Desk");
    EXPECT_EQ(first.access_key, "key-of-peer");
    EXPECT_EQ(first.addresses, (std::vector<std::string>{"10.0.0.5:7788", "[fd00::1]:7788"}));
    EXPECT_TRUE(first.online);
    EXPECT_FALSE(first.preferred_address);
    ASSERT_EQ(nodes_asked(), 1u);

    // This is the engine's own table, not a copy, so hints set here are seen by the next lookup.
    AccountComputers& tables = engine->account_memory->computers;
    tables.set_preferred_address("desk-1", "10.0.0.5:7788");
    // The pause ends at 500 seconds, so it still holds for the lookups at 119 and 120 and is over
    // for the one at 501.
    tables.set_direct_paused_until("desk-1", start + 500s);
    set_secret(kWrapKeySecret, std::nullopt);  // locked meanwhile: the young entry is still given
    seconds = 119;
    // With the raw answer gone, a needless refetch would reach the service and raise the count
    // above 1.
    forget_answers();
    const ComputerEntry cached = find("desk-1");
    EXPECT_EQ(nodes_asked(), 1u);
    EXPECT_EQ(cached.preferred_address, "10.0.0.5:7788");
    EXPECT_TRUE(cached.direct_paused);

    // The key is needed again, because at 120 seconds the entry is no longer young and the fresh
    // `wrapped_key` has to be opened.
    set_secret(kWrapKeySecret, account_key_hex(wrap));
    seconds = 120;
    const ComputerEntry again = find("desk-1");
    EXPECT_EQ(nodes_asked(), 2u);
    EXPECT_EQ(again.preferred_address, "10.0.0.5:7788");  // carried over the replacement
    EXPECT_TRUE(again.direct_paused);
    seconds = 501;
    forget_answers();
    tables.mark_stale("desk-1");  // read afresh at the next lookup, whatever its age
    EXPECT_FALSE(find("desk-1").direct_paused);
    EXPECT_EQ(nodes_asked(), 3u);

    forget_account_computers(*engine->account_memory);
    EXPECT_FALSE(tables.cached("desk-1"));
}

TEST_F(AccountComputersTest, FindingAComputerThatCannotBeUsed) {
    json unnamed = linked("nameless", "x");
    unnamed.erase("name");
    json other_password = linked("other", "Other");
    other_password["wrapped_key"] = seal_data(wrap_key_from_hex(new_uuid_v4_hex() + new_uuid_v4_hex()), "k");
    // The length is given explicitly, and neither byte can occur in UTF-8. The seal opens
    // correctly, so the failure comes from the content; its wording is left open below.
    json bad_utf8 = linked("binary", "Binary", std::string("\xff\xfe", 2));
    // An empty `wrapped_key` and an absent one are both treated as not linked.
    list(json::array({json{{"node_id", "desk-1"}, {"name", "Desk"}, {"wrapped_key", ""}}, unnamed, other_password,
                      bad_utf8, json{{"node_id", "phone"}, {"name", "Pixel"}}}));
    const std::string not_linked = "Desk is not linked to your account yet. On Desk, open Corvane and enter your password "
                                   "when it asks (or Settings \u203a Your devices, 'Link this computer to your account').";
    EXPECT_EQ(failure_of(find_account_node(engine, pool, "desk-1")), not_linked);
    // Only the first 29 characters are compared, enough to show that the message starts with this
    // computer's own name.
    EXPECT_EQ(failure_of(find_account_node(engine, pool, "phone")).substr(0, 29), "Pixel is not linked to your a");
    EXPECT_EQ(failure_of(find_account_node(engine, pool, "elsewhere")), kComputerNotOnAccount);
    EXPECT_EQ(failure_of(find_account_node(engine, pool, "other")), "locked (423)");
    EXPECT_NE(failure_of(find_account_node(engine, pool, "binary")), "");
    // This successful lookup also stores the entry, which the check after the wrap key is removed
    // relies on.
    EXPECT_EQ(find("nameless").name, kThatComputer);
    set_secret(kWrapKeySecret, std::nullopt);
    EXPECT_EQ(failure_of(find_account_node(engine, pool, "nameless")), "")
        << "a young entry is given, so the wrap key is only asked for a computer not cached";
    // A missing wrap key gives the same failure as one that does not fit.
    EXPECT_EQ(failure_of(find_account_node(engine, pool, "other")), "locked (423)");
    EXPECT_FALSE(engine->account_memory->computers.cached("other")) << "only successful lookups are stored";
}

TEST_F(AccountComputersTest, PeersAreTheOtherLinkedComputersAndRefillTheKinds) {
    json phone = linked("phone-1", "Pixel");
    phone["kind"] = "phone";
    json unlinked = linked("new-1", "New");
    unlinked.erase("wrapped_key");
    json dup_first = linked("dup", "First");
    json dup_last = linked("dup", "Last");
    dup_last["kind"] = "phone";
    // Of the six entries, this computer itself and the one without a wrapped key are left out. The
    // two sharing the id "dup" both stay, which leaves four.
    list(json::array({linked(own_id, "Me"), linked("desk-1", "Desk"), phone, unlinked, dup_first, dup_last}));

    auto peers = run_async(list_peer_nodes(engine, pool));
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(peers);
    std::vector<std::string> ids;
    for (const auto& p : *peers) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"desk-1", "phone-1", "dup", "dup"}));
    EXPECT_EQ((*peers)[0].addresses, (std::vector<std::string>{"10.0.0.5:7788", "[fd00::1]:7788"}));
    AccountComputers& tables = engine->account_memory->computers;
    EXPECT_TRUE(tables.is_phone_node("phone-1"));
    // The kinds table is filled by the peer listing. "dup" arrives first as a desktop and then as
    // a phone, and the table keeps the last.
    EXPECT_TRUE(tables.is_phone_node("dup")) << "a later element replaces an earlier one";
    EXPECT_FALSE(tables.is_phone_node("desk-1"));
    EXPECT_EQ(find("dup").name, "First") << "finding takes the first";

    // Young for 60 s; waiting for approval gives none even then.
    list(json::array());
    forget_answers();
    seconds = 59;
    // The service now lists nobody, so four peers at 59 seconds can only come from the stored
    // list.
    EXPECT_EQ(run_async(list_peer_nodes(engine, pool))->size(), 4u);
    run_async(change_engine_config(engine, *pool, [](AppConfig& c) { c.account.pending = true; return true; }));
    EXPECT_FALSE(run_async(list_peer_nodes(engine, pool)));
    run_async(change_engine_config(engine, *pool, [](AppConfig& c) { c.account.pending = false; return true; }));

    // An answer without `nodes`: an empty list (not none), and no kinds.
    account.answer("nodes", 200, "{}");
    // At exactly 60 seconds the stored list is too old, so the service is asked and its new answer
    // replaces both the peers and the kinds.
    seconds = 60;
    auto none_listed = run_async(list_peer_nodes(engine, pool));
    ASSERT_TRUE(none_listed);
    EXPECT_TRUE(none_listed->empty());
    EXPECT_TRUE(tables.node_kinds().empty());
}

// Each cause must give an empty optional and not an exception, so callers can tell "no list to be
// had" from a list with nobody on it.
TEST_F(AccountComputersTest, NoPeersWhenTheListCannotBeHad) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no token", [&] { set_secret("account_token", std::nullopt); }},
        {"no wrap key", [&] { set_secret(kWrapKeySecret, std::nullopt); }},
        {"listing fails", [&] { account.answer("nodes", FakeAccountService::oops()); }},
    };
    for (const Case& c : cases) {
        // Restores a working setup before each case, so that `arrange` breaks just one thing. It
        // has to run after `list`, because the failing case overrides the answer set there.
        set_secret("account_token", "tok");
        set_secret(kWrapKeySecret, account_key_hex(wrap));
        list(json::array({linked("desk-1", "Desk")}));
        c.arrange();
        EXPECT_FALSE(run_async(list_peer_nodes(engine, pool))) << c.what;
    }
}

// The table behind names and online flags has its own rules: a missing online flag means offline
// here, whereas `find_account_node` takes it as online.
TEST_F(AccountComputersTest, NodeTableNamesAndOnlineFlags) {
    json away = linked("desk-1", "Desk");
    away.erase("online");  // counts as offline here
    list(json::array({away, json{{"node_id", "box"}, {"name", ""}, {"online", true}}}));
    EXPECT_EQ(run_async(account_node_name(engine, pool, "desk-1")), "Desk");
    EXPECT_FALSE(run_async(is_node_online(engine, pool, "desk-1")));
    EXPECT_EQ(run_async(account_node_name(engine, pool, "box")), kUnnamedComputer);
    EXPECT_TRUE(run_async(is_node_online(engine, pool, "box")));
    EXPECT_EQ(run_async(account_node_name(engine, pool, "unknown")), kUnnamedComputer);
    EXPECT_FALSE(run_async(is_node_online(engine, pool, "unknown")));
    // Six lookups, two of them for an unknown id, shared one fetch. An id that is not in the table
    // does not cause another.
    EXPECT_EQ(nodes_asked(), 1u);

    // A failing service keeps the old table and is asked at most once a minute.
    account.answer("nodes", FakeAccountService::oops());
    forget_answers();
    // The table is due again at 60 seconds. That attempt fails, yet it starts a new minute, so the
    // lookup at 119 does not ask and the count stays at 2.
    seconds = 60;
    EXPECT_EQ(run_async(account_node_name(engine, pool, "desk-1")), "Desk");
    seconds = 119;
    EXPECT_EQ(run_async(account_node_name(engine, pool, "desk-1")), "Desk");
    EXPECT_EQ(nodes_asked(), 2u);
}

// A phone entry must be an object with the exact id and the exact lower-case kind. Provider ids
// keep letters and digits only, in lower case and at most ten: "ABCDEFGHIJ-KLM" loses the dash and
// then everything after "j".
TEST_F(AccountComputersTest, PhoneEntryAndProviderId) {
    const json phone{{"node_id", "p1"}, {"kind", "phone"}};
    EXPECT_TRUE(is_phone_entry(phone, "p1"));
    EXPECT_FALSE(is_phone_entry(phone, "p2"));
    EXPECT_FALSE(is_phone_entry(json{{"node_id", "p1"}, {"kind", "Phone"}}, "p1"));
    EXPECT_FALSE(is_phone_entry(json::array({phone}), "p1"));
    EXPECT_EQ(computer_provider_id("ab-12"), "pc-ab12");
    EXPECT_EQ(computer_provider_id("ABCDEFGHIJ-KLM"), "pc-abcdefghij");
}

// ---- registering and renaming ------------------------------------------------------------------------

TEST_F(AccountComputersTest, RegisteringSendsThisComputerAndFollowsTheLinkError) {
    // A marker left in place to show that registering without a token does nothing: no call is
    // made and the earlier link error is not cleared.
    engine->account_memory->sign_in.set_link_error("earlier");
    set_secret("account_token", std::nullopt);
    run_async(register_node(engine, pool));
    EXPECT_TRUE(account.calls("node_register").empty());
    EXPECT_EQ(engine->account_memory->sign_in.link_error(), "earlier");

    set_secret("account_token", "tok");
    // Applies to one call only. The error's text becomes the link error, and the next successful
    // registration clears it.
    account.answer_once("node_register", FakeAccountService::oops());
    EXPECT_THROW(run_async(register_node(engine, pool)), Error);
    EXPECT_EQ(engine->account_memory->sign_in.link_error(), "oops");

    // Kept from before the call, because the request carries the old name while the answer's
    // `display_name`, once trimmed, replaces it in the config.
    const std::string old_name = config().node.name;
    account.answer("node_register", 200, R"({"display_name":"  Lab PC "})");
    run_async(register_node(engine, pool));
    EXPECT_EQ(engine->account_memory->sign_in.link_error(), std::nullopt);
    EXPECT_EQ(config().node.name, "Lab PC");
    EXPECT_EQ(load_app_config(paths).node.name, "Lab PC");

    const json body = account.last_body("node_register");
    EXPECT_EQ(body["node_id"], own_id);
    EXPECT_EQ(body["name"], old_name);
    EXPECT_EQ(body["wrapped_key"], "") << "no wrapped key stored: the empty text, not null";
    EXPECT_EQ(body["port"], node_api_port(*engine));
    EXPECT_EQ(body["version"], "1.0.0");
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_TRUE(body["addresses"].is_array());
    EXPECT_EQ(account.calls("node_register").back().header("authorization"), "Bearer tok");
}

TEST_F(AccountComputersTest, RenamingADevice) {
    const std::string name = config().node.name;
    const uint64_t before = saves();
    // Neither of these two renames may touch the local config: the first names another computer,
    // the second is blank after trimming. Both are still sent to the service.
    run_async(rename_device(engine, pool, "desk-1", "Desk"));
    run_async(rename_device(engine, pool, own_id, "   "));
    EXPECT_EQ(config().node.name, name);
    EXPECT_EQ(saves(), before);
    ASSERT_EQ(account.calls("device_rename").size(), 2u);
    EXPECT_EQ(account.last_body("device_rename"), (json{{"name", "   "}, {"node_id", own_id}}));

    // The service gets the name as typed, blanks included; only the locally saved name is trimmed.
    run_async(rename_device(engine, pool, own_id, " Studio "));
    EXPECT_EQ(load_app_config(paths).node.name, "Studio");
    EXPECT_EQ(account.last_body("device_rename")["name"], " Studio ");

    // When the service refuses, its text reaches the caller unchanged and the local name stays
    // "Studio", so the two do not drift apart.
    account.answer("device_rename", FakeAccountService::error(400, "That name is taken."));
    try {
        run_async(rename_device(engine, pool, own_id, "Other"));
        ADD_FAILURE() << "a refused rename must fail";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "That name is taken.");
    }
    EXPECT_EQ(config().node.name, "Studio");
}

TEST_F(AccountComputersTest, OwnAddressesArePrivateOrGlobalWithThePort) {
    // The addresses depend on the machine running the test, so rules are checked instead of a
    // fixed list. Loopback and IPv6 link-local addresses are ruled out, and IPv6 ones are expected
    // in brackets before the port.
    for (const std::string& a : own_addresses(4321)) {
        EXPECT_TRUE(a.ends_with(":4321")) << a;
        EXPECT_FALSE(a.starts_with("127.") || a.starts_with("[::1]") || a.starts_with("[fe80")) << a;
    }
}

// ---- the models of another computer ------------------------------------------------------------------

TEST_F(AccountComputersTest, ComputerModelsProvider) {
    // Removed first, so that the checks below can tell whether a call made the key.
    set_secret(kAccountKeySecret, std::nullopt);
    // A dot, a slash, a blank and a non-ASCII letter are refused, which matters because the id is
    // placed unescaped in the path of the provider's address.
    for (const char* bad : {"", "a.b", "a/b", "a b", "n\xc3\xa9"}) {
        try {
            run_async(use_computer_models(engine, *pool, bad, "Desk", true));
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "unknown computer") << bad;
        }
    }
    EXPECT_FALSE(get_secret(load_secrets(paths), kAccountKeySecret)) << "a refused id changes nothing";

    // "Desk-0123456789" becomes "desk0123456789" and is cut to ten characters, giving
    // "pc-desk012345". The blank name falls back to "your computer" in the label.
    const json answer = run_async(use_computer_models(engine, *pool, "Desk-0123456789", "  ", true));
    EXPECT_EQ(answer, (json{{"ok", true}, {"provider", "pc-desk012345"}}));
    EXPECT_TRUE(get_secret(load_secrets(paths), kAccountKeySecret)) << "the provider's key was made";
    const ProviderConfig made = load_app_config(paths).providers.at("pc-desk012345");
    // The address holds the full id with its capital and dash, since the shortened provider id
    // cannot be turned back into it.
    EXPECT_EQ(made.base_url, "http://127.0.0.1:" + std::to_string(node_api_port(*engine)) +
                                 "/api/via/Desk-0123456789/api/serve/v1");
    EXPECT_EQ(made.label, "On your computer");
    // The provider stores the name of the secret, not the key itself.
    EXPECT_EQ(made.secret, kAccountKeySecret);
    EXPECT_EQ(made.locality, Locality::local);
    EXPECT_TRUE(made.models.empty());

    // Another id with the same first ten letters and digits replaces it.
    run_async(use_computer_models(engine, *pool, "desk0123456789x", "Desk", true));
    EXPECT_EQ(config().providers.at("pc-desk012345").label, "On Desk");
    const uint64_t before = saves();
    // The first call removes the provider and the second finds nothing, but both succeed and each
    // counts as a save.
    EXPECT_EQ(run_async(use_computer_models(engine, *pool, "desk0123456789x", "Desk", false))["provider"], "pc-desk012345");
    EXPECT_EQ(run_async(use_computer_models(engine, *pool, "desk0123456789x", "Desk", false))["ok"], true);
    EXPECT_FALSE(load_app_config(paths).providers.contains("pc-desk012345"));
    EXPECT_EQ(saves(), before + 2) << "turning off is saved also when there was nothing to remove";
}

// ---- the node's form of the account's computers ------------------------------------------------------

TEST_F(AccountComputersTest, RealFormAnswersFromTheList) {
    json phone = linked("phone-1", "Pixel");
    phone["kind"] = "phone";
    list(json::array({linked("desk-1", "Desk"), phone}));
    // Builds the list-backed form separately. The engine's own `account_nodes` is not replaced by
    // this and remains the built-in one.
    auto nodes = account_computer_nodes(engine, pool);
    EXPECT_FALSE(is_builtin_account_nodes(*nodes));
    EXPECT_TRUE(is_builtin_account_nodes(*engine->account_nodes));

    EXPECT_TRUE(run_async(nodes->is_account_node("desk-1")));
    EXPECT_EQ(run_async(nodes->account_node_names("desk-1")), "Desk");
    EXPECT_TRUE(run_async(nodes->node_is_phone("phone-1")));
    EXPECT_FALSE(run_async(nodes->node_is_phone("desk-1")));
    EXPECT_EQ(run_async(nodes->list_peer_nodes()).size(), 2u);
    // Called without `run_async`, unlike `node_is_phone`, and placed after the peer listing that
    // fills the kinds.
    EXPECT_TRUE(nodes->is_phone_node("phone-1"));
    EXPECT_EQ(run_async(nodes->check_signed_out_elsewhere())["signed_in"], false) << "no status seam: the built-in answer";

    // Puts an entry in the cache, so that forgetting has something to drop. The peer list was
    // already filled by the listing above.
    find("desk-1");
    nodes->forget_peer_reach_caches();
    EXPECT_FALSE(engine->account_memory->computers.cached("desk-1"));
    EXPECT_FALSE(engine->account_memory->computers.peer_list());

    // Without a token this form throws, where the free function `list_peer_nodes` gives an empty
    // optional.
    set_secret("account_token", std::nullopt);
    EXPECT_THROW(run_async(nodes->list_peer_nodes()), Error);
}

// A pure function over JSON, so no fixture is needed. Entries are kept in order if they are
// objects, are not this computer and have a non-empty text as wrapped key.
TEST(AccountComputerRules, OtherComputersThatHoldTheKey) {
    const json nodes = json::parse(R"([
        {"node_id":"me","name":"Here","wrapped_key":"k"},
        {"node_id":"b","name":"B","wrapped_key":""},
        {"node_id":"c","name":"C","wrapped_key":"k","addresses":["10.0.0.3:7788",5,"[fe80::1]:7788"]},
        {"name":"No id","wrapped_key":"k"},
        {"node_id":"d","wrapped_key":7},
        "odd"])");
    const std::vector<PeerConfig> peers = other_keyed_nodes(nodes, "me");
    // "c" keeps its two text addresses, link-local included, and loses the number. The entry
    // without an id is kept with an empty one, while "d" drops out because its key is a number.
    EXPECT_EQ(peers, (std::vector<PeerConfig>{{"c", "C", {"10.0.0.3:7788", "[fe80::1]:7788"}}, {"", "No id", {}}}));
    // An object in place of the array counts as no computers and is not an error.
    EXPECT_TRUE(other_keyed_nodes(json::object(), "me").empty());
}

}  // namespace
}  // namespace corvane
