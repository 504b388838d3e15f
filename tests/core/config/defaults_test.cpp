/*
 * Checks the default choices kept in defaults.json: how a list of slots is cleaned, how a device
 * falls back to the list for all, and how the file is saved, changed and seeded. change_defaults
 * hands the stored choices to a callback and saves the result, and the tests hold it to keeping
 * unknown members, saving nothing when the callback throws and losing no change made at the same
 * time. load_defaults gives nothing for a missing and for an unreadable file alike; read_defaults
 * throws for the unreadable one.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/defaults.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using Slots = std::vector<std::string>;

// Entries are trimmed, the list is cut to three, and empty slots at the end are dropped, while one
// between filled slots keeps its place. The cut comes before the dropping: {"", "", "", "x/4"}
// loses x/4 and then has nothing left. The other way round, x/4 would decide what stays.
TEST(Defaults, NormalizeSlots) {
    const std::pair<Slots, Slots> cases[] = {
        {{"a/1", "b/2", "c/3", "d/4", "e/5"}, {"a/1", "b/2", "c/3"}},
        {{"a/1", "", "b/2", "c/3"}, {"a/1", "", "b/2"}},
        {{"  a/1 ", "   ", ""}, {"a/1"}},
        {{" ", "\t"}, {}},
        {{}, {}},
        {{"", "", "", "x/4"}, {}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_slots(in), out);
}

TEST(Defaults, ChoicesForADevice) {
    Defaults d;
    // The cut to three slots happens before the empty one is left out, so the choices are a/1 and
    // b/2, and c/3 does not move up.
    d.all = {"a/1", "", "b/2", "c/3"};
    // A device list that is empty once cleaned counts as no list, so "me" gets the same choices as
    // a device that is not listed.
    d.devices = {{"me", {" ", ""}}, {"other", {"o/1"}}};
    EXPECT_EQ(default_choices_for_device(d, "me"), (Slots{"a/1", "b/2"}));
    EXPECT_EQ(default_choices_for_device(d, "nobody"), (Slots{"a/1", "b/2"}));
    EXPECT_EQ(default_choices_for_device(d, "other"), (Slots{"o/1"}));
    // One real choice is enough to replace the list for all entirely; the two are not merged.
    d.devices["me"] = {"", " m/1 "};
    EXPECT_EQ(default_choices_for_device(d, "me"), (Slots{"m/1"}));
}

TEST(Defaults, SavesTheCleanedFormAndLoadsItBack) {
    TempDir tmp;
    EXPECT_FALSE(load_defaults(tmp.path()));

    Defaults d;
    d.all = {"a/1", "", " b/2", "c/3", "d/4"};
    d.devices = {{"zz", {"z/1", ""}}, {"me", {"  ", ""}}, {"Ab", {"x/1"}}};
    save_defaults(d, tmp.path());
    // The bytes are fixed: an indent of two, no newline at the end, and the devices sorted with
    // "Ab" before "zz". "me" is left out because its list is empty once cleaned.
    EXPECT_EQ(read_file(tmp / "defaults.json"),
              "{\n  \"all\": [\n    \"a/1\",\n    \"\",\n    \"b/2\"\n  ],\n  \"devices\": {\n"
              "    \"Ab\": [\n      \"x/1\"\n    ],\n    \"zz\": [\n      \"z/1\"\n    ]\n  }\n}");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);  // no temporary left

    auto back = load_defaults(tmp.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->all, (Slots{"a/1", "", "b/2"}));
    EXPECT_EQ(back->devices.size(), 2u);
    EXPECT_EQ(default_choices_for_device(*back, "me"), (Slots{"a/1", "b/2"}));

    Defaults empty;
    save_defaults(empty, tmp.path());
    EXPECT_EQ(read_file(tmp / "defaults.json"), "{\n  \"all\": [],\n  \"devices\": {}\n}");
}

// defaults.json travels between computers: members a newer copy wrote stay through a save here, after
// this copy's own, while the members this copy knows come from the save alone.
TEST(Defaults, MembersANewerCopyWroteStayThroughASave) {
    TempDir tmp;
    write_file(tmp / "defaults.json",
               R"({"future": {"x": [1, 2]}, "all": ["old/1"], "devices": {"pc": ["old/2"]}, "later": "kept"})");
    change_defaults(tmp.path(), [](Defaults& d) {
        d.all = {"new/1"};
        d.devices.clear();
    });
    // ordered_json compares the order of members too, so this also checks that this copy's own
    // come first. A plain nlohmann::json would not notice the order.
    EXPECT_EQ(nlohmann::ordered_json::parse(read_file(tmp / "defaults.json")),
              nlohmann::ordered_json::parse(
                  R"({"all": ["new/1"], "devices": {}, "future": {"x": [1, 2]}, "later": "kept"})"));
    EXPECT_EQ(load_defaults(tmp.path())->all, (Slots{"new/1"}));
}

TEST(Defaults, FileThatDoesNotReadGivesNoChoices) {
    // Members may be missing and unknown ones are passed over, but one wrong type inside a known
    // member spoils the whole file. So does a member given twice, where many JSON readers would
    // quietly take the last.
    const std::pair<const char*, bool> cases[] = {
        {"{}", true},
        {R"({"all":["a/1"],"other":{"x":1}})", true},
        {R"({"all":"a/1"})", false},
        {R"({"all":["a/1", 2]})", false},
        {R"({"all":null})", false},
        {R"({"devices":{"n":"a/1"}})", false},
        {R"({"devices":[]})", false},
        {R"({"all":[],"all":["a/1"]})", false},
        {R"(["a/1"])", false},
        {"{", false},
    };
    for (const auto& [text, loads] : cases) {
        TempDir tmp;
        write_file(tmp / "defaults.json", text);
        EXPECT_EQ(load_defaults(tmp.path()).has_value(), loads) << text;
        if (!loads) EXPECT_THROW(read_defaults(tmp.path()), Error) << text;  // told apart from a missing file
    }
}

TEST(Defaults, FailedSaveKeepsTheOldFile) {
    TempDir tmp;
    Defaults d;
    d.all = {"a/1"};
    save_defaults(d, tmp.path());
    // A change that fails saves nothing.
    EXPECT_THROW(change_defaults(tmp.path(), [](Defaults& stored) {
                     // The choices are altered before the throw, so the check below shows that a
                     // half-made change does not reach the file.
                     stored.all = {"b/2"};
                     throw Error("refused");
                 }),
                 Error);
    EXPECT_EQ(load_defaults(tmp.path())->all, Slots{"a/1"});
    // A save does not create its folder; a missing one is an error.
    EXPECT_THROW(save_defaults(d, tmp / "missing"), Error);

    // defaults.json cannot be replaced: the save fails and leaves no temporary file behind.
    TempDir blocked;
    // A folder standing in the file's place stops the save even for root, whom a read-only folder
    // would not stop.
    create_dirs(blocked / "defaults.json" / "inside");
    EXPECT_THROW(save_defaults(d, blocked.path()), Error);
    // The one entry is the folder defaults.json itself, as directory_iterator does not go down
    // into it.
    EXPECT_EQ(std::distance(fs::directory_iterator(blocked.path()), fs::directory_iterator()), 1);
}

TEST(Defaults, ChangesMadeAtOnceAllStay) {
    TempDir tmp;
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // An exception that leaves a thread's function ends the whole process, so it is turned
            // into a test failure here.
            try {
                // Each thread changes only its own key, 200 changes in all. If reading, changing
                // and saving were not one step, a thread could save a state it read earlier and
                // drop what another had written since.
                for (int r = 0; r < kRounds; ++r)
                    change_defaults(tmp.path(), [&](Defaults& stored) {
                        stored.devices["node" + std::to_string(t)] = {"m/" + std::to_string(r)};
                    });
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();  // a torn file, or two saves in one temporary file
            }
        });
    for (auto& thread : threads) thread.join();
    auto saved = read_defaults(tmp.path());  // throws when torn
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->devices.size(), static_cast<size_t>(kThreads));
    // Each key must hold its thread's last round, m/24; a lower number would mean that an old
    // state was saved over a newer one.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(saved->devices["node" + std::to_string(t)], Slots{"m/" + std::to_string(kRounds - 1)}) << t;
}

TEST(Defaults, SeedIsSavedOnlyWhereNoFileIs) {
    Defaults seed;
    seed.all = {"seed/1"};
    Defaults choice;
    choice.all = {"chosen/1"};
    TempDir tmp;
    // True means that this call wrote the file.
    EXPECT_TRUE(seed_defaults_if_missing(seed, tmp.path()));
    EXPECT_EQ(load_defaults(tmp.path())->all, Slots{"seed/1"});

    change_defaults(tmp.path(), [&](Defaults& stored) { stored = choice; });
    EXPECT_FALSE(seed_defaults_if_missing(seed, tmp.path()));
    EXPECT_EQ(load_defaults(tmp.path())->all, Slots{"chosen/1"});

    TempDir unreadable;
    write_file(unreadable / "defaults.json", "{");
    // A file that does not read still counts as present, so the seed is not written over text the
    // person may want to mend.
    EXPECT_FALSE(seed_defaults_if_missing(seed, unreadable.path()));
    EXPECT_EQ(read_file(unreadable / "defaults.json"), "{");
}

}  // namespace
}  // namespace corvane
