// The storage overview over fixture folders and the clearing of scratch, cache and leftovers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/housekeeping/storage.hpp"
#include "core/local/model_ops.hpp"
#include "core/runtime/model_files.hpp"
#include "support/error_of.hpp"
#include "support/plain_file_rights.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using std::chrono::hours;

// Fixture for the storage tests: the data and account folders sit side by side under one temporary
// directory, so a test can also put things next to them that belong to neither, such as "mine" and
// "elsewhere". The members are built anew for each test, so no sizes or ages carry over.
class Storage : public ::testing::Test {
protected:
    void SetUp() override {
        paths.data_dir = dir.path() / "data";
        paths.account_dir = dir.path() / "account";
        create_dirs(paths.data_dir);
        create_dirs(paths.account_dir);
    }
    // The size is the whole point of such a file, since the tests add these numbers up. The filler
    // matters where a file must survive untouched: 4 bytes read back as "bbbb".
    void file(const fs::path& path, size_t bytes) {
        create_dirs(path.parent_path());
        write_file(path, std::string(bytes, 'b'));
    }
    // Sets the modification time `days` whole days (and an hour) before `now`.
    void age(const fs::path& path, int days) {
        // The extra hour keeps the age clear of the day boundary: 20 days becomes 481 hours, which
        // still divides down to 20. Negative days land in the future, an hour short of the full
        // span: -1 gives 23 hours ahead, -3 gives 71.
        const auto when = now - hours(24 * days + 1);
        struct timespec times[2];
        times[0].tv_sec = 0;
        // UTIME_OMIT leaves the access time as it is, and tv_sec is then ignored.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        times[1].tv_nsec = 0;
        // A failed ASSERT returns from this helper only; the calling test is marked failed but
        // runs on. With flags 0 a link would be followed, so the time lands on its target.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Passing the fixture's fixed `now` instead of the current time keeps the expected ages
    // independent of how long the test takes to run.
    json overview(const std::vector<StorageMediaModel>& media = {}) { return storage_overview(paths, media, now, measures); }
    BlobsMeasures measures;
    // Returns a copy, so the result may outlive the answer it came from. An unknown id gives a
    // JSON null, on which ["lines"] yields null again, so the comparison fails instead of
    // crashing.
    static json group(const json& answer, std::string_view id) {
        for (const json& g : answer["groups"])
            if (g["id"] == id) return g;
        return nullptr;
    }

    TempDir dir;
    AppPaths paths;
    // The moment the overview is taken at: every age below is set relative to it, and what the test
    // makes afterwards lies in its future (0 days).
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(Storage, NothingMeasuredGivesFiveEmptyGroups) {
    const json answer = overview();
    std::vector<std::string> ids;
    for (const json& g : answer["groups"]) {
        ids.push_back(g["id"]);
        // An empty group must still carry its array: a null or a missing key does not equal
        // json::array().
        EXPECT_EQ(g["lines"], json::array()) << g["id"];
    }
    // Fixes the order of the groups as well as their names. It also backs the "caches" check
    // below, because contains() would be false for a group that is not there at all.
    EXPECT_EQ(ids, (std::vector<std::string>{"text", "media", "runtime", "caches", "account"}));
    EXPECT_EQ(group(answer, "text")["page"], "models");
    EXPECT_FALSE(group(answer, "caches").contains("page"));
    EXPECT_EQ(answer["total_bytes"], 0);
    // 10 * 1024 * 1024 * 1024 bytes, that is 10 GiB.
    EXPECT_EQ(answer["keep_free"], 10737418240ULL);
    EXPECT_EQ(answer["shared_dir"], paths.data_dir.string());
    EXPECT_EQ(answer["stale_partials"], json::array());
    // The free space depends on the machine running the test, so no exact figure can be expected.
    EXPECT_GT(answer["free_bytes"].get<uint64_t>(), 0u);
}

TEST_F(Storage, EveryGroupAsItsFoldersSay) {
    const fs::path& data = paths.data_dir;
    file(data / "models" / "Plain-Model-7B-Q4_K_M.gguf", 100);
    file(data / "models" / "big-model.gguf.part", 30);
    // Ages are set after the file is written, since writing resets the modification time. 20 and 6
    // days fall on either side of the limit for stale downloads.
    age(data / "models" / "big-model.gguf.part", 20);
    file(data / "models" / "recent.gguf.part", 5);
    age(data / "models" / "recent.gguf.part", 6);
    // A finished hub model, an unfinished one and one of the person's own folder.
    file(media_hub_model_dir(paths, "org/done") / "blobs" / "w", 40);
    // The .incomplete blob is what makes this model partial; the finished one above has a plain
    // blob name.
    file(media_hub_model_dir(paths, "org/half") / "blobs" / "w.incomplete", 7);
    // The folder itself is aged, not the blob, whose time stays fresh: the expected 9 days are
    // therefore the folder's. It has to come after file(), because creating "blobs" inside the
    // folder touches its time.
    age(media_hub_model_dir(paths, "org/half"), 9);
    // Lies outside the data folder, so these 11 bytes are shown in a line but left out of the
    // total.
    file(dir.path() / "mine" / "m.bin", 11);
    create_dirs(local_paths_file(paths).parent_path());
    // Maps the repo name used in the model list below to the folder on disk; this is how
    // "local/mine" is found.
    write_file(local_paths_file(paths), json{{"local/mine", (dir.path() / "mine").string()}}.dump());
    file(data / "models" / "media" / "whisper" / "small" / "w", 3);
    create_dirs(data / "models" / "media" / "kokoro");
    // An empty voices folder adds no line to any group, whereas the empty kokoro folder above is
    // listed with 0 bytes.
    create_dirs(data / "models" / "voices");
    file(data / "runtime" / "llama" / "bin", 8);
    create_dirs(data / "runtime" / "node");
    file(data / "runtime" / "llama.part", 2);
    create_dirs(data / "runtime" / "node.unpack");
    // This ending is not among the leftovers expected below, and its byte is missing from the
    // total too: the single 1 in that sum is future.part.
    file(data / "runtime" / "engine.installing", 1);
    // An empty tmp gets no line under caches, while the empty sessions folder further down still
    // shows up with 0 bytes.
    create_dirs(data / "tmp");
    file(data / "hf-cache" / "x", 6);
    file(data / "ui-pack" / "pack.tar.gz", 4);
    file(data / "logs" / "corvane.log", 9);
    create_dirs(paths.account_dir / "sessions");
    file(paths.account_dir / "mossgate.db", 12);
    file(paths.account_dir / "agents" / "ann" / "agent.toml", 5);
    file(paths.account_dir / "skills" / "s" / "SKILL.md", 2);
    const fs::path future = data / "runtime" / "future.part";
    file(future, 1);
    // A time 71 hours ahead must come out as 0 days, not as a negative or wrapped number.
    age(future, -3);

    // "org/none" has no folder on disk and must leave no line behind. The other three come back in
    // the order given here.
    const json answer = overview({{"Done", "org/done"}, {"Half", "org/half"}, {"Mine", "local/mine"}, {"None", "org/none"}});
    const json text = group(answer, "text")["lines"];
    // ASSERT, because the code below indexes up to text[2], and reading past the end of a const
    // JSON array is undefined.
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text[0], (json{{"bytes", 100}, {"detail", "Plain-Model-7B-Q4_K_M.gguf"},
                             {"name", catalog_name_for_file(paths, "Plain-Model-7B-Q4_K_M.gguf")},
                             {"remove", {{"file", "Plain-Model-7B-Q4_K_M.gguf"}, {"kind", "text-model"}}}}));
    std::vector<std::string> parts;  // in the folder's own order
    for (size_t i = 1; i < text.size(); ++i) {
        EXPECT_EQ(text[i]["detail"], "part of a stopped download");
        EXPECT_EQ(text[i]["partial"], true);
        EXPECT_EQ(text[i]["remove"]["kind"], "text-part");
        EXPECT_EQ(text[i]["name"], catalog_name_for_file(paths, text[i]["remove"]["file"].get<std::string>()));
        // The file named for removal is the model's own name without ".part": big-model.gguf.part
        // on disk gives "big-model.gguf 20 30", meaning name, days and bytes.
        parts.push_back(text[i]["remove"]["file"].get<std::string>() + " " + std::to_string(text[i]["age_days"].get<int>()) +
                        " " + std::to_string(text[i]["bytes"].get<int>()));
    }
    // Directory iteration has no guaranteed order, so the entries are sorted before comparing.
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, (std::vector<std::string>{"big-model.gguf 20 30", "recent.gguf 6 5"}));

