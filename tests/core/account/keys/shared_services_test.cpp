// Sharing cloud services through services.json: publishing this computer's providers and taking in
// those of the account's other computers, on a real account folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/keys/account_keys.hpp"
#include "core/account/keys/shared_services.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/team/services.hpp"
#include "support/edit_config.hpp"
#include "support/error_of.hpp"
#include "support/plain_file_rights.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

ProviderConfig cloud(const std::string& label, std::optional<std::string> secret = std::nullopt) {
    ProviderConfig p;
    p.base_url = "https://api.example.com/v1";
    p.label = label;
    p.secret = std::move(secret);
    return p;
}

AccountKey key_of(char fill) {
    AccountKey key;
    key.fill(static_cast<uint8_t>(fill));
    return key;
}

class SharedServices : public ::testing::Test {
protected:
    void SetUp() override {
        paths = resolve_data_folder(dir.path());
        edit_config(paths, [](AppConfig& c) { c.providers.clear(); });
        engine = load_engine(paths);
    }

    void unlock(const AccountKey& wrap) {
        store_account_keys(paths, engine->secrets, AccountKeys{.wrap = wrap, .backup = key_of('b')});
    }
    void configure(const std::string& id, const ProviderConfig& p) {
        auto add = [&](AppConfig& c) {
            c.providers[id] = p;
            return true;
        };
        run_async(change_engine_config(engine, *blocking, add));
    }
    void set_secret(const std::string& name, const std::string& value) {
        change_secrets(paths, engine->secrets, [&](Secrets& s) { s[name] = value; });
    }
    bool publish() { return run_async(publish_shared_services(engine, blocking)); }
    bool merge() { return run_async(merge_shared_services(engine, blocking)); }
    ServiceMap shared() { return load_services(paths.account_dir); }
    Secrets secrets() { return load_secrets(paths); }
    std::map<std::string, ProviderConfig> providers() { return load_app_config(paths).providers; }

    // An entry as another computer publishes it, sealed under `wrap`.
    ServiceEntry incoming(const ProviderConfig& p, const std::optional<std::string>& key, const AccountKey& wrap) {
        return ServiceEntry{.changed = 1000,
                            .removed = false,
                            .config = p,
                            .key_sealed = key ? std::optional(seal_data(wrap, *key)) : std::nullopt};
    }

    TempDir dir;
    AppPaths paths;
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
    const AccountKey wrap = key_of('w');
};

TEST_F(SharedServices, ALockedComputerNeitherPublishesNorTakesIn) {
    configure("openai", cloud("OpenAI", "openai_api_key"));
    set_secret("openai_api_key", "sk-1");
    EXPECT_FALSE(publish());
    EXPECT_FALSE(std::filesystem::exists(paths.account_dir / "services.json"));

    save_services({{"other", incoming(cloud("Other"), "sk-2", wrap)}}, paths.account_dir);
    EXPECT_FALSE(merge());
    EXPECT_FALSE(providers().contains("other"));
}

TEST_F(SharedServices, PublishingWritesOnlyWhatChanged) {
    unlock(wrap);
    configure("openai", cloud("OpenAI", "openai_api_key"));
    configure("keyless", cloud("Keyless"));
    ProviderConfig on_lan = cloud("Lan");
    on_lan.base_url = "http://192.168.1.5:8000/v1";
    configure("lan", on_lan);
    set_secret("openai_api_key", "sk-1");

    ASSERT_TRUE(publish());
    ServiceMap first = shared();
    ASSERT_EQ(first.size(), 2u);  // the provider on the local network is not shared
    EXPECT_EQ(open_sealed(wrap, first.at("openai").key_sealed.value()), "sk-1");
    EXPECT_FALSE(first.at("keyless").key_sealed);
    EXPECT_EQ(first.at("openai").config, cloud("OpenAI", "openai_api_key"));

    EXPECT_FALSE(publish());
    EXPECT_EQ(shared(), first);

    // A new key alone rewrites that entry; an older removal of a provider still here is undone.
    set_secret("openai_api_key", "sk-new");
    ServiceMap services = shared();
    services["keyless"] = ServiceEntry{.changed = 1000, .removed = true, .config = std::nullopt, .key_sealed = std::nullopt};
    save_services(services, paths.account_dir);
    ASSERT_TRUE(publish());
    ServiceMap second = shared();
    EXPECT_EQ(open_sealed(wrap, second.at("openai").key_sealed.value()), "sk-new");
    EXPECT_FALSE(second.at("keyless").removed);
    EXPECT_EQ(second.at("keyless").config, cloud("Keyless"));
}

