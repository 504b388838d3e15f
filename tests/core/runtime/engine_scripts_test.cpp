/*
 * Checks how the built-in engine scripts are put into a data folder. The first test fills that
 * folder with outdated and edited files, runs install_scripts repeatedly and compares the outcome
 * byte for byte with the sources in the repository. The second puts plain files where folders
 * belong and expects the install to carry on without throwing.
 */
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
    // This file and the next are not among the two built-in scripts; the install deletes them,
    // while the two after them are overwritten.
    write_file(scripts / "finetune-lora.py", "old");
    write_file(scripts / "chatterbox-server.py", "old");
    write_file(scripts / "cvn-train.py", "edited by hand");
    write_file(scripts / "cvn-media.py", "print('edited')\n");

    install_scripts(paths);
    const std::string source = read_file(fs::path(CORVANE_SOURCE_DIR) / "scripts" / "cvn-train.py");
    EXPECT_EQ(read_file(scripts / "cvn-train.py"), source);
    const std::string media = read_file(fs::path(CORVANE_SOURCE_DIR) / "src/core/media/engine/cvn_media.py");
    EXPECT_EQ(read_file(scripts / "cvn-media.py"), media);
    EXPECT_TRUE(media.starts_with("#!/usr/bin/env python3\n# Corvane — media and voice engine.\n"));
    ASSERT_EQ(engine_scripts().size(), 2u);
    EXPECT_EQ(engine_scripts()[0].file, "cvn-media.py");
    EXPECT_EQ(engine_scripts()[1].file, "cvn-train.py");
    EXPECT_FALSE(fs::exists(scripts / "cvn-media.py.cvn-tmp"));
    EXPECT_FALSE(fs::exists(scripts / "finetune-lora.py"));
    EXPECT_FALSE(fs::exists(scripts / "chatterbox-server.py"));
    EXPECT_TRUE(fs::is_directory(paths.account_dir / "training" / "datasets"));
    EXPECT_TRUE(fs::is_directory(paths.account_dir / "training" / "jobs"));

    // A script already in place is left as it is (the file keeps its identity); other bytes are
    // replaced, with no temporary file left.
    struct stat before {}, after {};
    ASSERT_EQ(::stat((scripts / "cvn-train.py").c_str(), &before), 0);
    install_scripts(paths);
    ASSERT_EQ(::stat((scripts / "cvn-train.py").c_str(), &after), 0);
    // Replacing a file by renaming a new one over it would give another inode, so equal numbers
    // show that the second install did not do that.
    EXPECT_EQ(before.st_ino, after.st_ino);
    write_file(scripts / "cvn-media.py", "print('edited')\n");
    install_scripts(paths);
    EXPECT_EQ(read_file(scripts / "cvn-media.py"), media);
    EXPECT_FALSE(fs::exists(scripts / "cvn-media.py.cvn-tmp"));
}

TEST(EngineScripts, AFailureIsOnlyAWarning) {
    TempDir dir;
    const AppPaths paths{dir.path() / "account", dir.path() / "data"};
    fs::create_directories(paths.data_dir);
    write_file(paths.data_dir / "scripts", "a file where the folder goes");
    // The log has to be captured before the install runs, or the warning would be missed.
    test::CapturedLog log;
    install_scripts(paths);
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("warning could not make ")) << lines.front();
    // The failed scripts folder does not stop the rest: the training folders are still made.
    EXPECT_TRUE(fs::is_directory(paths.account_dir / "training" / "jobs"));

    TempDir other;
    write_file(other.path() / "data", "a file where the data folder should be");
    EXPECT_NO_THROW(install_scripts(AppPaths{other.path() / "account", other.path() / "data"}));
}

}  // namespace
}  // namespace corvane
