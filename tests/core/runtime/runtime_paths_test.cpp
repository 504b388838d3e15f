// The runtime folder: paths, version and parts files, the overview rows, and how tool-server commands
// map onto the managed programs and PATH.
#include "core/runtime/runtime_paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The parent folders are made first, because an ofstream creates none and a failed open would pass
// unnoticed here. The empty default text suits checks that only ask whether a file is there.
void put_text(const fs::path& path, const std::string& text = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RuntimePaths, FoldersAndPrograms) {
    TempDir data;
    // Has to run before the folder checks below: asking for this path is what creates `runtime`.
    EXPECT_EQ(llama_server_path(data.path()), data / "runtime/llama/llama-server");
    EXPECT_TRUE(fs::is_directory(data / "runtime"));  // made by the first path asked for
    EXPECT_FALSE(fs::exists(data / "runtime/llama"));  // the component folder is not
    EXPECT_EQ(converter_script_path(data.path()), data / "runtime/llama/convert_hf_to_gguf.py");
    EXPECT_EQ(engine_python(data.path()), data / "runtime/engine/bin/python");
    EXPECT_EQ(uv_program_path(data.path(), "uvx"), data / "runtime/uv/uvx");
    EXPECT_EQ(node_bin_path(data.path(), "npm"), data / "runtime/node/bin/npm");
    EXPECT_EQ(node_runtime_dir(data.path()), data / "runtime/node");
    EXPECT_EQ(uv_runtime_dir(data.path()), data / "runtime/uv");
    // Asked before and after the file is put. An empty file without an execute bit is enough to
    // count as installed.
    EXPECT_FALSE(llama_server_installed(data.path()));
    put_text(data / "runtime/llama/llama-server");
    EXPECT_TRUE(llama_server_installed(data.path()));
}

TEST(RuntimePaths, VersionAndPartsFiles) {
    TempDir data;
    // With no files in the runtime folder yet, the version is an empty text and the parts an empty
    // list, not an error.
    EXPECT_EQ(llama_runtime_version(data.path()), "");
    EXPECT_EQ(engine_parts(data.path()), std::vector<std::string>{});

    // The line end is trimmed, while the space between the two words stays.
    put_text(data / "runtime/llama/VERSION", "b11669 vulkan\n");
    EXPECT_EQ(llama_runtime_version(data.path()), "b11669 vulkan");
    // The blank line gives no part, and the space after "media" is trimmed, so four line ends'
    // worth of text comes down to two parts.
    put_text(data / "runtime/engine/PARTS", "base\n\nmedia \n");
    EXPECT_EQ(engine_parts(data.path()), (std::vector<std::string>{"base", "media"}));

    EXPECT_EQ(engine_part_labels("hearing"), "hearing (speech to text)");
    EXPECT_EQ(engine_part_labels("base"), "core");
    // A part without a label of its own is shown under its plain name.
    EXPECT_EQ(engine_part_labels("other"), "other");
}

TEST(RuntimePaths, ComponentRows) {
    TempDir data;
    put_text(data / "runtime/node/bin/node");
    put_text(data / "runtime/node/VERSION", "v20.1.0\n");
    // These two entries lie beside the component folders, not in them. `uv.part` makes row 2
    // downloading and `engine.installing` does the same for row 3. The second is empty, so its
    // presence alone counts.
    put_text(data / "runtime/uv.part", "partial");
    put_text(data / "runtime/engine.installing");
    auto rows = runtime_components(data.path());
    // An ASSERT, since the lines below index up to rows[3] and would read past the end of a
    // shorter list.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, "llama");
    EXPECT_EQ(rows[0].label, "Text model runtime");
    EXPECT_FALSE(rows[0].installed);
    // The row tells where the component belongs even though that folder does not exist.
    EXPECT_EQ(rows[0].path, (data / "runtime/llama").string());
    EXPECT_EQ(rows[1].id, "node");
    EXPECT_EQ(rows[1].label, "Node.js (for tool servers)");
    EXPECT_TRUE(rows[1].installed);
    EXPECT_EQ(rows[1].version, "v20.1.0");
    EXPECT_FALSE(rows[1].downloading);
    EXPECT_EQ(rows[2].label, "Python runner (for tool servers and the engine)");
    EXPECT_TRUE(rows[2].downloading);
    EXPECT_EQ(rows[3].id, "engine");
    EXPECT_EQ(rows[3].label, "Training, media and voice engine");
    EXPECT_TRUE(rows[3].downloading);
}

