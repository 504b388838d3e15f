/*
 * Checks services.json, the record of shared services: how it is written, read, changed and merged
 * with a received copy. A removed service stays as an entry without settings, so that its removal
 * can win a merge; the entry with the higher `changed` wins, and the local one on a tie. Further
 * tests hold the rules for content that does not read here, for the change stamp that other code
 * can watch, and for removals that overlap with merges on another thread. The last ones cover
 * comparing provider settings and deciding which services may be shared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/change_stamp.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/sync/bundle_files.hpp"
#include "core/team/services.hpp"
#include "core/common/times.hpp"
#include "support/plain_file_rights.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// Gives a config that passes the kind and locality rules of is_shareable_service, so a test can
// vary one member and know which one decided the result.
ProviderConfig cloud(std::string base_url) {
    ProviderConfig p;
    p.kind = ProviderKind::openai_compat;
    p.base_url = std::move(base_url);
    p.locality = Locality::cloud;
    return p;
}

// `changed` is set by the caller because merging ranks entries by this number alone; small made-up
// values make the winner plain.
ServiceEntry live(int64_t changed, std::string base_url = "https://api.example.com/v1") {
    ServiceEntry e;
    e.changed = changed;
    e.config = cloud(std::move(base_url));
    e.key_sealed = "sealed";
    return e;
}

// Matches what a removal leaves behind: a time and the flag, with no config and no key. Comparing
// a loaded entry with it therefore also proves that the settings are gone.
ServiceEntry removed(int64_t changed) {
    ServiceEntry e;
    e.changed = changed;
    e.removed = true;
    return e;
}

TEST(Services, FileFormIsPrettyWithIdsInByteOrderAndOptionalMembersLeftOut) {
    TempDir dir;
    // The ids are given out of order to show the sorting: "Alpha" comes before "zed". Members an
    // entry lacks are left out, as "zed" shows, but inside a config an unset secret is written as
    // null and an empty model list as [].
    ServiceMap services{{"zed", removed(5)}, {"Alpha", live(7)}};
    save_services(services, dir.path());
    const std::string expected = R"({
  "services": {
    "Alpha": {
      "changed": 7,
      "removed": false,
      "config": {
        "kind": "openai_compat",
        "base_url": "https://api.example.com/v1",
        "locality": "cloud",
        "secret": null,
        "models": [],
        "enabled": true
      },
      "key_sealed": "sealed"
    },
    "zed": {
      "changed": 5,
      "removed": true
    }
  }
})";
    EXPECT_EQ(read_file(dir / "services.json"), expected);
    EXPECT_EQ(list_dir_sorted(dir.path()), std::vector<fs::path>{dir / "services.json"});  // no temporary file left
    EXPECT_EQ(load_services(dir.path()), services);
}

TEST(Services, UnreadableFilesLoadAsEmptyAndAreSetAside) {
    // The whole file counts as unreadable when it is not JSON, when the top level or "services"
    // has the wrong type, or when a syntax error sits inside one entry. An entry that is valid
    // JSON with wrong members is a different case, covered by the next test.
    const char* texts[] = {
        "not json",
        R"([1, 2])",
        R"({"services": [1]})",
        R"({"services": {"a": {"changed": 1,}}})",  // an entry that is not JSON
    };
    for (const char* text : texts) {
        TempDir dir;
        write_file(dir / "services.json", text);
        EXPECT_TRUE(load_services(dir.path()).empty()) << text;
        // Set aside, so that the save that follows a load keeps what the file held.
        save_services({{"b", live(5)}}, dir.path());
        EXPECT_EQ(read_file(dir / "services.json.unreadable"), text);
        EXPECT_EQ(load_services(dir.path()).size(), 1u);
    }
    // A missing file is an ordinary empty start.
    TempDir missing;
    EXPECT_TRUE(load_services(missing.path()).empty());
}

// An entry that does not read here (written by a newer copy of the program, or by hand) is passed
// over, and the file is not set aside for it: every save made here from a reading keeps it as it
// came, so that the computers that read it still get it.
TEST(Services, EntriesThatDoNotReadArePassedOverAndKeptInTheFile) {
    // The last three rows have an unknown kind, an unknown locality and a value that is not an
    // object. Each row is stored as "a" beside a good entry "b".
    const char* entries[] = {
        R"({"removed": true})",                 // no `changed`
        R"({"changed": 1.5})",                  // not an integer
        R"({"changed": 1, "changed": 2})",      // given twice
        R"({"changed": 1, "config": {"kind": "nope", "base_url": "", "locality": "cloud"}})",
        R"({"changed": 1, "config": {"kind": "ollama", "base_url": "", "locality": "orbit"}})",
        R"("a text")",
    };
    for (const char* entry : entries) {
        SCOPED_TRACE(entry);
        TempDir dir;
        write_file(dir / "services.json", std::string(R"({"services": {"a": )") + entry + R"(, "b": {"changed": 2}}})");
        // `changed` is the one member an entry must have; `removed` falls back to false, and
        // config and key to absent.
        ServiceEntry b;
        b.changed = 2;
        EXPECT_EQ(load_services(dir.path()), (ServiceMap{{"b", b}}));
        // The callback touches neither "a" nor "b", yet the saved file has to hold "a", "b" and
        // "c".
        EXPECT_TRUE(change_services(dir.path(), [](ServiceMap& services) {
            services["c"] = live(5);
            return true;
        }));
        EXPECT_FALSE(exists_itself(dir / "services.json.unreadable"));
        nlohmann::json written = nlohmann::json::parse(read_file(dir / "services.json"));  // a missing member reads as null
        EXPECT_EQ(written["services"]["a"], nlohmann::json::parse(entry));  // a member given twice keeps its later value
        EXPECT_EQ(written["services"].size(), 3u);
        EXPECT_EQ(load_services(dir.path()).count("c"), 1u);
    }
}

// A newer copy of the program shares a service of a kind this copy does not know. The received copy
// still merges: the removal of a service the person took away elsewhere takes effect here, and the
// entry of the unknown kind stays in the file written here, ranked by its `changed` like any other.
TEST(Services, AReceivedEntryOfAnUnknownKindLeavesTheOthersMerging) {
    TempDir dir;
    save_services({{"known", live(10)}, {"mine", live(3)}}, dir.path());
    const std::string future =
        R"({"changed": 20, "removed": false, "config": {"kind": "future", "base_url": "https://api.example.com/v1", "locality": "cloud"}, "key_sealed": "sealed"})";
    const std::string received =
        R"({"services": {"known": {"changed": 11, "removed": true}, "future-one": )" + future + "}}";
    // "known" goes from live at 10 to removed at 11, and "mine" is absent from the received copy
    // and stays. The entry of the unknown kind is written to the file, but load_services leaves it
    // out. The result says whether the merge changed anything, so the same text merged again gives
    // false.
    EXPECT_TRUE(merge_received_services(dir.path(), received));
    EXPECT_EQ(load_services(dir.path()), (ServiceMap{{"known", removed(11)}, {"mine", live(3)}}));
    // Reads the raw JSON, because load_services does not return this entry.
    const auto kept = [&dir] { return nlohmann::json::parse(read_file(dir / "services.json"))["services"]["future-one"]; };
    EXPECT_EQ(kept(), nlohmann::json::parse(future));
    EXPECT_FALSE(merge_received_services(dir.path(), received));  // nothing new

    // A publication here under its id does not write over it; an older entry received does not
    // replace it, a newer one does.
    change_services(dir.path(), [](ServiceMap& services) {
        // 99 is higher than the stored 20, so rank is not what stops this write: a local
        // publication does not replace an entry that this copy cannot read.
        services["future-one"] = live(99);
        return true;
    });
    EXPECT_EQ(kept(), nlohmann::json::parse(future));
    // 20 against the stored 20 is a tie, which the entry here wins. 21 is newer and replaces it,
    // and from then on the id loads like any other.
    EXPECT_FALSE(merge_received_services(dir.path(), services_to_text({{"future-one", live(20)}})));
    EXPECT_EQ(kept(), nlohmann::json::parse(future));
    EXPECT_TRUE(merge_received_services(dir.path(), services_to_text({{"future-one", live(21)}})));
    EXPECT_EQ(load_services(dir.path()).at("future-one"), live(21));

    // The text form merges the same way.
    const std::string merged = merge_services(services_to_text({{"known", live(10)}}), received);
    EXPECT_EQ(services_from_json_text(merged), (ServiceMap{{"known", removed(11)}}));
    EXPECT_EQ(nlohmann::json::parse(merged)["services"]["future-one"], nlohmann::json::parse(future));
}

// The person takes away here a service whose entry this copy cannot read: the removal replaces it,
// so that it reaches the other computers.
TEST(Services, RemovingAnEntryThatDoesNotReadHereMarksItRemoved) {
    TempDir dir;
    write_file(dir / "services.json",
               R"({"services": {"odd": {"changed": 4, "config": {"kind": "future", "base_url": "", "locality": "cloud"}}}})");
    // The stamp is compared as a difference, not with a fixed number, because other tests in the
    // same process raise it too.
    const uint64_t stamp = changes::change_stamp();
    const int64_t start = now_millis();
    remove_shared_service(dir.path(), "odd");
    // The removal mark reads here although the entry it replaced did not. Its time is the current
    // one, far above the old 4, so the removal also wins when other computers merge it.
    const ServiceEntry after = load_services(dir.path()).at("odd");
    EXPECT_TRUE(after.removed);
    EXPECT_FALSE(after.config);
    EXPECT_GE(after.changed, start);
    EXPECT_EQ(changes::change_stamp(), stamp + 1);
}

TEST(Services, NullConfigReadsAsAbsentAndUnknownMembersAreSkipped) {
    TempDir dir;
    write_file(dir / "services.json",
               R"({"other": 1, "services": {"a": {"changed": 3, "config": null, "key_sealed": null, "extra": [1]}}})");
    // Null counts as absent, and unknown members, both beside "services" and inside an entry, do
    // not stop the reading.
    ServiceMap services = load_services(dir.path());
    ASSERT_EQ(services.size(), 1u);
    ServiceEntry expected;
    expected.changed = 3;
    EXPECT_EQ(services["a"], expected);
    EXPECT_EQ(load_services(dir.path()), services_from_json_text(services_to_text(services)));
    // An absent config is left out on writing too, so the null from the file does not come back.
    EXPECT_EQ(services_to_text(services).find("config"), std::string::npos);

    // An object without "services" is a valid file that holds nothing.
    write_file(dir / "services.json", "{}");
    EXPECT_TRUE(load_services(dir.path()).empty());
}

TEST(Services, RemovingKeepsAnEntryWithoutSettingsAndRaisesTheStampOnce) {
    TempDir dir;
    save_services({{"gone", removed(10)}, {"live", live(20)}}, dir.path());
    const std::string before = read_file(dir / "services.json");
    const uint64_t stamp = changes::change_stamp();

    // Removing an unknown id, or one already removed, writes nothing and leaves the stamp alone.
    // "gone" keeps its time of 10; a fresh time would make an old removal outrank changes made
    // since.
    remove_shared_service(dir.path(), "missing");
    remove_shared_service(dir.path(), "gone");
    EXPECT_EQ(read_file(dir / "services.json"), before);
    EXPECT_EQ(changes::change_stamp(), stamp);

    // The clock is read before and after the call, so the time of the removal has to lie between
    // the two.
    const int64_t start = now_millis();
    remove_shared_service(dir.path(), "live");
    ServiceMap after = load_services(dir.path());
    EXPECT_TRUE(after["live"].removed);
    EXPECT_FALSE(after["live"].config);
    EXPECT_FALSE(after["live"].key_sealed);
    EXPECT_GE(after["live"].changed, start);
    EXPECT_LE(after["live"].changed, now_millis());
    EXPECT_EQ(after["gone"], removed(10));
    // Three removals were asked for and one changed the file, so the stamp rises by one.
    EXPECT_EQ(changes::change_stamp(), stamp + 1);
}

TEST(Services, FailedSaveKeepsTheOldFileAndTheStamp) {
    TempDir dir;
    save_services({{"live", live(20)}}, dir.path());
    const std::string before = read_file(dir / "services.json");
    const uint64_t stamp = changes::change_stamp();
    // A save needs to create a new file in the folder, which takes write permission on the folder
    // and not on services.json. Without it the call must throw before the old content or the stamp
    // has changed.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);  // no temporary file can be made
    {
        test::PlainFileRights plain;
        EXPECT_THROW(remove_shared_service(dir.path(), "live"), Error);
    }
    // Restored before the checks, because files cannot be deleted from a folder that has no write
    // permission, and the temporary folder has to be cleared at the end.
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(read_file(dir / "services.json"), before);
    EXPECT_EQ(changes::change_stamp(), stamp);
}

// Removals made while received copies are merged all stay: neither side saves entries it read
// before the other's save.
TEST(Services, RemovalsStayWhileReceivedCopiesAreMerged) {
    TempDir dir;
    constexpr int kProviders = 20;
    ServiceMap start;
    // The removals below are stamped with the current time, far above 1000, so they outrank these
    // entries.
    for (int i = 0; i < kProviders; ++i) start["p" + std::to_string(i)] = live(1000);
    save_services(start, dir.path());

    // Both values are shared between the two threads and so are atomic: one tells the merger when
    // to stop, the other tells the main thread that a merge has finished.
    std::atomic<bool> removing{true};
    std::atomic<int> merges{0};
    std::thread merger([&] {
        // Each copy holds a newer entry of another provider, so every merge saves the file.
        for (int64_t changed = 2000; removing; ++changed) {
            const std::string sent = services_to_text({{"other", live(changed)}});
            // Takes the route of a received bundle, whose file contents travel as base64, instead
            // of calling the merge directly.
            apply_bundle_files(dir.path(), {FileData{"services.json", 1, base64_encode(sent)}});
            // Counted after the merge is done, since the removal loop waits for this number to
            // move.
            ++merges;
        }
    });
    for (int i = 0; i < kProviders; ++i) {
        // Each removal starts after at least one more merge, so the two keep overlapping.
        const int seen = merges;
        while (merges == seen) std::this_thread::yield();
        remove_shared_service(dir.path(), "p" + std::to_string(i));
    }
    // Has to come before join, or the merger would go on looping and join would not return.
    removing = false;
    merger.join();

    // If a merge could save entries it had read before a removal, that provider would come back
    // live. All twenty are checked because a single lost removal is enough to break the rule.
    const ServiceMap after = load_services(dir.path());
    for (int i = 0; i < kProviders; ++i) EXPECT_TRUE(after.at("p" + std::to_string(i)).removed) << "p" << i;
    EXPECT_TRUE(after.contains("other"));
}

TEST(Services, MergingAReceivedCopyIntoTheFile) {
    const std::string sent = services_to_text({{"theirs", live(7)}});
    {
        SCOPED_TRACE("a file here that does not read is set aside first");
        TempDir dir;
        write_file(dir / "services.json", "not json");
        EXPECT_TRUE(merge_received_services(dir.path(), sent));
        EXPECT_EQ(read_file(dir / "services.json.unreadable"), "not json");
        EXPECT_EQ(load_services(dir.path()), (ServiceMap{{"theirs", live(7)}}));
    }
    {
        SCOPED_TRACE("the file's permission bits stay; nothing new saves nothing");
        TempDir dir;
        save_services({{"mine", removed(3)}}, dir.path());
        // A save puts a new file in place of the old one, so the permission bits have to be
        // carried over deliberately.
        fs::permissions(dir / "services.json", fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(merge_received_services(dir.path(), sent));
        EXPECT_EQ(load_services(dir.path()), (ServiceMap{{"mine", removed(3)}, {"theirs", live(7)}}));
        EXPECT_EQ(fs::status(dir / "services.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
        const std::string before = read_file(dir / "services.json");
        // The same copy again is a tie for "theirs", and text that does not read offers no
        // entries; both give false and leave the file as it was, byte for byte.
        EXPECT_FALSE(merge_received_services(dir.path(), sent));
        EXPECT_FALSE(merge_received_services(dir.path(), "not json"));
        EXPECT_EQ(read_file(dir / "services.json"), before);
    }
    {
        SCOPED_TRACE("a link there is passed over");
        TempDir dir;
        // The target holds valid JSON, so a merge that followed the link would succeed and change
        // it. The false result therefore comes from the link itself.
        write_file(dir / "elsewhere.json", "{}");
        fs::create_symlink(dir / "elsewhere.json", dir / "services.json");
        EXPECT_FALSE(merge_received_services(dir.path(), sent));
        EXPECT_TRUE(fs::is_symlink(dir / "services.json"));
        EXPECT_EQ(read_file(dir / "elsewhere.json"), "{}");
    }
}

TEST(Services, SaveIntoAMissingFolderFails) {
    TempDir dir;
    // Saving does not create the folder.
    EXPECT_THROW(save_services({{"a", live(1)}}, dir / "nope"), Error);
}

TEST(Services, MergeKeepsTheNewerChangeAndTheLocalOneOnATie) {
    // The two "tie" entries differ in their address, so the winner can be told apart. For "older"
    // a removal at 200 beats a live entry at 100; for "newer" a live entry at 300 outlives a
    // removal at 200, so a service published again after its removal stays. Ids found on one side
    // alone are carried over, which makes five in all.
    ServiceMap local{{"tie", live(100, "https://local.example.com")},
                     {"older", live(100)},
                     {"newer", live(300)},
                     {"local-only", live(1)}};
    ServiceMap received{{"tie", live(100, "https://received.example.com")},
                        {"older", removed(200)},
                        {"newer", removed(200)},
                        {"new", live(5)}};
    ServiceMap merged = services_from_json_text(merge_services(services_to_text(local), services_to_text(received)));
    EXPECT_EQ(merged["tie"], local["tie"]);
    EXPECT_EQ(merged["older"], removed(200));
    EXPECT_EQ(merged["newer"], local["newer"]);
    EXPECT_EQ(merged["local-only"], local["local-only"]);
    EXPECT_EQ(merged["new"], received["new"]);
    EXPECT_EQ(merged.size(), 5u);
}

TEST(Services, MergeWithAnUnreadableSideCountsItAsEmpty) {
    ServiceMap local{{"a", live(1)}, {"b", removed(2)}};
    const std::string text = services_to_text(local);
    // The result equals the local text exactly, so merging writes the same form as
    // services_to_text.
    EXPECT_EQ(merge_services(text, "not json at all"), text);
    // An entry without `changed` has no rank, so the local "a" stays and nothing of the received
    // one is added.
    EXPECT_EQ(merge_services(text, R"({"services": {"a": {}}})"), text);
    EXPECT_EQ(services_from_json_text(merge_services("garbage", text)), local);
    // Two empty texts still give a valid file form, not an empty text.
    EXPECT_EQ(merge_services("", ""), "{\n  \"services\": {}\n}");
}

TEST(Services, SameProviderConfigComparesEveryMember) {
    ProviderConfig a = cloud("https://x");
    a.models = {"m1", "m2"};
    ProviderConfig b = a;
    EXPECT_TRUE(same_provider_config(a, b));
    // The order of the models matters: the same two names the other way round count as a change.
    b.models = {"m2", "m1"};
    EXPECT_FALSE(same_provider_config(a, b));
    // b goes back to a copy of a before the next change, so one member differs in each comparison.
    b = a;
    b.secret = "x_api_key";
    EXPECT_FALSE(same_provider_config(a, b));
    b = a;
    b.label = "Label";
    EXPECT_FALSE(same_provider_config(a, b));
}

// Id, kind, locality and host must all allow sharing; a single refusal keeps the service at home.
TEST(Services, ShareabilityByIdKindLocalityAndHost) {
    struct Case {
        const char* id;
        const char* base_url;
        bool shared;
    };
    // The private 172 range runs from 172.16 to 172.31, so 16 and 31 are tested as its edges, 20
    // as its middle, and 15 and 32 as the first values outside. When the second part is "x" or
    // empty it is no number in that range, and the address counts as an ordinary host name.
    const Case cases[] = {
        {"openai", "https://api.openai.example/v1/chat", true},
        {"x", "http://LOCALHOST:8080/v1", false},
        {"x", "http://172.20.0.5/v1", false},
        {"x", "http://172.16.0.1", false},
        {"x", "http://172.31.0.1", false},
        {"x", "http://172.32.0.5/v1", true},
        {"x", "http://172.15.0.5/v1", true},
        {"x", "http://172.x.0.5/v1", true},
        {"x", "http://172..0.5/v1", true},
        {"x", "https://printer.local/api", false},
        {"x", "https://box.LOCAL", false},
        {"x", "http://127.0.0.1:11434", false},
        {"x", "http://10.1.2.3", false},
        {"x", "http://192.168.1.2:8000", false},
        {"x", "api.example.com/v1", true},
        {"x", "localhost:8080/v1", false},
        {"x", "192.168.0.1/v1", false},
        {"x", "https://a.example.com://localhost", true},
        {"x", "", false},
        {"x", "https://", false},
        {"x", "https:///path", false},
        // IPv6 literals: this computer, private and link-local networks stay home; a public one is shared.
        {"x", "http://[::1]:8080/v1", false},
        {"x", "http://[::1]", false},
        {"x", "[::1]:8080/v1", false},
        {"x", "http://[fd12:3456::1]:8000", false},
        {"x", "http://[FE80::1]/v1", false},
        {"x", "https://[2001:db8::5]/v1", true},
        {"x", "http://[::1", false},
        // A user name may hide the host from a reader that splits otherwise: such an address is refused.
        {"x", "https://api.example.com@127.0.0.1/v1", false},
        {"local", "https://api.example.com", false},
        {"starter", "https://api.example.com", false},
        {"pc-abc", "https://api.example.com", false},
        {"pc", "https://api.example.com", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_shareable_service(c.id, cloud(c.base_url)), c.shared) << c.id << " " << c.base_url;

    // The address is a public one in all three configs, so the kind or the locality decides:
    // ollama is refused even when marked cloud, and a local locality is refused even with a cloud
    // kind.
    ProviderConfig ollama = cloud("https://api.example.com");
    ollama.kind = ProviderKind::ollama;
    EXPECT_FALSE(is_shareable_service("x", ollama));
    ProviderConfig local = cloud("https://api.example.com");
    local.locality = Locality::local;
    EXPECT_FALSE(is_shareable_service("x", local));
    ProviderConfig anthropic = cloud("https://api.anthropic.example");
    anthropic.kind = ProviderKind::anthropic;
    EXPECT_TRUE(is_shareable_service("anthropic", anthropic));
}

}  // namespace
}  // namespace corvane
