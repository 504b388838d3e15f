#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/common/files.hpp"
#include "core/runtime/engine_scripts.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(EngineScripts, WrittenByteForByteOnlyWhenTheyDiffer) {
    TempDir dir;
    const AppPaths paths{dir / "account", dir / "data"};
    const fs::path media = dir / "data" / "scripts" / "cvn-media.py";
    const fs::path source = fs::path(CORVANE_SOURCE_DIR) / "src/core/media/engine/cvn_media.py";

    install_scripts(paths);
    EXPECT_EQ(read_file(media), read_file(source));
    EXPECT_TRUE(read_file(media).starts_with("#!/usr/bin/env python3\n# Corvane — media and voice engine.\n"));
    ASSERT_EQ(embedded_scripts().size(), 1u);
    EXPECT_EQ(embedded_scripts()[0].name, "cvn-media.py");

    // The same bytes are left alone (the file keeps its identity); other bytes are replaced.
    struct stat before {};
    ASSERT_EQ(::stat(media.c_str(), &before), 0);
    install_scripts(paths);
    struct stat same {};
    ASSERT_EQ(::stat(media.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino);
    write_file(media, "print('edited')\n");
    install_scripts(paths);
    EXPECT_EQ(read_file(media), read_file(source));
    EXPECT_FALSE(fs::exists(media.string() + ".cvn-tmp"));
}

TEST(EngineScripts, AFailureNeverThrows) {
    TempDir dir;
    write_file(dir / "data", "a file where the data folder should be");
    EXPECT_NO_THROW(install_scripts(AppPaths{dir / "account", dir / "data"}));
}

}  // namespace
}  // namespace corvane
