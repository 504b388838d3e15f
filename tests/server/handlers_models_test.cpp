// The model-service routes on a real node: providers saved with their keys only in secrets.toml,
// removed, and tested (saved and as typed) against fake services; the default model lists.
#include <string>

#include "core/common/change_stamp.hpp"
#include "core/common/files.hpp"
#include "core/config/defaults.hpp"
#include "core/account/keys/account_keys.hpp"
#include "core/config/secrets.hpp"
#include "core/team/services.hpp"
#include "support/test_account_nodes.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_model_services.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Drives the provider and default-model routes over HTTP on a real node and then reads the
// account's files back, so a test sees both the answer and what was stored. Config and secrets
// that a test needs beforehand are written before start(). Fake services record the requests they
// get, which shows which key was sent and when nothing was asked. The change stamp tells whether a
// route raised a change.
class ModelRoutes : public NodeFixture {
protected:
    // Saves a provider and gives the answer's id.
    std::string save(json body) {
        // A failed save shows up as a failed expectation with the body; the test goes on and gets
        // an empty id if the answer has none.
        auto reply = call("POST", "/api/providers", body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json_of(reply).value("id", "");
    }
    static json cloud(std::optional<std::string> service, std::string base_url = "https://api.example.test/v1") {
        json c{{"kind", "openai_compat"}, {"base_url", base_url}, {"locality", "cloud"}, {"models", json::array()},
               {"enabled", true}};
        // The member is left out altogether when there is no service, so the request looks like
        // one that never named it.
        if (service) c["service"] = *service;
        return c;
    }
    static json labelled(std::string label, std::optional<std::string> service) {
        json c = cloud(std::move(service));
        c["label"] = std::move(label);
        return c;
    }
    // Read from disk at every call, so a check made after a save sees what that save stored.
    Secrets secrets() { return load_secrets(paths); }
};

TEST_F(ModelRoutes, NewProvidersGetIdsFromTheirServiceAndKeysGoOnlyToSecrets) {
    // Ids are made unique against the providers already there, so the list is emptied first to
    // make the expected numbers hold.
    edit_config([](AppConfig& c) { c.providers.clear(); });
    start();
    // Each row is saved in turn, so later rows see the ids of earlier ones.
    const std::vector<std::pair<json, std::string>> rows = {
        {json{{"config", cloud("openai")}, {"key", "  sk-one  "}}, "openai"},
        {json{{"config", cloud("openai")}}, "openai-2"},
        {json{{"config", cloud("openai")}, {"id", "nobody"}}, "openai-3"},
        {json{{"config", cloud(std::nullopt)}}, "service"},
        {json{{"config", cloud("!!!")}}, "service-2"},
        {json{{"config", cloud("local")}}, "local-2"},
        {json{{"config", cloud("starter")}}, "starter-2"},
    };
    // The third row sends an id that no provider has: it is handled as new and numbered openai-3.
    // "!!!" slugs to nothing and falls back to "service", taken by the row before, so it becomes
    // service-2. "local" and "starter" get -2 even with an empty provider list, so those two ids
    // are never given out plain.
    for (const auto& [body, id] : rows) EXPECT_EQ(save(body), id) << body.dump();

    AppConfig config = load_app_config(paths);
    EXPECT_EQ(config.providers.at("openai").secret, "openai_api_key");
    EXPECT_EQ(config.providers.at("openai-3").secret, "openai-3_api_key");
    EXPECT_FALSE(config.providers.contains("nobody"));
    // The key was typed as "  sk-one  " and is stored without the spaces; a padded key would be
    // sent to the service as it stands.
    EXPECT_EQ(secrets().at("openai_api_key"), "sk-one");
    EXPECT_EQ(read_file(paths.account_dir / "config.toml").find("sk-one"), std::string::npos);

    // A new provider's `secret` is chosen here, whatever the request sent; Ollama gets none.
    json sneaky = cloud("x");
    // If the request could choose the key name, a new provider could be pointed at another entry
    // in the secrets. The name comes from the new id instead, so x reads x_api_key.
    sneaky["secret"] = "api_key_admin";
    save(json{{"config", sneaky}});
    json ollama{{"kind", "ollama"}, {"base_url", "http://127.0.0.1:1"}, {"locality", "local"}, {"models", json::array()},
                {"enabled", true}, {"secret", "other"}, {"label", "  "}, {"workspace_id", ""}};
    // With no service and a blank label the id falls back to "service"; service and service-2 are
    // taken, so this one is service-3. The blank label and the empty workspace id are stored as
    // absent, not as empty text.
    save(json{{"config", ollama}, {"key", "k"}});
    config = load_app_config(paths);
    EXPECT_EQ(config.providers.at("x").secret, "x_api_key");
    EXPECT_EQ(config.providers.at("service-3").secret, std::nullopt);
    EXPECT_EQ(config.providers.at("service-3").label, std::nullopt);
    EXPECT_EQ(config.providers.at("service-3").workspace_id, std::nullopt);
    // The engine follows: the keyed provider is registered.
    EXPECT_EQ(json_of(call("POST", "/api/providers/nobody/test"))["error"],
              "No key is stored for it yet. Edit it and enter the API key.");
}

// The page names a new service by its label: the id is the label's slug, made unique, and the key
// is kept under that id. A label that slugs to nothing falls back to the service.
TEST_F(ModelRoutes, NewProvidersGetIdsFromTheirLabels) {
    // "local-2" and the plain "openai" and "service" below depend on no provider being left over
    // from the fixture's config.
    edit_config([](AppConfig& c) { c.providers.clear(); });
    start();
    const std::vector<std::pair<json, std::string>> rows = {
        {json{{"config", labelled("  Work OpenAI ", "openai")}, {"key", "sk-work"}}, "work-openai"},
        {json{{"config", labelled("Work OpenAI", "openai")}, {"key", "sk-home"}}, "work-openai-2"},
        {json{{"config", labelled("Local", std::nullopt)}}, "local-2"},
        {json{{"config", labelled("!!!", "openai")}}, "openai"},
        {json{{"config", labelled("", std::nullopt)}}, "service"},
    };
    // Both of the first two labels slug to work-openai, the spaces around the first being dropped,
    // so the second gets -2. The label wins over the service: "openai" is used as an id only by
    // the row whose label is "!!!".
    for (const auto& [body, id] : rows) EXPECT_EQ(save(body), id) << body.dump();
    const AppConfig config = load_app_config(paths);
    EXPECT_EQ(config.providers.at("work-openai").label, "Work OpenAI");
    EXPECT_EQ(config.providers.at("work-openai-2").secret, "work-openai-2_api_key");
    // Two accounts at the same service keep separate keys, because the key name follows the unique
    // id and not the service.
    EXPECT_EQ(secrets().at("work-openai_api_key"), "sk-work");
    EXPECT_EQ(secrets().at("work-openai-2_api_key"), "sk-home");
}

// A label whose slug would file the key under the speech key's name gets the next free id.
TEST_F(ModelRoutes, ANewProviderNeverTakesTheNameOfASpeechKey) {
    edit_config([](AppConfig& c) { c.providers.clear(); });
    // The speech key has to be stored before the save: the clash is with a name in the secrets, as
    // no provider is called stt.
    save_secrets({{"stt_api_key", "sk-speech"}}, paths);
    start();
    // "STT" slugs to stt, whose key name would be stt_api_key. That would overwrite the speech
    // key, so the id moves on to stt-2 and the key goes to stt-2_api_key.
    EXPECT_EQ(save(json{{"id", ""}, {"config", labelled("STT", std::nullopt)}, {"key", "k"}}), "stt-2");
    EXPECT_EQ(secrets().at("stt_api_key"), "sk-speech");
    const AppConfig config = load_app_config(paths);
    EXPECT_FALSE(config.providers.contains("stt"));
    EXPECT_EQ(config.providers.at("stt-2").secret, "stt-2_api_key");
    EXPECT_EQ(secrets().at("stt-2_api_key"), "k");
}

TEST_F(ModelRoutes, SavingAnExistingProviderKeepsItsKeyNameAndService) {
    // One provider has a key name of its own choosing and one has none, the two cases a later save
    // has to tell apart.
    edit_config([](AppConfig& c) {
        ProviderConfig named;
        named.base_url = "https://a.example.test";
        named.secret = "my_key";
        named.service = "openai";
        c.providers["mine"] = named;
        ProviderConfig unnamed;  // saved earlier without a key name
        unnamed.base_url = "https://b.example.test";
        c.providers["bare"] = unnamed;
    });
    save_secrets({{"my_key", "old"}}, paths);
    start();

    // The request leaves the service out and names another secret. The saved provider keeps
    // "openai" and "my_key" all the same, while the address does change.
    json changed = cloud(std::nullopt, "https://c.example.test");
    changed["secret"] = "elsewhere";
    // A null key and a key of spaces both mean that no new key was typed, so the stored one stays.
    // Without this rule, editing just the address would wipe the key.
    EXPECT_EQ(save(json{{"id", "mine"}, {"config", changed}, {"key", nullptr}}), "mine");
    EXPECT_EQ(save(json{{"id", "mine"}, {"config", changed}, {"key", "   "}}), "mine");
    EXPECT_EQ(secrets().at("my_key"), "old");
    save(json{{"id", "mine"}, {"config", changed}, {"key", "new"}});
    EXPECT_EQ(secrets().at("my_key"), "new");
    EXPECT_FALSE(secrets().contains("elsewhere"));
    AppConfig config = load_app_config(paths);
    EXPECT_EQ(config.providers.at("mine").secret, "my_key");
    EXPECT_EQ(config.providers.at("mine").service, "openai");
    EXPECT_EQ(config.providers.at("mine").base_url, "https://c.example.test");

    // The key lands where the provider reads it.
    save(json{{"id", "bare"}, {"config", cloud(std::nullopt)}, {"key", "kb"}});
    // With no key name to keep, one is made from the id, bare giving bare_api_key. The config and
    // the secrets must agree on it, or the provider would never find its key.
    EXPECT_EQ(load_app_config(paths).providers.at("bare").secret, "bare_api_key");
    EXPECT_EQ(secrets().at("bare_api_key"), "kb");
}

TEST_F(ModelRoutes, RemovingAProviderKeepsItsKey) {
    edit_config([](AppConfig& c) {
        ProviderConfig p;
        p.base_url = "https://a.example.test";
        p.secret = "gone_api_key";
        c.providers["gone"] = p;
    });
    save_secrets({{"gone_api_key", "k"}}, paths);
    start();
    auto before = load_app_config(paths).providers;
    // Removing an id that does not exist answers ok and leaves the provider list equal to what it
    // was, so a repeated removal does no harm.
    auto reply = call("DELETE", "/api/providers/nobody");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json_of(reply), (json{{"ok", true}}));
    EXPECT_EQ(load_app_config(paths).providers, before);

