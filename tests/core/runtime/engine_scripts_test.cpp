#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/common/files.hpp"
#include "core/runtime/engine_scripts.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(EngineScripts, TheBuiltInScriptsAreWrittenByteForByte) {
    TempDir dir;
    const AppPaths paths{dir.path() / "account", dir.path() / "data"};
    const fs::path scripts = paths.data_dir / "scripts";
    fs::create_directories(scripts);
    write_file(scripts / "finetune-lora.py", "old");
    write_file(scripts / "chatterbox-server.py", "old");
    write_file(scripts / "cvn-train.py", "edited by hand");

    install_scripts(paths);
    const std::string source = read_file(fs::path(CORVANE_SOURCE_DIR) / "scripts" / "cvn-train.py");
    EXPECT_EQ(read_file(scripts / "cvn-train.py"), source);
    ASSERT_EQ(engine_scripts().size(), 1u);
    EXPECT_EQ(engine_scripts()[0].file, "cvn-train.py");
    EXPECT_FALSE(fs::exists(scripts / "finetune-lora.py"));
    EXPECT_FALSE(fs::exists(scripts / "chatterbox-server.py"));
    EXPECT_TRUE(fs::is_directory(paths.account_dir / "training" / "datasets"));
    EXPECT_TRUE(fs::is_directory(paths.account_dir / "training" / "jobs"));

    // A script already in place is left as it is.
    struct stat before {}, after {};
    ASSERT_EQ(::stat((scripts / "cvn-train.py").c_str(), &before), 0);
    install_scripts(paths);
    ASSERT_EQ(::stat((scripts / "cvn-train.py").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(EngineScripts, AFailureIsOnlyAWarning) {
    TempDir dir;
    const AppPaths paths{dir.path() / "account", dir.path() / "data"};
    fs::create_directories(paths.data_dir);
    write_file(paths.data_dir / "scripts", "a file where the folder goes");
    test::CapturedLog log;
    install_scripts(paths);
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("warning could not make ")) << lines.front();
    EXPECT_TRUE(fs::is_directory(paths.account_dir / "training" / "jobs"));
}

}  // namespace
}  // namespace corvane
