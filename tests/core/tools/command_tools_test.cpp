#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/team/agents.hpp"
#include "core/tools/command_sandbox.hpp"
#include "core/tools/builtin_dispatch.hpp"
#include "core/tools/tool_state.hpp"
#include "core/tools/web_address.hpp"
#include "support/error_of.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::run_async;

// Whether a process of that number still runs (a zombie waiting for its parent does not count).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The processes of this computer whose command line is exactly `argv` (NUL-separated).
std::vector<pid_t> processes_running(const std::string& argv) {
    std::vector<pid_t> found;
    for (const fs::path& entry : list_dir_sorted("/proc")) {
        const std::string name = entry.filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line;
        try {
            std::ifstream in(entry / "cmdline", std::ios::binary);
            line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;  // the process ended while its command line was read: it runs no more
        }
        if (line == argv && running(std::stoi(name))) found.push_back(std::stoi(name));
    }
    return found;
}

// An IPv4 address of this computer that is not a loopback one.
std::string own_outside_address() {
    for (const std::string& raw : own_interface_addresses()) {
        if (raw.size() != 4 || raw[0] == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, raw.data(), text, sizeof text);
        return text;
    }
    return "";
}

class CommandTools : public ::testing::Test {
protected:
    TempDir tmp;
    BuiltinContext ctx;
    AgentEntry agent;
    BlockingPool pool{2};

    void SetUp() override {
        create_dirs(tmp / "Shared");
        ctx.roots = {(tmp / "Shared").string()};
    }

    std::string run(const char* group, json args) {
        return run_async(run_builtin_tool(group, "run", std::move(args), ctx, agent, pool));
    }
    std::string shell(const std::string& command) { return run("shell", {{"command", command}}); }
    std::string fails(const char* group, json args) {
        return test::error_of([&] { run(group, std::move(args)); });
    }
};

// A socket listening at `path`, as a session's bus or an ssh agent keeps one.
unique_fd listening_socket(const fs::path& path) {
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const std::string text = path.string();
    EXPECT_LT(text.size(), sizeof(where.sun_path));
    std::memcpy(where.sun_path, text.c_str(), std::min(text.size() + 1, sizeof(where.sun_path)));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    return fd;
}

TEST_F(CommandTools, ShellOutputStderrAndExit) {
    EXPECT_EQ(shell("echo hi"), "hi\n\n[exit 0]");
    EXPECT_EQ(shell("echo oops >&2; exit 2"), "[stderr]\noops\n\n[exit 2]");
    EXPECT_EQ(shell("kill -9 $$"), "[exit -1]");
    EXPECT_EQ(run("shell", {{"command", 5}}), "[exit 0]");
    EXPECT_EQ(shell("printf 'caf\\351\\n'"), "caf\xEF\xBF\xBD\n\n[exit 0]");
}