    // Whole lines are compared, so an extra or missing key fails too. The person's own folder has
    // no "remove" and no age. Object keys may come in any order, but the array order counts.
    EXPECT_EQ(group(answer, "media")["lines"], json::parse(R"([
        {"age_days":0,"bytes":40,"detail":"org/done","name":"Done","partial":false,"remove":{"kind":"media-model","repo":"org/done"}},
        {"age_days":9,"bytes":7,"detail":"part of a stopped download","name":"Half","partial":true,"remove":{"kind":"media-model","repo":"org/half"}},
        {"bytes":11,"detail":"your own file or folder; the app never deletes it","name":"Mine","own":true},
        {"bytes":3,"detail":"speech to text","name":"Hearing: small"},
        {"bytes":0,"detail":"text to speech","name":"Speaking voice"}])"));

    json runtime = group(answer, "runtime")["lines"];
    EXPECT_EQ(runtime[0], json::parse(R"({"bytes":8,"detail":"llama","name":"Text model runtime"})"));
    // The text contains )" itself, which would end a plain R"( literal early; hence the j
    // delimiter.
    EXPECT_EQ(runtime[1], json::parse(R"j({"bytes":0,"detail":"node","name":"Node.js (for tool servers)"})j"));
    std::vector<std::string> leftovers;
    // The two installed runtimes come first, in fixed places; from index 2 on there are leftovers
    // in folder order.
    for (size_t i = 2; i < runtime.size(); ++i) {
        EXPECT_EQ(runtime[i]["detail"], "left by a stopped install");
        EXPECT_EQ(runtime[i]["remove"]["kind"], "runtime-leftover");
        leftovers.push_back(runtime[i]["name"].get<std::string>() + " " + std::to_string(runtime[i]["age_days"].get<int>()));
    }
    std::sort(leftovers.begin(), leftovers.end());
    EXPECT_EQ(leftovers, (std::vector<std::string>{"future.part 0", "llama.part 0", "node.unpack 0"}));