    EXPECT_EQ(call("DELETE", "/api/providers/gone").status, 200);
    EXPECT_FALSE(load_app_config(paths).providers.contains("gone"));
    EXPECT_EQ(secrets().at("gone_api_key"), "k");
    // The key is still in the secrets, but with the provider gone nothing leads to it, so the test
    // route answers as it does for an unknown id.
    EXPECT_EQ(json_of(call("POST", "/api/providers/gone/test"))["error"],
              "No key is stored for it yet. Edit it and enter the API key.");
}

TEST_F(ModelRoutes, SavedProvidersAreTestedWithTheirKey) {
    FakeOpenAi good;
    good.models({"m1", "m2"});
    FakeOpenAi refusing;
    refusing.models(FakeReply::json(401, openai_error("bad key")));
    edit_config([&](AppConfig& c) {
        ProviderConfig p;
        p.base_url = good.base_url();
        p.secret = "good_key";
        c.providers["good"] = p;
        p.base_url = refusing.base_url();
        p.secret = "bad_key";
        c.providers["bad"] = p;
        // p is reused, so "off" has the refusing service's address and key. Any request made for
        // it would be counted there.
        p.enabled = false;
        c.providers["off"] = p;
    });
    save_secrets({{"good_key", "sk-good"}, {"bad_key", "sk-bad"}}, paths);
    start();
    uint64_t before = stamp();

    EXPECT_EQ(json_of(call("POST", "/api/providers/good/test")), (json{{"models", {"m1", "m2"}}, {"ok", true}}));
    // The stored key is sent as a bearer token, and the service lists its models in answer.
    EXPECT_EQ(good.server.requests("GET", "/v1/models").at(0).header("authorization"), "Bearer sk-good");
    auto refused = json_of(call("POST", "/api/providers/bad/test"));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "The key was refused. Check the API key.");
    // The count is taken after the test of "bad" and compared after the test of "off", which shows
    // that a switched-off provider is turned down without a request.
    std::size_t asked = refusing.server.requests().size();
    EXPECT_EQ(json_of(call("POST", "/api/providers/off/test")),
              (json{{"error", "It is switched off. Switch it on to test it."}, {"ok", false}}));
    EXPECT_EQ(refusing.server.requests().size(), asked);
    EXPECT_EQ(stamp(), before);  // tests change nothing
}

