#include <gtest/gtest.h>

#include <map>

#include "core/local/overview.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(Overview, DownloadStateOfOnePartialFile) {
    TempDir dir;
    std::map<std::string, DownloadState> registry;
    DownloadLookup lookup = [&](const std::string& key) -> std::optional<DownloadState> {
        auto it = registry.find(key);
        if (it == registry.end()) return std::nullopt;
        return it->second;
    };
    const fs::path partial = dir / "Qwen3.5-4B-Q4_K_M.gguf.part";
    EXPECT_TRUE(hub_file_download_state(lookup, partial).is_null());
    put_file(partial, "");
    EXPECT_TRUE(hub_file_download_state(lookup, partial).is_null());  // empty: nothing to resume
    put_file(partial, std::string(1000, 'x'));
    EXPECT_EQ(hub_file_download_state(lookup, partial).dump(),
              R"({"completed":1000,"key":"Qwen3.5-4B-Q4_K_M.gguf.part","speed":0,"state":"paused","total":0})");

    put_file(partial, std::string(5000, 'x'));
    registry["Qwen3.5-4B-Q4_K_M.gguf.part"] =
        DownloadState{"Qwen3.5-4B-Q4_K_M.gguf.part", "Downloading", 7000, 9000, false, 12, "failed", "cut off"};
    EXPECT_EQ(hub_file_download_state(lookup, partial).dump(),
              R"({"completed":5000,"error":"cut off","key":"Qwen3.5-4B-Q4_K_M.gguf.part","speed":12,"state":"failed",)"
              R"("total":9000})");
    registry["Qwen3.5-4B-Q4_K_M.gguf.part"].state = "running";
    registry["Qwen3.5-4B-Q4_K_M.gguf.part"].error.reset();
    EXPECT_EQ(hub_file_download_state(lookup, partial)["completed"], 7000);
    EXPECT_TRUE(hub_file_download_state(lookup, partial)["error"].is_null());
}

}  // namespace
}  // namespace corvane
