// Interface pack updates against a loopback pack site: the list's rules, installing, withdrawing and
// every refusal, each of which leaves the active pack and the ui-pack folder as they were.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/active_pack.hpp"
#include "core/housekeeping/pack_update.hpp"
#include "support/captured_log.hpp"
#include "support/edit_config.hpp"
#include "support/error_of.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ui_pack_builder.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

TEST(PackSite, CutBeforeTheLastSlashButNeverIntoTheHost) {
    const struct {
        const char* service;
        const char* site;
    } cases[] = {
        {"https://example.org/account/", "https://example.org"},
        {"https://example.org/account//", "https://example.org"},
        {"https://example.org/a/b/", "https://example.org/a"},
        {"https://example.org/", "https://example.org"},
        {"https://example.org", "https://example.org"},
        {"http://127.0.0.1:9/x", "http://127.0.0.1:9"},
        {"/account", ""},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(service_site(c.service), c.site) << c.service;
}

TEST(PackList, TheNewestEntryForThisVersion) {
    const json packs = json::parse(R"([
        {"app":"1.0.0","seq":3,"file":"a"}, {"app":"1.0.0","seq":7,"file":"b"}, {"app":"1.0.0","seq":7,"file":"c"},
        {"app":"2.0.0","seq":9,"file":"d"}, {"app":"1.0.0","seq":-1,"file":"e"}, "junk", {"seq":99}])");
    EXPECT_EQ(newest_pack_for_app(packs, "1.0.0")->at("file"), "c");
    EXPECT_EQ(newest_pack_for_app(packs, "2.0.0")->at("file"), "d");
    EXPECT_EQ(newest_pack_for_app(packs, "3.0.0"), std::nullopt);
    EXPECT_EQ(newest_pack_for_app(json::object(), "1.0.0"), std::nullopt);

    const struct {
        const char* list;
        bool withdraw;
        const char* file;
    } cases[] = {
        {R"({"withdrawn":true,"packs":[{"app":"1.0.0","seq":9,"file":"x"}]})", true, nullptr},
        {R"({"withdrawn":"yes","packs":[{"app":"1.0.0","seq":9,"file":"x"}]})", false, "x"},
        {R"({"packs":[{"app":"0.9.0","seq":9,"file":"x"}]})", true, nullptr},
        {R"({"packs":[]})", true, nullptr},
        {R"({"packs":{}})", true, nullptr},
        {R"({})", true, nullptr},
        {R"([{"app":"1.0.0","seq":9,"file":"x"}])", true, nullptr},
    };
    for (const auto& c : cases) {
        const PackListChoice choice = choose_ui_pack(json::parse(c.list));
        EXPECT_EQ(choice.withdraw, c.withdraw) << c.list;
        EXPECT_EQ(choice.entry ? choice.entry->file : "", c.file ? c.file : "") << c.list;
    }
    for (const char* bad : {"", "a/b", "..", "x..y", "../p.tgz"}) EXPECT_FALSE(is_pack_file_name(bad)) << bad;
    EXPECT_TRUE(is_pack_file_name("pack-7.tar.gz"));
}

class PackUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        paths = resolve_data_folder(dir.path());
        edit_config(paths, [&](AppConfig& c) { c.account.service_url = site.url() + "/account/"; });
        state = load_engine(paths);
    }

    // A pack published under `file` with its signed entry; `change` alters the entry.
    json publish(uint64_t seq, const std::string& file, const std::string& archive, const std::string& notes = "") {
        site.on("GET", "/ui/" + file, FakeReply::text(200, archive));
        const std::string sha = sha256_hex(archive);
        return json{{"app", "1.0.0"}, {"seq", seq},   {"sha256", sha},
                    {"sig", publisher.sign("1.0.0", seq, sha)}, {"file", file}, {"notes", notes}};
    }
    void list(const json& value) { site.on("GET", "/ui/pack.json", FakeReply::json(200, value.dump())); }

    json check() { return run_async(check_ui_pack(run_async(ui_pack_place(state)), slot, blocking)); }
    std::string check_error() { return error_of([&] { check(); }); }
    size_t archive_requests() const {
        size_t n = 0;
        for (const auto& r : site.requests())
            if (r.path != "/ui/pack.json") ++n;
        return n;
    }
    fs::path pack_dir() const { return ui_pack_dir(paths.data_dir); }
    // The folder's files, to show that a refused check left them alone.
    std::string kept() const {
        std::string out;
        for (const char* name : {"active.json", "pack.tar.gz"})
            out += read_file_if_exists(pack_dir() / name).value_or("-") + "|";
        return out + read_file_if_exists(paths.data_dir / "ui-pack-seq").value_or("-");
    }

    TempDir dir;
    AppPaths paths;
    FakeHttpServer site;
    TestPublisher publisher;
    ScopedEnv key{"MG_UI_PACK_KEY", publisher.key_text()};
    std::shared_ptr<EngineState> state;
    std::shared_ptr<ActivePackSlot> slot = std::make_shared<ActivePackSlot>();
    BlockingPool blocking{2};
};