TEST_F(ModelRoutes, DraftTestsUseTheStoredKeyOnlyForTheSavedAddress) {
    FakeOpenAi saved;
    saved.server.on("GET", "/v1/models", [](const RecordedRequest&) { return FakeReply::json(200, openai_model_list({"m"})); });
    FakeOpenAi other;
    other.models({"x"});
    FakeOllama ollama;
    ollama.tags(FakeReply::json(200, R"({"models":[{"name":"llama3:8b","model":"llama3:8b"}]})"));
    edit_config([&](AppConfig& c) {
        c.providers.clear();
        ProviderConfig p;
        p.base_url = saved.base_url();
        p.secret = "saved_key";
        c.providers["saved"] = p;
    });
    save_secrets({{"saved_key", "sk-stored"}}, paths);
    start();
    // Posts the form as typed, without saving it first; an id in the body only says which saved
    // provider it belongs to.
    auto draft = [&](json body) { return json_of(call("POST", "/api/providers/test", body.dump())); };
    const json enter_key{{"error", "Enter the API key first."}, {"ok", false}};

    // The address matches the saved provider, but no id is given. The address alone does not bring
    // out the stored key.
    EXPECT_EQ(draft(json{{"config", cloud("openai", saved.base_url())}}), enter_key);
    EXPECT_EQ(draft(json{{"id", "saved"}, {"config", cloud("openai", saved.base_url())}})["ok"], true);
    EXPECT_EQ(saved.server.requests().back().header("authorization"), "Bearer sk-stored");
    // A typed key wins over the stored one.
    draft(json{{"id", "saved"}, {"config", cloud("openai", saved.base_url())}, {"key", " typed "}});
    EXPECT_EQ(saved.server.requests().back().header("authorization"), "Bearer typed");
    // Another address or kind never receives the stored key.
    EXPECT_EQ(draft(json{{"id", "saved"}, {"config", cloud("openai", other.base_url())}}), enter_key);
    // The address is unchanged and only the kind differs, which is enough to hold the stored key
    // back.
    json as_anthropic = cloud("openai", saved.base_url());
    as_anthropic["kind"] = "anthropic";
    EXPECT_EQ(draft(json{{"id", "saved"}, {"config", as_anthropic}}), enter_key);
    EXPECT_TRUE(other.server.requests().empty());
    // Of all the drafts so far, just the two with a usable key reached the saved service: one with
    // the stored key and one with the typed key.
    EXPECT_EQ(saved.server.requests().size(), 2u);
    // Ollama needs no key.
    json local{{"kind", "ollama"}, {"base_url", ollama.base_url()}, {"locality", "local"}, {"models", json::array()}};
    EXPECT_EQ(draft(json{{"config", local}}), (json{{"models", {"llama3:8b"}}, {"ok", true}}));
    // Nothing was saved or registered.
    EXPECT_EQ(load_app_config(paths).providers.size(), 1u);
    // A body without its settings is refused before the handler.
    EXPECT_EQ(call("POST", "/api/providers/test", R"({"id":"saved"})").status / 100, 4);
}

