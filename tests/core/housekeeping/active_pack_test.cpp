// The active interface pack: what the start makes of the ui-pack folder, look-ups, the status and
// withdrawal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/housekeeping/active_pack.hpp"
#include "support/captured_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ui_pack_builder.hpp"

namespace corvane::test {
namespace {

// The fixture gives each test its own folder, publisher and empty slot. The slot is filled only by
// load_active_ui_pack, so keep_pack alone changes what lies on disk and not what is served.
class ActivePackTest : public ::testing::Test {
protected:
    // A pack kept as an install leaves it: the archive and its record.
    void keep_pack(uint64_t seq, const std::string& archive, std::optional<std::string> record = std::nullopt) {
        create_dirs(ui_pack_dir(dir.path()));
        write_file(ui_pack_dir(dir.path()) / "pack.tar.gz", archive);
        // Checksum and signature are taken from the bytes passed in, so the default record always
        // fits its archive. A test that wants a mismatch passes its own record or changes the file
        // afterwards.
        const std::string sha = sha256_hex(archive);
        write_file(ui_pack_dir(dir.path()) / "active.json",
                   record ? *record
                          : active_pack_record_text({"1.0.0", "Fixes", seq, sha, publisher.sign("1.0.0", seq, sha)}));
    }
    bool folder_kept() const { return fs::exists(ui_pack_dir(dir.path())); }

    TempDir dir;
    TestPublisher publisher;
    // Must stay below publisher: members are initialised in the order they are declared, and this
    // one reads the publisher's key.
    ScopedEnv key{"MG_UI_PACK_KEY", publisher.key_text()};
    ActivePackSlot slot;
};

TEST_F(ActivePackTest, AGoodPackIsServedAndReportedFromMemory) {
    const std::string archive = make_simple_pack("<p>pack</p>", "pack js", {{"assets/a.css", "css"}});
    keep_pack(4, archive);
    CapturedLog log;
    load_active_ui_pack(slot, dir.path());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"info interface pack 4 in use"}));
    EXPECT_EQ(ui_pack_file(slot, "app.js"), "pack js");
    EXPECT_EQ(ui_pack_file(slot, "assets/a.css"), "css");
    // Look-ups take the stored name exactly. A leading slash, a "./" or another letter case finds
    // nothing and gives nullopt.
    EXPECT_EQ(ui_pack_file(slot, "/app.js"), std::nullopt);
    EXPECT_EQ(ui_pack_file(slot, "./app.js"), std::nullopt);
    EXPECT_EQ(ui_pack_file(slot, "APP.JS"), std::nullopt);
    // The JSON library sorts object members by name, so the status can be compared as text.
    EXPECT_EQ(ui_pack_status(slot).dump(), R"({"app":"1.0.0","enabled":true,"notes":"Fixes","seq":4})");

    // Withdrawing empties the slot and removes the folder; a second time there is nothing to say.
    withdraw_ui_pack(slot, dir.path());
    EXPECT_FALSE(folder_kept());
    EXPECT_EQ(ui_pack_file(slot, "app.js"), std::nullopt);
    // With the slot empty, app and enabled stay as they were, while notes falls back to "" and seq
    // to 0.
    EXPECT_EQ(ui_pack_status(slot).dump(), R"({"app":"1.0.0","enabled":true,"notes":"","seq":0})");
    // A folder put back by hand, with nothing in the slot, shows that the removal does not depend
    // on a pack being in use.
    create_dirs(ui_pack_dir(dir.path()) / "left");
    withdraw_ui_pack(slot, dir.path());
    EXPECT_FALSE(folder_kept());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"info interface pack 4 in use",
                                                     "info interface pack withdrawn; built-in screens in use"}));
}