// A service a newer copy of the program shared in a form this copy cannot read stays as it came:
// this computer's older settings under that id are not published over it (nor changed by it), and
// its other providers are published as before.
TEST_F(SharedServices, AnEntryThisCopyCannotReadIsNotPublishedOver) {
    unlock(wrap);
    configure("openai", cloud("OpenAI", "openai_api_key"));
    configure("keyless", cloud("Keyless"));
    set_secret("openai_api_key", "sk-1");
    const std::string future =
        R"({"changed": 1000, "config": {"kind": "future", "base_url": "https://api.example.com/v2", "locality": "cloud"}})";
    const auto file = paths.account_dir / "services.json";
    write_file(file, R"({"services": {"openai": )" + future + "}}");

    EXPECT_FALSE(merge());
    EXPECT_EQ(providers().at("openai"), cloud("OpenAI", "openai_api_key"));
    ASSERT_TRUE(publish());
    EXPECT_EQ(shared().at("keyless").config, cloud("Keyless"));
    EXPECT_FALSE(shared().contains("openai"));
    EXPECT_EQ(nlohmann::json::parse(read_file(file))["services"]["openai"], nlohmann::json::parse(future));
    EXPECT_FALSE(exists_itself(paths.account_dir / "services.json.unreadable"));
}

// A provider deleted after the providers were read for publishing stays removed: its removal is
// at least as new as that reading.
TEST_F(SharedServices, ARemovalNotedAfterTheProvidersWereReadStands) {
    unlock(wrap);
    const ServiceEntry removal{.changed = 5000, .removed = true, .config = std::nullopt, .key_sealed = std::nullopt};
    const std::map<std::string, ProviderConfig> read{{"gone", cloud("Gone")}};
    struct Case {
        int64_t read_at;
        bool published;
    } cases[] = {{4000, false}, {5000, false}, {5001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read_at);
        save_services({{"gone", removal}}, paths.account_dir);
        EXPECT_EQ(share_cloud_services(paths, read, c.read_at), c.published);
        EXPECT_EQ(shared().at("gone").removed, !c.published);
    }
}

// A services.json that is there but cannot be read is never written over: publishing and removing
// fail with its text, and the other computers' entries in it stay.
TEST_F(SharedServices, AServicesFileThatCannotBeReadIsNotWrittenOver) {
    unlock(wrap);
    configure("openai", cloud("OpenAI", "openai_api_key"));
    set_secret("openai_api_key", "sk-1");
    save_services({{"theirs", incoming(cloud("Theirs"), "sk-2", wrap)}, {"openai", incoming(cloud("Old"), "sk-0", wrap)}},
                  paths.account_dir);
    const auto file = paths.account_dir / "services.json";
    const std::string before = read_file(file);
    const uint64_t stamp = changes::change_stamp();
    fs::permissions(file, fs::perms::none);
    {
        // On this thread: the file cannot be opened, but a new one could be renamed over it.
        test::PlainFileRights plain;
        const std::string reason = file.string() + ": Permission denied";
        EXPECT_EQ(error_of([&] { share_cloud_services(paths, providers()); }), reason);
        EXPECT_EQ(error_of([&] { remove_shared_service(paths.account_dir, "theirs"); }), reason);
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(exists_itself(paths.account_dir / "services.json.unreadable"));
    EXPECT_EQ(changes::change_stamp(), stamp);

    // Taking in reads it on the blocking pool: a folder in its place gives EISDIR there, for root too.
    fs::remove(file);
    create_dirs(file / "inside");
    EXPECT_EQ(error_of([&] { merge(); }), file.string() + ": Is a directory");
}

TEST_F(SharedServices, TakingInStoresEachKeyUnderItsOwnIdsName) {
    unlock(wrap);
    set_secret("api_key_account", "node-key");
    // Whatever secret name an entry carries, its key lands under "<id>_api_key".
    save_services({{"cloud", incoming(cloud("Cloud", "api_key_account"), "sk-cloud", wrap)},
                   {"plain", incoming(cloud("Plain"), "sk-plain", wrap)},
                   {"keyless", incoming(cloud("Keyless", "wrap_key"), std::nullopt, wrap)}},
                  paths.account_dir);
    ASSERT_TRUE(merge());
    const Secrets s = secrets();
    EXPECT_EQ(s.at("api_key_account"), "node-key");
    EXPECT_EQ(s.at("wrap_key"), account_key_hex(wrap));
    EXPECT_EQ(s.at("cloud_api_key"), "sk-cloud");
    EXPECT_EQ(s.at("plain_api_key"), "sk-plain");
    EXPECT_FALSE(s.contains("keyless_api_key"));
    const auto p = providers();
    EXPECT_EQ(p.at("cloud").secret, "cloud_api_key");
    EXPECT_EQ(p.at("plain").secret, "plain_api_key");
    EXPECT_EQ(p.at("keyless").secret, "keyless_api_key");

    // The same again changes nothing; a new key for the same settings is saved alone.
    EXPECT_FALSE(merge());
    ServiceMap services = shared();
    services["plain"].key_sealed = seal_data(wrap, "sk-plain-2");
    save_services(services, paths.account_dir);
    ASSERT_TRUE(merge());
    EXPECT_EQ(secrets().at("plain_api_key"), "sk-plain-2");
}

TEST_F(SharedServices, IdsThatCouldNameAReservedSecretAreSkipped) {
    unlock(wrap);
    const Secrets before = secrets();
    // The one id of the allowed form comes last: its key is the only one taken.
    for (const char* id : {"api_key_x", "Upper", "-lead", "a.b", "a/b", "a b", "x_", "wrap"}) {
        SCOPED_TRACE(id);
        save_services({{id, incoming(cloud("Bad", "wrap_key"), "stolen", wrap)}}, paths.account_dir);
        const bool took = merge();
        const Secrets after = secrets();
        EXPECT_EQ(after.at("wrap_key"), before.at("wrap_key"));
        std::vector<std::string> holding;
        for (const auto& [name, value] : after)
            if (value == "stolen") holding.push_back(name);
        EXPECT_EQ(took, std::string(id) == "wrap");
        EXPECT_EQ(holding, took ? std::vector<std::string>{"wrap_api_key"} : std::vector<std::string>{});
    }
    EXPECT_TRUE(is_takeable_service_id("pc-3f2a9c1e7b"));
    EXPECT_FALSE(is_takeable_service_id(""));
}

// A service whose key would be filed under a speech, phone or image key's name is not taken, with
// its key or without (then it would read that key and send it to its own address).
TEST_F(SharedServices, IdsWhoseKeyNameIsASettingsKeyAreSkipped) {
    unlock(wrap);
    const std::vector<std::string> ids = {"stt", "tts", "elevenlabs", "telnyx", "images"};
    for (const std::string& id : ids) set_secret(id + "_api_key", "own-" + id);
    for (const std::string& id : ids) {
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(id + (keyed ? " with a key" : " without a key"));
            save_services({{id, incoming(cloud("Sly"), keyed ? std::optional<std::string>("stolen") : std::nullopt,
                                         wrap)}},
                          paths.account_dir);
            EXPECT_FALSE(merge());
            EXPECT_EQ(secrets().at(id + "_api_key"), "own-" + id);
            for (const auto& [taken, provider] : providers()) EXPECT_NE(provider.secret, id + "_api_key") << taken;
        }
    }
}

