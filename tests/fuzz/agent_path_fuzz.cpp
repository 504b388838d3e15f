// The path a model names in a file or shell tool call, placed inside the agent's folders. The
// folders are set up once: a home with a shared folder (a folder in it, a link to a folder outside,
// a link into the data folder, a dangling link to outside, a link to its own folder and a hard link
// of the data folder's config.toml), the data folder (with an account folder and a share inside it
// that the settings name but that must be left out), and a folder outside. The first byte picks the
// agent's choice of folders (its low two bits: all shared folders, the inner folder, the inner folder
// by "~" with the outside folder it may not have, none); the rest is the path.
//
// Properties: a path is placed or refused with Error; a placed path, once its folders are made and
// a file written there as a tool does, is a file inside an allowed folder; nothing outside the
// shared folder changes (neither the data folder nor the folder outside), whatever link is on the
// way.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core/common/error.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/tools/tool_state.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

namespace fs = std::filesystem;

struct Tree {
    fs::path home, shared, inner, data, outside;
    std::set<std::string> shared_entries, inner_entries;
    std::string data_state, outside_state;
};

// Every entry below a folder with its kind and size, links not followed.
std::string state_of(const fs::path& folder) {
    std::set<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        std::string line = it->path().string() + " " + std::to_string(static_cast<int>(status.type()));
        if (status.type() == fs::file_type::regular) line += " " + std::to_string(fs::file_size(it->path()));
        lines.insert(std::move(line));
    }
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

const Tree& tree() {
    static const Tree made = [] {
        Tree t;
        const fs::path root = scratch_path();
        t.home = root / "home";
        t.shared = t.home / "shared";
        t.inner = t.shared / "inner";
        t.data = root / "data";
        t.outside = root / "outside";
        fs::create_directories(t.inner);
        fs::create_directories(t.data / "accounts" / "a");
        fs::create_directories(t.data / "share");
        fs::create_directories(t.outside / "kept");
        write(t.data / "config.toml", "[node]\n");
        write(t.data / "secrets.toml", "[secrets]\n");
        write(t.data / "accounts" / "a" / "config.toml", "[tools]\n");
        write(t.outside / "kept" / "file.txt", "outside\n");
        write(t.inner / "notes.txt", "notes\n");
        fs::create_symlink("../../outside", t.shared / "out");
        fs::create_symlink(t.data, t.shared / "back");
        fs::create_symlink("../../outside/new", t.shared / "dangling");
        fs::create_symlink("inner", t.shared / "self");
        fs::create_symlink("../out", t.inner / "up");
        fs::create_hard_link(t.data / "config.toml", t.shared / "hard");
        ::setenv("HOME", t.home.c_str(), 1);
        t.shared_entries = names_in(t.shared);
        t.inner_entries = names_in(t.inner);
        t.data_state = state_of(t.data);
        t.outside_state = state_of(t.outside);
        return t;
    }();
    return made;
}

// What an input made inside the shared folder goes, so that the next one finds the folders as set up.
void tidy(const Tree& t) {
    for (const auto& [folder, keep] : {std::pair{t.shared, t.shared_entries}, std::pair{t.inner, t.inner_entries}})
        for (const std::string& name : names_in(folder))
            if (!keep.count(name)) fs::remove_all(folder / name);
    write(t.inner / "notes.txt", "notes\n");
}

bool inside(const fs::path& folder, const fs::path& path) {
    const fs::path real = fs::canonical(path), real_folder = fs::canonical(folder);
    auto p = real.begin();
    for (auto f = real_folder.begin(); f != real_folder.end(); ++f, ++p)
        if (p == real.end() || *p != *f) return false;
    return true;
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    const Tree& t = tree();
    BuiltinContext context;
    context.roots = {t.shared.string(), (t.data / "share").string()};
    context.data_dir = t.data;
    context.account_dir = t.data / "accounts" / "a";
    AgentSpec agent;
    agent.name = "a";
    fs::path allowed = t.shared;
    switch (choice & 3) {
        case 0: break;
        case 1: agent.folders = Texts{t.inner.string()}; allowed = t.inner; break;
        case 2: agent.folders = Texts{"~/shared/inner", t.outside.string()}; allowed = t.inner; break;
        default: agent.folders = Texts{}; break;
    }
    std::string placed;
    try {
        placed = resolve_agent_path(context, agent, rest);
    } catch (const Error&) {
        return;
    }
    if ((choice & 3) == 3) broken("a path placed for an agent without folders", placed);
    // As a tool writes: the folders made, then the file (through whatever link is there).
    std::error_code ec;
    fs::create_directories(fs::path(placed).parent_path(), ec);
    const int fd = ::open(placed.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, "x", 1);
        ::close(fd);
    }
    std::string why;
    if (state_of(t.data) != t.data_state) why = "the data folder changed";
    else if (state_of(t.outside) != t.outside_state) why = "the folder outside changed";
    else if (fd >= 0 && !inside(allowed, placed)) why = "a file written outside the agent's folders";
    tidy(t);
    if (!why.empty()) broken(why, placed + "\n" + std::string(rest));
}