TEST_F(ModelRoutes, DefaultsAreSeededFromTheOlderSingleDefault) {
    struct Row {
        std::optional<std::string> default_model;
        std::vector<std::string> all;  // with "@me/" standing for this computer's pin
    };
    // Only a model under "local/" is pinned to this computer, since the same name elsewhere would
    // mean another machine's file. Cloud choices go in as they are, and a missing default or one
    // without a slash seeds nothing.
    const std::vector<Row> rows = {
        {"local/small.gguf", {"@me/local/small.gguf"}},
        {"claude/sonnet", {"claude/sonnet"}},
        {"starter/fast", {"starter/fast"}},
        {std::nullopt, {}},
        {"no-slash", {}},
    };
    for (const Row& row : rows) {
        TempDir folder;
        // Each row gets a fresh data folder, because a defaults.json written for one row would be
        // read for the next instead of being seeded.
        paths = resolve_data_folder(folder.path());
        edit_config([&](AppConfig& c) { c.default_model = row.default_model; });
        start();
        std::string me = load_app_config(paths).node.id;
        auto answer = json_of(call("GET", "/api/defaults"));
        json expected = json::array();
        for (std::string choice : row.all) {
            // substr(4) cuts off "@me/", so with an id of abc the row "@me/local/small.gguf"
            // becomes "@abc/local/small.gguf".
            if (choice.starts_with("@me/")) choice = "@" + me + "/" + choice.substr(4);
            expected.push_back(choice);
        }
        EXPECT_EQ(answer["all"], expected) << row.default_model.value_or("-");
        EXPECT_EQ(answer["me"], me);
        EXPECT_EQ(answer["own"], false);
        EXPECT_EQ(answer["devices"], json::object());
        // The look at the page writes the seed only when there is one; an empty seed leaves no
        // file behind.
        EXPECT_EQ(exists_itself(paths.account_dir / "defaults.json"), !row.all.empty());
        // The node is stopped before the row's folder is deleted at the end of the loop body, so
        // it never runs on a data folder that is gone.
        node.reset();
    }
}