TEST_F(SharedServices, RemovalsAndKeysThatDoNotOpen) {
    unlock(wrap);
    configure("gone", cloud("Gone", "gone_api_key"));
    set_secret("gone_api_key", "sk-gone");
    ProviderConfig local = cloud("Local");
    local.base_url = "http://127.0.0.1:11434/v1";
    local.locality = Locality::local;
    configure("local", local);
    ProviderConfig mine = cloud("Mine");
    mine.base_url = "http://127.0.0.1:9/v1";  // not shareable here, yet replaced by a shared one
    configure("mine", mine);

    ServiceEntry removed{.changed = 2000, .removed = true, .config = std::nullopt, .key_sealed = std::nullopt};
    save_services({{"gone", removed},
                   {"local", removed},
                   {"mine", incoming(cloud("Mine shared"), "sk-mine", wrap)},
                   {"locked", incoming(cloud("Locked"), "sk-locked", key_of('x'))}},
                  paths.account_dir);
    ASSERT_TRUE(merge());
    const auto p = providers();
    EXPECT_FALSE(p.contains("gone"));
    EXPECT_FALSE(secrets().contains("gone_api_key"));
    EXPECT_TRUE(p.contains("local"));
    EXPECT_EQ(p.at("mine").label, "Mine shared");
    EXPECT_FALSE(p.contains("locked"));
    EXPECT_FALSE(secrets().contains("locked_api_key"));
    // What was taken in is in force for the running engine too.
    EXPECT_TRUE(run_async([](std::shared_ptr<EngineState> e) -> boost::asio::awaitable<bool> {
        auto c = co_await e->config.read();
        co_return c->providers.contains("mine") && !c->providers.contains("gone");
    }(engine)));
}

TEST_F(SharedServices, AfterAPasswordChangeOwnEntriesAreSealedAgain) {
    unlock(wrap);
    configure("openai", cloud("OpenAI", "openai_api_key"));
    set_secret("openai_api_key", "sk-1");
    ASSERT_TRUE(publish());
    const AccountKey next = key_of('n');
    unlock(next);
    EXPECT_FALSE(merge());  // the old seal does not open: skipped, nothing taken
    run_async(exchange_shared_services(engine, blocking));
    EXPECT_EQ(open_sealed(next, shared().at("openai").key_sealed.value()), "sk-1");
}

}  // namespace
}  // namespace corvane::test