    // "remove" is null, not absent, for lines the app shows but does not offer to clear.
    EXPECT_EQ(group(answer, "caches")["lines"], json::parse(R"([
        {"bytes":6,"detail":"downloaded by the engines; fetched again when needed","name":"Library cache","remove":{"dir":"hf-cache","kind":"clear"}},
        {"bytes":4,"detail":"the newest interface, kept between versions","name":"Interface updates","remove":null},
        {"bytes":9,"detail":"the app's own record of what happened","name":"Logs","remove":null}])"));
    EXPECT_EQ(group(answer, "account")["lines"], json::parse(R"([
        {"bytes":0,"detail":"files attached to chats and made by agents","name":"Chat files"},
        {"bytes":12,"detail":"the database","name":"Chats and memory"},
        {"bytes":7,"detail":"instructions, memory and skills","name":"Agents"}])"));

    // Everything but the person's own folder counts; the stale part-downloads are the week-old ones.
    uint64_t expected = 100 + 30 + 5 + 40 + 7 + 3 + 8 + 2 + 1 + 6 + 4 + 9 + 12 + 7;
    // The sum is 234; counting the person's own 11 bytes would make it 245.
    EXPECT_EQ(answer["total_bytes"], expected);
    ASSERT_EQ(answer["stale_partials"].size(), 2u);
    // The text parts come in folder order, so the 20-day one may be text[1] or text[2]. Stale text
    // parts precede the media ones, and the 6-day part is not among them.
    EXPECT_EQ(answer["stale_partials"][0], text[1]["age_days"] == 20 ? text[1] : text[2]);
    EXPECT_EQ(answer["stale_partials"][1], group(answer, "media")["lines"][1]);
}

TEST_F(Storage, SizesAndAges) {
    file(paths.data_dir / "f", 5);
    file(paths.data_dir / "d" / "a", 3);
    file(paths.data_dir / "d" / "sub" / "b", 4);
    // A link inside a folder adds nothing to that folder's size: "d" stays at 3 + 4 = 7 and does
    // not become 12.
    fs::create_symlink(paths.data_dir / "f", paths.data_dir / "d" / "link");
    fs::create_symlink(paths.data_dir / "d", paths.data_dir / "to-d");
    EXPECT_EQ(path_bytes(paths.data_dir / "f"), 5u);
    EXPECT_EQ(path_bytes(paths.data_dir / "d"), 7u);
    // A link given as the path itself is followed, unlike one met inside a folder.
    EXPECT_EQ(path_bytes(paths.data_dir / "to-d"), 7u);
    EXPECT_EQ(path_bytes(paths.data_dir / "missing"), 0u);
    age(paths.data_dir / "f", 3);
    EXPECT_EQ(file_age_days(paths.data_dir / "f", now), 3u);
    // The result is unsigned, so a time in the future must stop at 0 rather than wrap to a huge
    // number.
    age(paths.data_dir / "f", -1);
    EXPECT_EQ(file_age_days(paths.data_dir / "f", now), 0u);
    EXPECT_EQ(file_age_days(paths.data_dir / "missing", now), 0u);
}