// Three outcomes are told apart: silence with the folder kept (no record, or one that cannot be
// parsed), silence with the folder removed (a record that is not for this version), and a warning
// with the folder removed (a pack that fails a check). The slot stays empty in each of them.
TEST_F(ActivePackTest, WhatTheStartMakesOfTheFolder) {
    const std::string archive = make_simple_pack("i", "a");
    const std::string sha = sha256_hex(archive);
    std::string changed = archive;
    // One flipped bit keeps the length the same, so the size cannot give the change away.
    changed[changed.size() / 2] ^= 1;
    // This archive lacks app.js but is signed correctly by keep_pack, so it gets past checksum and
    // signature and fails on its contents.
    const std::string no_files = make_pack_archive({{"index.html", "i"}});
    struct Case {
        const char* what;
        std::function<void()> set_up;
        std::vector<std::string> log;  // after "interface pack on disk not used: " when a warning
        bool kept;
    };
    const std::string warn = "warning interface pack on disk not used: ";
    const Case cases[] = {
        {"no folder", [] {}, {}, false},
        {"no record", [&] { create_dirs(ui_pack_dir(dir.path())); }, {}, true},
        {"not JSON", [&] { keep_pack(1, archive, "{not json"); }, {}, true},
        {"not UTF-8", [&] { keep_pack(1, archive, "\"\xff\""); }, {}, true},
        {"another version", [&] { keep_pack(1, archive, R"({"app":"0.9.0","seq":1})"); }, {}, false},
        {"not an object", [&] { keep_pack(1, archive, "[1]"); }, {}, false},
        {"a changed byte",
         [&] {
             // The good pack is written first, so the record keeps the checksum of the unchanged
             // archive.
             keep_pack(2, archive);
             write_file(ui_pack_dir(dir.path()) / "pack.tar.gz", changed);
         },
         {warn + "checksum changed on disk"},
         false},
        {"no archive",
         [&] {
             keep_pack(2, archive);
             fs::remove(ui_pack_dir(dir.path()) / "pack.tar.gz");
         },
         {warn + "No such file or directory"},
         false},
        {"no seq, signed for another",
         [&] {
             // The checksum fits, so the check reaches the signature. The record has no seq and is
             // read as 0, while the signature was made for 3.
             keep_pack(0, archive,
                       nlohmann::json{{"app", "1.0.0"}, {"sha256", sha}, {"sig", publisher.sign("1.0.0", 3, sha)}}.dump());
         },
         {warn + "signature does not match"},
         false},
        {"a signature that is no base64",
         [&] { keep_pack(0, archive, nlohmann::json{{"app", "1.0.0"}, {"sha256", sha}, {"sig", "??"}}.dump()); },
         {warn + "signature is not base64"},
         false},
        {"files missing",
         [&] { keep_pack(5, no_files); },
         {warn + "pack is missing index.html or app.js"},
         false},
    };
    for (const Case& c : cases) {
        // Some cases leave their folder behind, and without this the next case would start with
        // it.
        remove_all_quietly(ui_pack_dir(dir.path()));
        c.set_up();
        // A new log and a new slot for each case, so that no message or pack carries over.
        CapturedLog log;
        ActivePackSlot fresh;
        load_active_ui_pack(fresh, dir.path());
        EXPECT_EQ(log.messages(), c.log) << c.what;
        EXPECT_EQ(folder_kept(), c.kept) << c.what;
        EXPECT_FALSE(fresh.get()) << c.what;
    }
}

TEST_F(ActivePackTest, ABuildWithoutAKeyRefusesThePackItKept) {
    keep_pack(3, make_simple_pack("i", "a"));
    // The value holds only a comment and blank space, which counts as no key. The pack itself is
    // signed correctly, so the missing key is the sole reason for refusing it.
    ScopedEnv no_key("MG_UI_PACK_KEY", "# no key in this build\n\n");
    CapturedLog log;
    load_active_ui_pack(slot, dir.path());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"warning interface pack on disk not used: this build takes no interface packs"}));
    EXPECT_FALSE(folder_kept());
    EXPECT_EQ(ui_pack_status(slot).dump(), R"({"app":"1.0.0","enabled":false,"notes":"","seq":0})");
}

TEST(ActivePackRecord, MembersAreTakenByNameWithTheirDefaults) {
    EXPECT_EQ(read_active_pack_record("nope"), std::nullopt);
    // A record that parses is not refused for odd members: a negative seq becomes 0, a checksum of
    // the wrong type becomes "", and an unknown member is passed over.
    const auto odd = read_active_pack_record(R"({"app":"1.0.0","seq":-3,"sha256":5,"notes":null,"extra":1})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->app, "1.0.0");
    EXPECT_EQ(odd->seq, 0u);
    EXPECT_EQ(odd->sha256, "");
    // A fraction is not rounded: 2.5 gives 0, not 2.
    EXPECT_EQ(read_active_pack_record(R"({"seq":2.5})")->seq, 0u);
    // The largest 64-bit value must come back exactly, which a detour through a signed integer or
    // a double would not manage.
    EXPECT_EQ(read_active_pack_record(R"({"seq":18446744073709551615})")->seq, 18446744073709551615u);
    EXPECT_EQ(active_pack_record_text({"1.0.0", "n", 7, "ab", "s"}),
              R"({"app":"1.0.0","notes":"n","seq":7,"sha256":"ab","sig":"s"})");
}

}  // namespace
}  // namespace corvane::test