TEST_F(CommandTools, LongOutputIsCutAtACharacter) {
    std::string out = shell("head -c 200000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(out, std::string(102400, 'x') + "\n…[truncated]");
    // A two-byte character that would straddle byte 102,400 is left out whole.
    out = shell("head -c 102399 /dev/zero | tr '\\0' x; printf '\\303\\251'");
    EXPECT_EQ(out, std::string(102399, 'x') + "\n…[truncated]");
}

TEST_F(CommandTools, WorkingFolders) {
    EXPECT_EQ(shell("pwd"), ctx.roots[0] + "\n\n[exit 0]");
    create_dirs(tmp / "Shared" / "sub");
    EXPECT_EQ(run("shell", {{"command", "pwd"}, {"cwd", "sub"}}), ctx.roots[0] + "/sub\n\n[exit 0]");
    EXPECT_EQ(fails("shell", {{"command", "pwd"}, {"cwd", "/etc"}}),
              "/etc is outside the folders this agent may use: " + ctx.roots[0]);
    EXPECT_EQ(fails("shell", {{"command", "pwd"}, {"cwd", "missing"}}), "No such file or directory");
    agent.spec.folders = std::vector<std::string>{};
    ctx.roots.clear();
    EXPECT_EQ(shell("pwd"), fs::current_path().string() + "\n\n[exit 0]");
}

TEST_F(CommandTools, TimeOutEndsEverythingTheCommandStarted) {
    ctx.shell_timeout = std::chrono::seconds(1);
    // A sleep this test alone starts, to be found among this computer's processes.
    const std::string seconds = "600." + std::to_string(::getpid());
    const fs::path started = tmp / "Shared" / "started";
    EXPECT_EQ(fails("shell", {{"command", "sleep " + seconds + " & echo yes > " + started.string() + "; wait"}}),
              "command timed out after 1 s");
    EXPECT_EQ(read_file(started), "yes\n");
    const std::string sleeping = std::string("sleep") + '\0' + seconds + '\0';
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processes_running(sleeping).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(processes_running(sleeping), std::vector<pid_t>{});
}

// The command sees the data and account folders empty and read-only, its own processes and
// descriptors only, and its own loopback; the shared folder and other addresses as before.
TEST_F(CommandTools, CommandsRunInTheSandbox) {
    ctx.data_dir = tmp / "data";
    ctx.account_dir = tmp / "elsewhere" / "account";  // an old layout may keep it outside
    for (const fs::path& folder : {ctx.data_dir, ctx.account_dir}) {
        create_dirs(folder / "agents");
        write_file(folder / "secrets.toml", "key = \"s3cret\"\n");
    }
    const std::string data = ctx.data_dir.string(), account = ctx.account_dir.string();
    EXPECT_EQ(shell("ls -A " + data + " " + account + "; cat " + data + "/secrets.toml 2>/dev/null; echo $?"),
              data + ":\n\n" + account + ":\n1\n\n[exit 0]");
    EXPECT_EQ(shell("touch " + data + "/new 2>/dev/null || echo refused"), "refused\n\n[exit 0]");
    EXPECT_FALSE(exists_itself(ctx.data_dir / "new"));
    EXPECT_EQ(shell("echo made > made.txt && cat made.txt"), "made\n\n[exit 0]");
    EXPECT_EQ(read_file(tmp / "Shared" / "made.txt"), "made\n");

    // The host's local sockets are out of reach: a session's bus under the runtime folder, for one.
    const fs::path runtime = tmp / "run";
    create_dirs(runtime);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());
    const unique_fd bus = listening_socket(runtime / "bus");
    EXPECT_EQ(shell("test -S $XDG_RUNTIME_DIR/bus && echo seen || echo unseen"), "unseen\n\n[exit 0]");
    // Its own session: the session id of the node's (outside its process namespace) reads as 0.
    EXPECT_NE(shell("cut -d' ' -f6 /proc/self/stat"), "0\n\n[exit 0]");

    const std::string node = "/proc/" + std::to_string(::getpid());
    EXPECT_EQ(shell("test -e " + node + " && echo seen || echo unseen"), "unseen\n\n[exit 0]");
    EXPECT_EQ(shell("ls /proc/self/fd"), "0\n1\n2\n3\n\n[exit 0]");  // 3 is ls's own listing

    test::FakeHttpServer on_loopback;
    on_loopback.on("GET", "/", test::FakeReply::text(200, "reached"));
    const std::string address = own_outside_address();
    ASSERT_FALSE(address.empty()) << "this test needs an address of this computer other than loopback";
    test::FakeHttpServer on_address(address);
    on_address.on("GET", "/", test::FakeReply::text(200, "reached"));
    const std::string loopback = shell("curl -sS -m 20 " + on_loopback.url() + "/");
    EXPECT_TRUE(loopback.ends_with("\n\n[exit 7]")) << loopback;  // could not connect
    EXPECT_TRUE(on_loopback.requests().empty());
    EXPECT_EQ(shell("curl -sS -m 20 " + on_address.url() + "/"), "reached\n[exit 0]");
}