TEST_F(Storage, ClearingTakesOnlyScratchCacheAndLeftovers) {
    const fs::path& data = paths.data_dir;
    const char* only = "Only the scratch files and the library cache can be cleared here.";
    const char* not_leftover = "That is not a leftover of a stopped install.";
    // The name must match exactly, including its case. The empty string matters most here: joined
    // to the data folder, it would name the data folder itself.
    for (const char* d : {"logs", "ui-pack", "tmp/x", "", "TMP", "../tmp", "runtime"})
        EXPECT_EQ(error_of([&] { clear_storage_dir(paths, d); }), only) << d;
    // A leftover is a single plain name that ends in .part or .unpack, so "x.partial" and the
    // installed "llama" are refused. The explicit length 8 keeps the NUL byte inside the last
    // name: as a std::string it ends in .part, but a C call would read just "..".
    for (const std::string& n : {std::string("../llama.part"), std::string("llama"), std::string("a/b.part"),
                                 std::string("a\\b.unpack"), std::string("x.partial"), std::string(""),
                                 std::string("..\0.part", 8)})
        EXPECT_EQ(error_of([&] { clear_runtime_leftover(paths, n); }), not_leftover) << n;
    EXPECT_TRUE(fs::exists(data));

    // hf-cache: three folders and two files go, the folder stays.
    for (const char* d : {"a", "b", "c"}) file(data / "hf-cache" / d / "f", 10);
    file(data / "hf-cache" / "x", 1);
    file(data / "hf-cache" / "y", 2);
    // 3 * 10 + 1 + 2; the return value is the number of bytes cleared.
    EXPECT_EQ(clear_storage_dir(paths, "hf-cache"), 33u);
    EXPECT_TRUE(fs::is_directory(data / "hf-cache"));
    EXPECT_TRUE(fs::is_empty(data / "hf-cache"));

    // A link in tmp is removed itself; what it points to stays.
    file(dir.path() / "elsewhere" / "keep.txt", 4);
    create_dirs(data / "tmp");
    fs::create_symlink(dir.path() / "elsewhere", data / "tmp" / "link");
    file(data / "tmp" / "scratch.png", 3);
    // Only scratch.png counts; the 4 bytes behind the link were not freed.
    EXPECT_EQ(clear_storage_dir(paths, "tmp"), 3u);
    EXPECT_TRUE(fs::is_empty(data / "tmp"));
    EXPECT_EQ(read_file(dir.path() / "elsewhere" / "keep.txt"), "bbbb");
    EXPECT_EQ(clear_storage_dir(paths, "tmp"), 0u);
    remove_all_quietly(data / "tmp");
    // A missing folder is nothing to clear, not an error.
    EXPECT_EQ(clear_storage_dir(paths, "tmp"), 0u);

    file(data / "runtime" / "llama.part", 5);
    file(data / "runtime" / "node.unpack" / "bin" / "node", 6);
    EXPECT_EQ(clear_runtime_leftover(paths, "llama.part"), 5u);
    EXPECT_EQ(clear_runtime_leftover(paths, "node.unpack"), 6u);
    EXPECT_FALSE(fs::exists(data / "runtime" / "llama.part"));
    EXPECT_FALSE(fs::exists(data / "runtime" / "node.unpack"));
    EXPECT_EQ(clear_runtime_leftover(paths, "gone.part"), 0u);
    // A leftover that is a link to a folder elsewhere: the link goes, the folder stays.
    fs::create_symlink(dir.path() / "elsewhere", data / "runtime" / "linked.unpack");
    // Here the link is the very path being measured, so the 4 bytes behind it are reported, as
    // with "to-d" above.
    EXPECT_EQ(clear_runtime_leftover(paths, "linked.unpack"), 4u);
    // symlink_status looks at the link itself; a plain exists() follows it and would miss a
    // dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "runtime" / "linked.unpack")));
    EXPECT_EQ(read_file(dir.path() / "elsewhere" / "keep.txt"), "bbbb");
}

TEST_F(Storage, AFolderThatCannotBeEmptiedSaysWhy) {
    file(paths.data_dir / "tmp" / "locked" / "f", 1);
    // Read and execute still let the folder be listed and measured, but deleting an entry needs
    // write permission on the folder that holds it.
    fs::permissions(paths.data_dir / "tmp" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    {
        PlainFileRights plain;  // root would remove it anyway
        EXPECT_EQ(error_of([&] { clear_storage_dir(paths, "tmp"); }), "Permission denied");
    }
    EXPECT_TRUE(fs::exists(paths.data_dir / "tmp" / "locked" / "f"));
    // Without the write right back, the temporary tree could not be deleted after the test.
    fs::permissions(paths.data_dir / "tmp" / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace corvane::test