TEST(RuntimePaths, WhichOnPath) {
    TempDir dirs;
    // `tool` is in both folders, so the answer a/tool also shows that the earlier PATH entry wins.
    put_text(dirs / "a/tool", "not executable, still found");
    put_text(dirs / "b/tool");
    fs::create_directories(dirs / "a/folder-tool");
    put_text(dirs / "b/folder-tool");
    // The link's own path is expected back, not that of its target b/tool. The link to `nowhere`
    // has no file behind it and does not count as found.
    fs::create_symlink(dirs / "b/tool", dirs / "a/linked");
    fs::create_symlink(dirs / "nowhere", dirs / "a/dangling");
    // Empty entries stand at the start, in the middle and at the end. They must neither stop the
    // search nor hide the two real folders.
    ScopedEnv path("PATH", "::" + (dirs / "a").string() + "::" + (dirs / "b").string() + ":");
    EXPECT_EQ(which_on_path("tool"), dirs / "a/tool");
    EXPECT_EQ(which_on_path("folder-tool"), dirs / "b/folder-tool");  // a folder of that name does not count
    EXPECT_EQ(which_on_path("linked"), dirs / "a/linked");
    EXPECT_EQ(which_on_path("dangling"), std::nullopt);
    EXPECT_EQ(which_on_path("absent"), std::nullopt);
    {
        // The byte 0xFF is never valid in UTF-8. One such entry makes the whole lookup come back
        // empty, although folder `a` before it holds the tool.
        ScopedEnv bad("PATH", (dirs / "a").string() + ":\xFF");
        EXPECT_EQ(which_on_path("tool"), std::nullopt);
    }
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(which_on_path("tool"), std::nullopt);
}

TEST(RuntimePaths, ToolServerCommands) {
    TempDir data, bin;
    // PATH gets a folder apart from the data folder, so a program found on PATH can't be mistaken
    // for a managed one.
    put_text(bin / "node");  // only node itself on PATH
    ScopedEnv path("PATH", bin.str());

    // Each command is paired with the runtime it lacks. `node` is on PATH and lacks nothing, while
    // `npm` and `npx` are not and ask for "node". "/opt/x/npx" is judged by its last component.
    // `python3` names no runtime even though it is absent, and neither do "tools/", which has no
    // file name, and the empty command.
    const std::pair<std::string, std::optional<std::string>> missing[] = {
        {"npm", "node"}, {"npx", "node"}, {"/opt/x/npx", "node"}, {"node", std::nullopt},
        {"uvx", "uv"},   {"uv", "uv"},    {"python3", std::nullopt}, {"tools/", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [command, runtime] : missing)
        EXPECT_EQ(missing_runtime_for_command(data.path(), command), runtime) << command;

    // Without managed programs every command stays as it is.
    for (const char* command : {"npx", "/usr/bin/npx", "python3", "uv", "git"})
        EXPECT_EQ(resolve_managed_command(data.path(), command), command);

    // `npm` and `uvx` are left out on purpose. The next two checks show that `node` and `uv` alone
    // settle whether the runtime is missing, and the table below shows what becomes of a command
    // whose own program is absent.
    put_text(data / "runtime/node/bin/node");
    put_text(data / "runtime/node/bin/npx");
    put_text(data / "runtime/uv/uv");
    put_text(data / "runtime/engine/bin/python");
    EXPECT_EQ(missing_runtime_for_command(data.path(), "npm"), std::nullopt);
    EXPECT_EQ(missing_runtime_for_command(data.path(), "uvx"), std::nullopt);

    // A bare name maps to a managed program only when that file exists; otherwise it comes back
    // unchanged. A command with a folder in it, even "./npx", is left alone. Both `python` and
    // `python3` lead to the engine's one Python.
    const std::pair<std::string, std::string> resolved[] = {
        {"npx", (data / "runtime/node/bin/npx").string()},
        {"npm", "npm"},  // the managed npm is not there
        {"/usr/bin/npx", "/usr/bin/npx"},
        {"./npx", "./npx"},
        {"uv", (data / "runtime/uv/uv").string()},
        {"uvx", "uvx"},
        {"python3", (data / "runtime/engine/bin/python").string()},
        {"python", (data / "runtime/engine/bin/python").string()},
        {"git", "git"},
    };
    for (const auto& [command, result] : resolved) EXPECT_EQ(resolve_managed_command(data.path(), command), result);
}

}  // namespace
}  // namespace corvane