// Where the sandbox cannot be made, the command is refused with what to do, and nothing runs.
TEST_F(CommandTools, WithoutTheSandboxNothingRuns) {
    const fs::path bin = tmp / "bin";
    create_dirs(bin);
    const std::string bwrap = program_path("bwrap"), slirp = program_path("slirp4netns");
    for (const char* program : {"sh", "true", "touch", "unshare", "slirp4netns"}) fs::create_symlink(program_path(program), bin / program);
    ScopedEnv path("PATH", bin.string());
    const fs::path ran = tmp / "Shared" / "ran";
    const std::string command = "touch " + ran.string();
    const std::string what_to_do =
        ". Install the Debian packages bubblewrap and slirp4netns (sudo apt install bubblewrap slirp4netns); where "
        "they are installed, unprivileged user namespaces must be allowed (sudo sysctl -w "
        "kernel.unprivileged_userns_clone=1) and /dev/net/tun must be usable.";

    EXPECT_EQ(fails("shell", {{"command", command}}),
              std::string(kSandboxRefusal) + ": bubblewrap is not installed" + what_to_do);
    // A bubblewrap that cannot make namespaces here, as on a kernel that does not let it.
    write_file(bin / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace.' >&2\nexit 1\n", 0755);
    EXPECT_EQ(fails("shell", {{"command", command}}),
              std::string(kSandboxRefusal) + ": bwrap: No permissions to creating new namespace" + what_to_do);
    fs::remove(bin / "bwrap");
    fs::create_symlink(bwrap, bin / "bwrap");
    fs::remove(bin / "slirp4netns");
    EXPECT_EQ(fails("shell", {{"command", command}}),
              std::string(kSandboxRefusal) + ": slirp4netns is not installed" + what_to_do);
    EXPECT_FALSE(exists_itself(ran));

    // Once all is there it runs; a sandbox found to work is not checked again.
    fs::create_symlink(slirp, bin / "slirp4netns");
    ctx.command_sandbox = std::make_shared<CommandSandbox>();
    EXPECT_EQ(shell(command), "[exit 0]");
    EXPECT_TRUE(exists_itself(ran));
    EXPECT_TRUE(ctx.command_sandbox->proven);
}

TEST(CommandSandbox, ALoopbackResolverIsReplacedBySlirpsOwn) {
    struct Case {
        std::string host;
        std::optional<std::string> given;
    };
    const Case cases[] = {
        {"nameserver 192.0.2.53\nsearch example.org\n", std::nullopt},
        {"# stub\nnameserver 127.0.0.53\noptions edns0\n", "# stub\nnameserver 10.0.2.3\noptions edns0\n"},
        {"nameserver ::1\nnameserver 0.0.0.0\nnameserver 192.0.2.53", "nameserver 10.0.2.3\nnameserver 192.0.2.53\n"},
        {"nameserver\t127.0.0.1 # local\r\n", "nameserver 10.0.2.3\n"},
        {"nameserver 127.0.0.1.example\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sandbox_resolver_conf(c.host), c.given) << c.host;
}

TEST_F(CommandTools, SshGetsBatchModeAndNoOptionsFromTheModel) {
    // The ssh agent's socket stays in sight for ssh alone, though the runtime folder it is in is hidden.
    const fs::path runtime = tmp / "run";
    create_dirs(runtime);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv agent_env("SSH_AUTH_SOCK", (runtime / "agent").string());
    const unique_fd agent = listening_socket(runtime / "agent");
    EXPECT_EQ(shell("test -S $SSH_AUTH_SOCK && echo seen || echo unseen"), "unseen\n\n[exit 0]");
    create_dirs(tmp / "bin");
    write_file(tmp / "bin" / "ssh", "#!/bin/sh\ntest -S \"$SSH_AUTH_SOCK\" && echo agent\n", 0755);
    ScopedEnv agent_path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(run("ssh", {{"host", "h"}, {"command", "true"}}), "agent\n\n[exit 0]");

    write_file(tmp / "bin" / "ssh", "#!/bin/sh\nfor a in \"$@\"; do echo \"<$a>\"; done\nexit 255\n", 0755);
    ScopedEnv path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(run("ssh", {{"host", "-oProxyCommand=touch x"}, {"command", "ls -l; rm -rf /"}}),
              "<-o>\n<BatchMode=yes>\n<-o>\n<ConnectTimeout=10>\n<-->\n<-oProxyCommand=touch x>\n<ls -l; rm -rf />"
              "\n\n[exit 255]");
}

}  // namespace
}  // namespace corvane