TEST_F(ModelRoutes, DefaultsAreCheckedSavedAndShown) {
    // The older single default is set as well, to show that a stored defaults list wins over it:
    // "claude/x" appears in neither list below.
    edit_config([](AppConfig& c) { c.default_model = "claude/x"; });
    Defaults stored;
    stored.all = {"nowhere/m", "local/small.gguf"};
    save_defaults(stored, paths.account_dir);
    start();
    std::string me = load_app_config(paths).node.id;
    const auto file = paths.account_dir / "defaults.json";
    std::string text = read_file(file);

    auto shown = json_of(call("GET", "/api/defaults"));
    EXPECT_EQ(shown["all"], (json{"nowhere/m", "local/small.gguf"}));
    EXPECT_EQ(shown["in_use"], (json{"local/small.gguf"}));  // only services this computer has
    EXPECT_EQ(read_file(file), text);

    auto post = [&](json body) { return call("POST", "/api/defaults", body.dump()); };
    for (const char* bad : {"no-slash", "local/has space", "local/tab\there", "local/nbsp\u00a0x"}) {
        // A good choice comes first in the list, so a refusal must cover the whole request; the
        // unchanged file further down shows that "local/a" was not saved alone. Whitespace is
        // refused anywhere in a choice, U+00A0 included.
        auto reply = post(json{{"all", {"local/a", bad}}});
        EXPECT_EQ(reply.status, 400) << bad;
        EXPECT_EQ(json_of(reply)["error"], std::string(bad) + " is not a model this app knows");
    }
    // A list for one computer is checked by the same rule as the shared one, also behind an
    // "@peer1/" pin.
    EXPECT_EQ(post(json{{"device", "peer1"}, {"choices", {"@peer1/x y"}}}).status, 400);
    EXPECT_EQ(read_file(file), text);

    uint64_t before = stamp();
    // One request can set the shared list and one computer's list. An empty entry passes the check
    // and keeps its place in "all".
    EXPECT_EQ(post(json{{"all", {"", "claude/x"}}, {"device", me}, {"choices", {"@" + me + "/local/m"}}}).status, 200);
    EXPECT_EQ(stamp(), before + 2);  // the route's own raise and the layer's
    shown = json_of(call("GET", "/api/defaults"));
    EXPECT_EQ(shown["all"], (json{"", "claude/x"}));
    EXPECT_EQ(shown["own"], true);
    // This computer's own list now takes the place of the shared one, and the pin to itself is
    // dropped: "@me/local/m" with its real id shows as "local/m".
    EXPECT_EQ(shown["in_use"], (json{"local/m"}));

    // Clearing a computer's list: no choices, or only blank ones; `choices` without `device` is ignored.
    post(json{{"device", "peer1"}, {"choices", {"local/p"}}});
    EXPECT_TRUE(load_defaults(paths.account_dir)->devices.contains("peer1"));
    EXPECT_EQ(post(json{{"device", "peer1"}, {"choices", {"", "  "}}}).status, 200);
    EXPECT_EQ(post(json{{"device", me}, {"choices", json::array()}}).status, 200);
    // An empty device counts as no device, so "bad one" is neither checked nor stored, though its
    // space would be refused in a real list.
    EXPECT_EQ(post(json{{"device", ""}, {"choices", {"bad one"}}}).status, 200);
    // Emptied lists are removed and not kept as empty ones, so this computer goes back to the
    // shared list and "own" turns false.
    EXPECT_EQ(load_defaults(paths.account_dir)->devices.size(), 0u);
    EXPECT_EQ(json_of(call("GET", "/api/defaults"))["own"], false);
}