TEST_F(PackUpdate, InstallsTheNewestAndWithdrawsOnRequest) {
    const std::string archive = make_simple_pack("<p>new</p>", "new js");
    list(json{{"packs", json::array({publish(2, "old.tgz", make_simple_pack("o", "o")), publish(5, "p5.tgz", archive, "Better")})}});
    CapturedLog log;
    EXPECT_EQ(check().dump(), R"({"app":"1.0.0","enabled":true,"notes":"Better","seq":5})");
    EXPECT_EQ(ui_pack_file(*slot, "app.js"), "new js");
    EXPECT_EQ(read_file(pack_dir() / "pack.tar.gz"), archive);
    EXPECT_FALSE(fs::exists(pack_dir() / "pack.tar.gz.part"));
    EXPECT_EQ(read_active_pack_record(read_file(pack_dir() / "active.json"))->notes, "Better");
    EXPECT_EQ(highest_ui_pack_seq(paths.data_dir), 5u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"info interface pack 5 installed"}));
    EXPECT_EQ(site.requests("GET", "/ui/old.tgz").size(), 0u);

    // What a start then loads is the same pack.
    ActivePackSlot restarted;
    load_active_ui_pack(restarted, paths.data_dir);
    EXPECT_EQ(ui_pack_file(restarted, "index.html"), "<p>new</p>");

    // The same seq again fetches nothing.
    const size_t fetched = archive_requests();
    EXPECT_EQ(check()["seq"], 5);
    EXPECT_EQ(archive_requests(), fetched);

    // A withdrawal wins over a newer pack; the highest seq stays, so the older pack cannot come back.
    list(json{{"withdrawn", true}, {"packs", json::array({publish(9, "p9.tgz", archive)})}});
    EXPECT_EQ(check().dump(), R"({"app":"1.0.0","enabled":true,"notes":"","seq":0})");
    EXPECT_FALSE(fs::exists(pack_dir()));
    EXPECT_EQ(highest_ui_pack_seq(paths.data_dir), 5u);
    list(json{{"packs", json::array({publish(4, "p4.tgz", archive)})}});
    EXPECT_EQ(check()["seq"], 0);
    EXPECT_EQ(site.requests("GET", "/ui/p4.tgz").size(), 0u);
    list(json{{"packs", json::array({publish(5, "p5.tgz", archive)})}});
    EXPECT_EQ(check()["seq"], 5);

    // A list without a pack for this version withdraws it too.
    list(json{{"packs", json::array({json{{"app", "0.1.0"}, {"seq", 50}}})}});
    EXPECT_EQ(check()["seq"], 0);
    EXPECT_FALSE(ui_pack_file(*slot, "app.js"));
}

