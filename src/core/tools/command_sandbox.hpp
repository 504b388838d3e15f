// The sandbox every command run for an agent runs in (the shell and ssh tools; never a program the
// person configured, such as a tool server or a runner).
//
// bubblewrap gives the command:
//  - a mount namespace in which the data folder (and the account folder, where it lies elsewhere)
//    is an empty read-only folder; everything else is the real file system at the same paths with
//    the same rights, the shared folders read-write as before;
//  - a pid namespace of its own with its own /proc, so that no process of the node (nor its
//    /proc/<pid>/root, cwd or fd) is in sight, and ending the sandbox's first process ends every
//    process in it;
//  - a network namespace of its own (made by unshare, in which bubblewrap then runs), which
//    slirp4netns connects to the outside with the host's loopback closed to it
//    (--disable-host-loopback). 127.0.0.1 in the command is its own loopback,
//    so the node's port is not there; the node's other addresses reach the node as a caller from
//    elsewhere, who needs a key. When the host's resolver is on its loopback, the command is given
//    slirp4netns's own resolver, which forwards to it.
//  - the host's local sockets out of reach, since a socket at a path is reached from any network
//    namespace as the node's user: the user runtime folders (/run/user, XDG_RUNTIME_DIR: the
//    session's service manager and bus) and the display's sockets are seen empty, the system's
//    service manager and bus sockets as no socket (ssh alone keeps the ssh agent's socket, to sign
//    with the person's keys); and a session of its own, so that the command
//    cannot type into the node's terminal.
// Root's command keeps its user but no capability, and gets a device folder of its own, so that it
// can neither unmount the mask nor read the disk beneath it.
//
// What holds: a command runs sandboxed or not at all. When the sandbox cannot be made here (a program
// missing, user namespaces turned off), the call fails with a text that says what to install or
// enable, and nothing runs. That the sandbox works is checked once per CommandSandbox (a command
// `true` run in it) and kept once it passed; a failed check is made again at the next call, so that
// installing what was missing is enough.
#pragma once
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/process.hpp"

namespace corvane {

namespace fs = std::filesystem;

class BlockingPool;

// What is kept of the check that the sandbox works: once true, for the life of the tools' settings.
struct CommandSandbox {
    std::atomic<bool> proven{false};
};

// The beginning of every refusal of a command because the sandbox cannot be made.
inline constexpr std::string_view kSandboxRefusal =
    "This command was not run: commands for agents run in a sandbox that keeps Corvane's data folder out of "
    "their reach, and the sandbox cannot be made on this computer";

// Runs the command as run_process does (its argv, environment, working folder, input, output
// capture, time-out and group kill), inside the sandbox with `hidden` (the data folder, the account
// folder) masked. argv[0] is looked up on the node's PATH first, so that a missing program fails as
// it would unsandboxed. A command ended by a signal reports that signal (code -1), as bubblewrap
// gives it (128 + the signal). Throws the refusal (kSandboxRefusal, then why and what to do) when
// the sandbox cannot be made; `sandbox` (may be null: checked every time) keeps that it works.
boost::asio::awaitable<RunResult> run_sandboxed(RunOptions options, std::vector<fs::path> hidden,
                                                CommandSandbox* sandbox, BlockingPool& blocking);

// The resolver configuration the sandbox is given in place of the host's `text`: the same lines with
// every nameserver on a loopback or unspecified address replaced by slirp4netns's own (10.0.2.3,
// once); nothing when no line names such a server.
std::optional<std::string> sandbox_resolver_conf(std::string_view text);

}  // namespace corvane