// A defaults.json that is there but does not read is never written over by a look at the page (the
// other computers would take what replaced it); a choice that is saved sets it aside first, where
// its bytes stay for the person.
TEST_F(ModelRoutes, ADefaultsFileThatDoesNotReadIsOnlySetAsideByAChoice) {
    edit_config([](AppConfig& c) { c.default_model = "claude/sonnet"; });
    start();
    const auto file = paths.account_dir / "defaults.json";
    const auto aside = paths.account_dir / "defaults.json.unreadable";
    // This is valid JSON, but peer1 holds a text where a list belongs, so the file as a whole does
    // not read.
    const std::string other_form = R"({"all":["a/1"],"devices":{"peer1":"b/2"}})";
    auto post = [&](json body) { return call("POST", "/api/defaults", body.dump()); };
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder in its place" : "a member of another form");
        // The second pass puts a folder where the first left a file, so both places are cleared;
        // removing a path that does not exist is no error.
        fs::remove_all(file);
        fs::remove_all(aside);
        if (folder)
            create_dirs(file / "inside");
        else
            write_file(file, other_form);
        // Checks the content and not just that something is there, so the same test serves before
        // the move at the old place and after it at the new one.
        auto untouched = [&](const fs::path& where) {
            if (folder)
                EXPECT_TRUE(exists_itself(where / "inside"));
            else
                EXPECT_EQ(read_file(where), other_form);
        };

        auto shown = json_of(call("GET", "/api/defaults"));
        EXPECT_EQ(shown["all"], (json{"claude/sonnet"}));  // the seed, shown and not written
        untouched(file);
        // The choices are checked before the file is touched, so a refused request does not set
        // anything aside.
        EXPECT_EQ(post(json{{"all", {"no-slash"}}}).status, 400);
        untouched(file);
        EXPECT_FALSE(exists_itself(aside));

        EXPECT_EQ(post(json{{"device", "peer2"}, {"choices", {"local/m"}}}).status, 200);
        untouched(aside);
        const auto saved = load_defaults(paths.account_dir);
        ASSERT_TRUE(saved);
        // The new file starts empty: neither "a/1" from the old content nor the seed shown on the
        // page is written along with the saved choice.
        EXPECT_EQ(saved->all, std::vector<std::string>{});
        EXPECT_EQ(saved->devices, (std::map<std::string, std::vector<std::string>>{{"peer2", {"local/m"}}}));
    }
}