TEST_F(PackUpdate, RefusalsChangeNothing) {
    const std::string archive = make_simple_pack("<p>first</p>", "first");
    list(json{{"packs", json::array({publish(1, "p1.tgz", archive)})}});
    ASSERT_EQ(check()["seq"], 1);
    const std::string before = kept();
    const std::string other = make_simple_pack("<p>second</p>", "second");

    // Each case offers seq 2 under a file name of its own, signed for `other`; `served` is what the site
    // then sends for it.
    int offered = 0;
    auto entry = [&](std::function<void(json&)> change, std::optional<FakeReply> served = std::nullopt) {
        const std::string file = "c" + std::to_string(++offered) + ".tgz";
        const std::string sha = sha256_hex(other);
        json e{{"app", "1.0.0"}, {"seq", 2}, {"sha256", sha}, {"sig", publisher.sign("1.0.0", 2, sha)}, {"file", file}};
        site.on("GET", "/ui/" + file, served ? *served : FakeReply::text(200, other));
        change(e);
        list(json{{"packs", json::array({e})}});
    };
    auto unchanged = [](json&) {};
    const std::string big(kMaxPackArchiveBytes + 1, 'z');
    const std::string exact(kMaxPackArchiveBytes, 'z');
    struct Case {
        const char* what;
        std::function<void()> set_up;
        std::string error;
        bool fetched;  // whether the archive was asked for
    };
    const Case cases[] = {
        {"no seq", [&] { entry([](json& e) { e.erase("seq"); }); }, "(no error)", false},
        {"signed for another seq", [&] { entry([&](json& e) { e["seq"] = 3; }); }, "signature does not match",
         false},
        {"an empty file name", [&] { entry([](json& e) { e["file"] = ""; }); }, "bad pack file name", false},
        {"a slash", [&] { entry([](json& e) { e["file"] = "a/p2.tgz"; }); }, "bad pack file name", false},
        {"two dots inside", [&] { entry([](json& e) { e["file"] = "p..2.tgz"; }); }, "bad pack file name", false},
        {"a bad signature", [&] { entry([&](json& e) { e["sig"] = publisher.sign("1.0.0", 3, e["sha256"]); }); },
         "signature does not match", false},
        {"a signature that is no base64", [&] { entry([](json& e) { e["sig"] = "@@"; }); }, "signature is not base64",
         false},
        {"an upper-case digest",
         [&] {
             entry([&](json& e) {
                 std::string sha = e["sha256"];
                 for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 e["sha256"] = sha;
                 e["sig"] = publisher.sign("1.0.0", 2, sha);
             });
         },
         "pack checksum does not match", true},
        {"a changed archive", [&] { entry(unchanged, FakeReply::text(200, other + "x")); },
         "pack checksum does not match", true},
        {"exactly the largest archive", [&] { entry(unchanged, FakeReply::text(200, exact)); },
         "pack checksum does not match", true},
        {"one byte more", [&] { entry(unchanged, FakeReply::text(200, big)); }, "pack is too large", true},
        {"one byte more, sent without a length",
         [&] {
             FakeReply reply = FakeReply::text(200, "");
             reply.chunks = {big.substr(0, 1 << 20), big.substr(1 << 20)};
             reply.chunked = true;
             entry(unchanged, reply);
         },
         "pack is too large", true},
        {"a signed archive that is refused",
         [&] {
             const std::string bad = make_pack_archive({{"index.html", "i"}, {"../app.js", "a"}});
             list(json{{"packs", json::array({publish(2, "bad.tgz", bad)})}});
         },
         "bad name in pack: ../app.js", true},
        {"the archive missing", [&] { entry([](json& e) { e["file"] = "gone.tgz"; }); },
         "HTTP status client error (404 Not Found) for url (" + site.url() + "/ui/gone.tgz)", true},
        {"the list missing", [&] { site.on("GET", "/ui/pack.json", FakeReply::text(404, "no")); },
         "HTTP status client error (404 Not Found) for url (" + site.url() + "/ui/pack.json)", false},
        {"a list that is no JSON", [&] { site.on("GET", "/ui/pack.json", FakeReply::text(200, "{")); },
         "error decoding response body: the pack list is not JSON", false},
        {"a list too large",
         [&] { site.on("GET", "/ui/pack.json", FakeReply::text(200, std::string(kMaxPackListBytes + 1, ' '))); },
         "the pack list is too large", false},
    };
    for (const Case& c : cases) {
        c.set_up();
        const size_t fetched = archive_requests();
        EXPECT_EQ(check_error(), c.error) << c.what;
        EXPECT_EQ(archive_requests() > fetched, c.fetched) << c.what;
        EXPECT_EQ(kept(), before) << c.what;
        EXPECT_EQ(ui_pack_file(*slot, "app.js"), "first") << c.what;
    }
}

TEST_F(PackUpdate, ABuildWithoutAKeyFetchesNothing) {
    ScopedEnv no_key("MG_UI_PACK_KEY", "");
    list(json{{"packs", json::array({publish(3, "p3.tgz", make_simple_pack("i", "a"))})}});
    EXPECT_EQ(check().dump(), R"({"app":"1.0.0","enabled":false,"notes":"","seq":0})");
    EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace corvane::test