TEST_F(ModelRoutes, TheOlderSingleDefaultNeedsASlash) {
    start();
    auto refused = call("POST", "/api/config/default-model", R"({"model":"plain"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused), (json{{"error", "model must be provider/model"}}));
    // The check asks for a slash and no more. "/" passes, and " local/x " is stored with its
    // spaces.
    for (const char* model : {"/", " local/x "}) {
        EXPECT_EQ(call("POST", "/api/config/default-model", json{{"model", model}}.dump()).status, 200);
        EXPECT_EQ(load_app_config(paths).default_model, model);
    }
    // This route writes the config only; the list in defaults.json is not created by it.
    EXPECT_FALSE(exists_itself(paths.account_dir / "defaults.json"));
}

TEST_F(ModelRoutes, CloudServicesGoToTheAccountWithTheirKeysSealed) {
    edit_config([](AppConfig& c) { c.providers.clear(); });
    start();
    // Signed out: nothing is shared.
    save(json{{"config", cloud("openai")}, {"key", "sk-1"}});
    EXPECT_TRUE(load_services(paths.account_dir).empty());

    Secrets s = secrets();
    // The stored secrets are read first and the wrap key is added to them, so the set that is
    // saved still holds openai_api_key.
    s["wrap_key"] = std::string(64, 'a');
    save_secrets(s, paths);
    const WrapKey wrap_key = wrap_key_from_hex(std::string(64, 'a'));
    json ollama{{"kind", "ollama"}, {"base_url", "http://127.0.0.1:1"}, {"locality", "local"}, {"models", json::array()},
                {"enabled", true}};
    save(json{{"config", ollama}});
    save(json{{"config", cloud("keyless", "https://k.example.test/v1")}});
    ServiceMap shared = load_services(paths.account_dir);
    // openai was saved before there was a wrap key and is shared now without being sent again. The
    // Ollama provider is local and stays out, which leaves openai and keyless.
    ASSERT_EQ(shared.size(), 2u);
    // The sealed text is opened with the wrap key and compared, and the plain key must not appear
    // anywhere in services.json.
    EXPECT_EQ(open_sealed(wrap_key, shared.at("openai").key_sealed.value()), "sk-1");
    EXPECT_EQ(shared.at("openai").config->base_url, "https://api.example.test/v1");
    EXPECT_EQ(shared.at("keyless").key_sealed, std::nullopt);
    EXPECT_EQ(read_file(paths.account_dir / "services.json").find("sk-1"), std::string::npos);

    // Saved again unchanged, the entries stay; a new key replaces the sealed one.
    const uint64_t before = stamp();
    // Without a key in the request the sealed entry must stay exactly the same. Sealing it afresh
    // could change the file and look like a change to the other computers.
    save(json{{"id", "openai"}, {"config", cloud("openai")}});
    EXPECT_EQ(load_services(paths.account_dir), shared);
    EXPECT_EQ(stamp(), before + 1);  // the layer's raise alone
    save(json{{"id", "openai"}, {"config", cloud("openai")}, {"key", "sk-2"}});
    shared = load_services(paths.account_dir);
    EXPECT_EQ(open_sealed(wrap_key, shared.at("openai").key_sealed.value()), "sk-2");
}

TEST_F(ModelRoutes, ChoicesPinnedToAnotherComputerGetItsProvider) {
    start();
    const std::string me = load_app_config(paths).node.id;
    auto others = std::make_shared<TestAccountNodes>(current(), node->context()->blocking);
    TestComputer desk;
    desk.name = "Desk";
    // Only peer-1 is known to the account here; peer-2 is left out so that the label for an
    // unknown computer can be seen.
    others->set("peer-1", desk);
    current()->account_nodes = others;
    json choices = {"@peer-1/local/a.gguf", "@peer-2/claude/x", "@" + me + "/local/m"};
    ASSERT_EQ(call("POST", "/api/defaults", json{{"device", me}, {"choices", choices}}.dump()).status, 200);

    const auto providers = load_app_config(paths).providers;
    // The provider's id drops the hyphen, peer-1 giving pc-peer1, while the address below keeps
    // the computer's id as it is.
    const ProviderConfig& made = providers.at("pc-peer1");
    EXPECT_EQ(made.label, "On Desk");
    // The address is this node's own port with a route that leads on to the other computer, so
    // requests pass through this node and use the account's key.
    EXPECT_EQ(made.base_url, "http://127.0.0.1:" + std::to_string(node->port()) + "/api/via/peer-1/api/serve/v1");
    EXPECT_EQ(made.locality, Locality::local);
    EXPECT_EQ(made.secret, "api_key_account");
    EXPECT_EQ(providers.at("pc-peer2").label, "On another computer");
    // The third choice is pinned to this computer and gets no provider, so three choices make two.
    EXPECT_EQ(std::count_if(providers.begin(), providers.end(), [](const auto& p) { return p.first.starts_with("pc-"); }), 2);
}

}  // namespace
}  // namespace corvane::test
