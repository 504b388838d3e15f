/*
 * Starts Dovecot, an SMTP receiver and Radicale as child processes on loopback ports and gives the
 * tests calls to fill and inspect them. Each server's constructor prepares its files or arguments,
 * spawns the program through ServerProcess and waits until that very process holds the listening
 * socket. The outcome is kept in ready_, and why_ gets the captured output when the start failed.
 * Later calls reach the running server over its own protocol (libcurl for IMAP, HttpClient for
 * CalDAV) or through files it shares with the test, so they need a successful start first.
 * Readiness is read from /proc, which ties the code to Linux.
 */
#include "support/mail_servers.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/text.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"

extern char** environ;

namespace corvane::test {

namespace fs = std::filesystem;

// How often a server is started on new ports when one it was given was taken meanwhile.
constexpr int kStartAttempts = 3;

// ---- processes ------------------------------------------------------------------------------------

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const fs::path& log,
                             const std::vector<std::string>& extra_env) {
    // The environment is copied in full before any pointer to it is taken. A later emplace_back
    // could move the strings, and the pointers in envp would then dangle. The same order is kept
    // for args and cargs below.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp wants writable char pointers and a closing null, which the const argv can't
    // give, so a local copy supplies them. It has to live until the spawn call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // The child carries these actions out in the order they were added. Descriptor 1 must be open
    // on the log before 2 is duplicated from it; the other way round, error output would go to the
    // test's own stdout.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps what an earlier start attempt wrote, so the text put into a server's why_ can
    // cover all its attempts.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With group 0 the child leads a new process group whose id is its own pid. stop() relies on
    // this: it signals -pid_, which reaches the server's workers but not the test program.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // After a failed spawn the value of pid_ can't be relied on, so it is set to 0, which
    // running(), stop() and listens_on() all take as "no process". A program that starts and ends
    // at once still counts as spawned; listens_on() finds that out.
    if (::posix_spawnp(&pid_, cargs[0], &actions, &attr, cargs.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
}

ServerProcess::~ServerProcess() { stop(); }

// The source is left with 0, so its destructor does nothing. If both objects kept the pid, the
// first one destroyed would end the server the other still holds.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}

// The process held so far is stopped before its pid is overwritten, as nothing else could end or
// reap it afterwards. The self-check keeps a self-assignment from stopping the object's own
// server.
ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

// Asks the whole group to end, then polls for up to 5 seconds for the leader to exit. May be
// called repeatedly: the first call sets pid_ to 0 and later ones return at once.
void ServerProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With WNOHANG, waitpid gives 0 while the child is still running. Its pid (now reaped) or -1
    // (nothing to wait for) both end the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            // The blocking waitpid before this has already reaped the killed leader, so no zombie
            // stays behind.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The group's other members (a server's workers) go too.
    ::kill(-pid_, SIGKILL);
    // Once reaped, the pid can be given to an unrelated process, so it must not be signalled
    // again.
    pid_ = 0;
}

namespace {

// The inode of the socket listening on 127.0.0.1:port (or on every address), from /proc/net/tcp.
std::optional<std::string> listening_inode(uint16_t port) {
    // This table lists IPv4 sockets only, so a server listening on IPv6 alone isn't found.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    // The kernel prints ports as four upper-case hex digits: port 8080 becomes ":1F90", and a
    // loopback listener's address reads "0100007F:1F90". The colon belongs to the suffix, so that
    // only the port part is compared.
    const std::string local = fmt::format(":{:04X}", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || !address.ends_with(local)) continue;  // 0A: LISTEN
        const std::string host = address.substr(0, address.size() - local.size());
        if (host == "0100007F" || host == "00000000") return inode;
    }
    return std::nullopt;
}

// Each entry in /proc/<pid>/fd is a symlink, and one for a socket reads like "socket:[48213]",
// with the inode that /proc/net/tcp also shows. Only this one process is looked at, not its
// children. A folder that can't be read, for instance because the process has gone, gives false.
bool holds_socket(pid_t pid, const std::string& inode) {
    std::error_code ec;
    const std::string wanted = "socket:[" + inode + "]";
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        // A descriptor may be closed between listing and reading it. Its error goes into a
        // separate code, so that one vanished link doesn't end the walk over the others.
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec).string() == wanted) return true;
    }
    return false;
}

// Whether the process has ended: gone, or a zombie waiting to be reaped.
bool ended(pid_t pid) {
    // A child that has exited but was not waited for keeps its /proc entry as a zombie, so a
    // missing file alone would not reveal a server that died during its start.
    const std::optional<std::string> stat = read_file_if_exists(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return true;
    // The line looks like "812 (name) S 1 ...", and the name may itself contain spaces and
    // parentheses. Counting from the last ')' is therefore the reliable way to the state letter,
    // two characters further on.
    const size_t close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

}  // namespace

// Looks every 20 ms for a listener on the port and checks that its inode belongs to pid_. The
// socket is looked for before the time limit, so even a limit of zero gets one real look. It
// doesn't reap an ended process; that is left to stop().
bool ServerProcess::listens_on(uint16_t port, std::chrono::milliseconds limit) const {
    if (pid_ <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto inode = listening_inode(port); inode && holds_socket(pid_, *inode)) return true;
        if (ended(pid_) || std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}



namespace {

// Runs a command to its end with its output discarded. True only for a normal exit with status 0:
// a program that can't be spawned, a signal or another status all give false.
bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const bool spawned = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How Dovecot is run here: as the test's own user, as "nobody" of a user namespace (for root), or,
// for root where no user namespace can be made, with its own unprivileged users.
enum class DovecotMode { own_user, namespace_nobody, root_users };

// The probe runs once per test program, and only for root, because its result is kept in a static.
// The constructor, write_config() and add_user() each ask again and must get the same answer, or
// the configuration and the file permissions would not fit together.
DovecotMode dovecot_mode() {
    if (::geteuid() != 0) return DovecotMode::own_user;
    static const bool namespaces = run_quietly({"unshare", "-U", "--map-user=65534", "--map-group=65534", "true"});
    return namespaces ? DovecotMode::namespace_nobody : DovecotMode::root_users;
}

std::string own_user_name() {
    // getpwuid returns storage that later calls may overwrite, so the name is copied into the
    // returned string. An account without a passwd entry, as in some containers, falls back to
    // "nobody".
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "nobody";
}

std::string dovecot_program() {
    for (const char* p : {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"})
        if (fs::exists(p)) return p;
    return {};
}

// One IMAP exchange of the test's own over STARTTLS (appending or asking for flags).
struct ImapCall {
    std::string answer;
    // libcurl may deliver the answer in several pieces, so each is appended. Returning any count
    // other than size * n would make libcurl abort the transfer.
    static size_t keep(char* data, size_t size, size_t n, void* user) {
        static_cast<ImapCall*>(user)->answer.append(data, size * n);
        return size * n;
    }
};

// Prepares a handle for one call on one folder; the caller performs it and must clean it up.
// libcurl copies string options, so the local url may go out of scope here. CURLUSESSL_ALL makes
// the call fail when STARTTLS can't be had, rather than send the password in the clear, and CAINFO
// makes libcurl accept the test authority's certificate.
CURL* imap_handle(uint16_t port, const TestCertificates& certs, const std::string& user, const std::string& password,
                  const std::string& folder) {
    CURL* e = curl_easy_init();
    const std::string url = "imap://127.0.0.1:" + std::to_string(port) + "/" + folder;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(e, CURLOPT_CAINFO, certs.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
    return e;
}

}  // namespace

// ---- Dovecot --------------------------------------------------------------------------------------

DovecotServer::DovecotServer(const fs::path& dir, const TestCertificates& certs, Options options)
    : dir_(dir), certs_(certs), options_(std::move(options)) {
    const std::string program = dovecot_program();
    if (program.empty()) {
        why_ = "Dovecot is not installed: install Debian's dovecot-imapd (scripts/setup.sh)";
        return;
    }
    // Noted before the loop, because the loop writes the picked ports into options_ and a 0 could
    // no longer be told from a port the caller asked for.
    const bool pick_imap = !options_.imap_port, pick_imaps = !options_.imaps_port;
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "mail");
    fs::create_directories(dir_ / "users");
    const DovecotMode mode = dovecot_mode();
    if (mode == DovecotMode::root_users) {
        // Its processes run as other users: they must reach the folder (and the folders above it,
        // up to the system's temp folder) and the mail.
        const fs::path top = fs::temp_directory_path();
        // For a folder <temp>/a/b this opens b, then a, and stops at the temp folder itself. The
        // other two conditions end the climb when a relative path runs out or the root is reached.
        for (fs::path p = dir_; !p.empty() && p != top && p != p.parent_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec | fs::perms::others_read,
                            fs::perm_options::add);
        fs::permissions(dir_ / "mail", fs::perms::all, fs::perm_options::replace);
    }
    std::vector<std::string> argv;
    // unshare replaces itself with Dovecot instead of forking, so pid_ becomes Dovecot's own pid,
    // as listens_on() requires. The options match those tried in dovecot_mode().
    if (mode == DovecotMode::namespace_nobody) argv = {"unshare", "-U", "--map-user=65534", "--map-group=65534"};
    argv.push_back(program);
    // -F keeps Dovecot in the foreground. As a daemon it would fork away, and the pid held here
    // would end at once.
    argv.push_back("-F");
    argv.push_back("-c");
    argv.push_back((dir_ / "dovecot.conf").string());
    // A free port picked here can be taken by another program before Dovecot binds it: Dovecot is
    // then started again on new ones.
    for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
        // With both ports given by the caller, another attempt would only meet the same ports
        // again.
        if (attempt > 0 && !pick_imap && !pick_imaps) break;
        if (pick_imap) options_.imap_port = free_loopback_port();
        if (pick_imaps) options_.imaps_port = free_loopback_port();
        // The ports are part of the configuration, so it is written anew for each attempt, before
        // the process that reads it starts.
        write_config();
        process_ = ServerProcess(argv, dir_ / "dovecot.out");
        ready_ = process_.listens_on(options_.imap_port) && process_.listens_on(options_.imaps_port);
    }
    if (!ready_) {
        // Nothing keeps running after a failed start, and the logs are read once the server has
        // ended, so its last lines are in them.
        process_.stop();
        why_ = "Dovecot did not start (Debian's dovecot-imapd, which scripts/setup.sh installs): " +
               read_file_if_exists(dir_ / "dovecot.out").value_or("") +
               read_file_if_exists(dir_ / "dovecot.log").value_or("");
    }
}

DovecotServer::~DovecotServer() { process_.stop(); }

// Writes dovecot.conf for the current ports and mode. Without root Dovecot can't switch users, so
// each role gets the test's own account and the group lines are left out. In the namespace the
// roles are nobody and nogroup, and for plain root they are Dovecot's own accounts, with the mail
// under nobody. The login and anvil services are set not to chroot, which would need root rights.
void DovecotServer::write_config() {
    const DovecotMode mode = dovecot_mode();
    std::string internal_user = "nobody", internal_group = "nogroup", login_user = "nobody", mail_user = "nobody",
                mail_group = "nogroup";
    if (mode == DovecotMode::own_user) {
        internal_user = login_user = mail_user = own_user_name();
        internal_group = mail_group = "";
    } else if (mode == DovecotMode::root_users) {
        internal_user = "dovecot";
        internal_group = "dovecot";
        login_user = "dovenull";
    }
    const std::string d = dir_.string();
    std::ostringstream c;
    c << "protocols = imap\n"
      << "listen = 127.0.0.1\n"
      << "base_dir = " << d << "/run\n"
      << "state_dir = " << d << "/state\n"
      << "instance_name = cvn-test-" << options_.imap_port << "\n"
      << "log_path = " << d << "/dovecot.log\n"
      << "default_internal_user = " << internal_user << "\n"
      << "default_login_user = " << login_user << "\n";
    if (!internal_group.empty()) c << "default_internal_group = " << internal_group << "\n";
    c << "mail_uid = " << mail_user << "\n";
    if (!mail_group.empty()) c << "mail_gid = " << mail_group << "\n";
    // Dovecot refuses mail users whose uid lies below first_valid_uid, which would shut out system
    // accounts, so the limit is lowered to 1. The "<" in front of a path makes Dovecot take the
    // file's content as the setting's value.
    c << "first_valid_uid = 1\nfirst_valid_gid = 1\n"
      << "ssl = yes\nssl_cert = <" << certs_.cert_file.string() << "\nssl_key = <" << certs_.key_file.string() << "\n"
      << "ssl_min_protocol = TLSv1.2\n"
      << "disable_plaintext_auth = yes\n"
      << "auth_mechanisms = plain login" << (options_.introspection_url ? " xoauth2" : "") << "\n"
      << "auth_failure_delay = 0\n"  // a refused sign-in is answered at once, not after the usual 2 s
      << "mail_location = maildir:~/Maildir\n";
    // The token check is a passdb of its own, limited to xoauth2, so password sign-ins go on to
    // the passwd-file below. Its settings have to be in a separate file, which args names.
    if (options_.introspection_url) {
        write_file(dir_ / "oauth2.conf.ext", "introspection_mode = post\nintrospection_url = " + *options_.introspection_url +
                                                 "\nusername_attribute = email\nactive_attribute = active\n"
                                                 "active_value = true\n");
        c << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = " << d << "/oauth2.conf.ext\n}\n";
    }
    // One file per user, so that a user added while the server runs is found at once.
    c << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/users/%u\n}\n"
      << "userdb {\n  driver = passwd-file\n  args = " << d << "/users/%u\n}\n"
      << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = " << options_.imap_port
      << "\n  }\n  inet_listener imaps {\n    port = " << options_.imaps_port << "\n    ssl = yes\n  }\n}\n"
      << "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
    write_file(dir_ / "dovecot.conf", c.str());
}

// Creates the maildir first and the user's file last, so the account can't be used before its
// mailbox exists. The user name is also the file name, which the configuration looks up as
// users/%u.
void DovecotServer::add_user(const std::string& user, const std::string& password) {
    const fs::path home = dir_ / "mail" / user;
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(home / "Maildir" / sub);
    if (dovecot_mode() == DovecotMode::root_users)
        for (auto& entry : fs::recursive_directory_iterator(dir_ / "mail"))
            fs::permissions(entry.path(), fs::perms::all, fs::perm_options::replace);
    if (dovecot_mode() == DovecotMode::root_users) fs::permissions(home, fs::perms::all, fs::perm_options::replace);
    // The fields are user, password, uid, gid, gecos, home, shell and extras, parted by ":". Uid
    // and gid stay empty, so mail_uid and mail_gid from the configuration apply. A ":" inside the
    // password would shift the fields after it.
    write_file(dir_ / "users" / user, user + ":{PLAIN}" + password + "::::" + home.string() + "::\n", 0644);
}

// Uploading to an IMAP folder URL makes libcurl issue an APPEND. Both steps throw on failure, and
// the first one adds Dovecot's log to the error.
void DovecotServer::append(const std::string& user, const std::string& password, const std::string& folder,
                           const std::string& message, bool seen) {
    CURL* e = imap_handle(options_.imap_port, certs_, user, password, folder);
    struct Reader {
        std::string_view bytes;
        static size_t read(char* into, size_t size, size_t n, void* self) {
            auto* r = static_cast<Reader*>(self);
            // Hands over as much as fits and drops it from the front of the view. With a
            // 16384-byte buffer, a 20000-byte message goes out as 16384 and then 3616 bytes; a
            // further call gives 0, which means the end. The view points into message, which
            // outlives the transfer.
            const size_t take = std::min(size * n, r->bytes.size());
            std::memcpy(into, r->bytes.data(), take);
            r->bytes.remove_prefix(take);
            return take;
        }
    } reader{message};
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Reader::read);
    curl_easy_setopt(e, CURLOPT_READDATA, &reader);
    // APPEND announces the message's length before its bytes, so libcurl has to know the size in
    // advance.
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("IMAP APPEND failed: ") + curl_easy_strerror(rc) + "\nDovecot's log:\n" + log());
    // libcurl appends with \Seen: the flag is taken off again unless the message is to stay read.
    if (seen) return;
    CURL* s = imap_handle(options_.imap_port, certs_, user, password, folder);
    ImapCall call;
    // Without a write function libcurl would print the server's answer to stdout.
    curl_easy_setopt(s, CURLOPT_WRITEFUNCTION, &ImapCall::keep);
    curl_easy_setopt(s, CURLOPT_WRITEDATA, &call);
    // "*" stands for the highest message number in the folder, which is the message just appended
    // as long as nothing else adds one in between.
    curl_easy_setopt(s, CURLOPT_CUSTOMREQUEST, "STORE * -FLAGS (\\Seen)");
    const CURLcode stored = curl_easy_perform(s);
    curl_easy_cleanup(s);
    if (stored != CURLE_OK) throw std::runtime_error("IMAP STORE failed");
}

// Asks for the flags alone, which doesn't set \Seen the way fetching a body can. An answer such as
// "* 3 FETCH (UID 7 FLAGS (\Seen))" gives true. The call's result code isn't looked at: a failed
// exchange or an unknown uid leaves no flag to find and gives false.
bool DovecotServer::is_seen(const std::string& user, const std::string& password, const std::string& folder,
                            uint32_t uid) {
    CURL* e = imap_handle(options_.imap_port, certs_, user, password, folder);
    ImapCall call;
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ImapCall::keep);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
    const std::string command = "UID FETCH " + std::to_string(uid) + " (FLAGS)";
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, command.c_str());
    curl_easy_perform(e);
    curl_easy_cleanup(e);
    return call.answer.find("\\Seen") != std::string::npos;
}

std::string DovecotServer::log() const { return read_file_if_exists(dir_ / "dovecot.log").value_or(""); }

// ---- the SMTP receiver ----------------------------------------------------------------------------

SmtpReceiver::SmtpReceiver(const fs::path& dir, const TestCertificates& certs, Options options)
    : record_(dir / "smtp-record.jsonl"), options_(std::move(options)) {
    fs::create_directories(dir);
    const bool pick = !options_.port;
    // A free port picked here can be taken by another program before the receiver binds it: the
    // receiver is then started again on a new one.
    for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
        if (attempt > 0 && !pick) break;
        if (pick) options_.port = free_loopback_port();
        std::error_code ec;
        // A record left from an earlier attempt or run would make records() non-empty and pass for
        // a sign of life from the new process.
        fs::remove(record_, ec);
        std::vector<std::string> argv = {system_python(),
                                         std::string(CORVANE_SOURCE_DIR) + "/tests/support/smtp_receiver.py",
                                         "--port",
                                         std::to_string(options_.port),
                                         "--cert",
                                         certs.cert_file.string(),
                                         "--key",
                                         certs.key_file.string(),
                                         "--record",
                                         record_.string()};
        if (options_.implicit_tls) argv.push_back("--implicit");
        for (const auto& [user, password] : options_.users) {
            argv.push_back("--user");
            argv.push_back(user + ":" + password);
        }
        for (const auto& [user, token] : options_.tokens) {
            argv.push_back("--token");
            argv.push_back(user + ":" + token);
        }
        process_ = ServerProcess(argv, dir / "smtp.out");
        // The checks go from cheap to conclusive: the spawn worked, the script has written its
        // first record, and the process itself holds the port. Each runs only if the one before it
        // held.
        ready_ = process_.running() && eventually([&] { return !records().empty(); }, std::chrono::seconds(15)) &&
                 process_.listens_on(options_.port);
    }
    if (!ready_) {
        process_.stop();
        why_ = "the SMTP receiver did not start (it needs Debian's python3-aiosmtpd, which scripts/setup.sh "
               "installs): " +
               read_file_if_exists(dir / "smtp.out").value_or("");
    }
}

// Reads the whole file again on each call, so a test can poll it while the receiver is writing. A
// last line that is only half written doesn't parse; it is skipped without an exception and turns
// up in a later call. A missing file gives an empty list.
std::vector<nlohmann::json> SmtpReceiver::records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
}

std::vector<nlohmann::json> SmtpReceiver::messages() const {
    std::vector<nlohmann::json> out;
    // A record without "kind" gets the default and is passed over. value() throws on anything but
    // a JSON object, so each recorded line has to be one.
    for (auto& r : records())
        if (r.value("kind", "") == "message") out.push_back(r);
    return out;
}

// ---- Radicale -------------------------------------------------------------------------------------

RadicaleServer::RadicaleServer(const fs::path& dir, std::vector<std::pair<std::string, std::string>> users)
    : dir_(dir) {
    fs::create_directories(dir_ / "collections");
    std::string htpasswd;
    // One "user:password" line per account, in clear text, which is why the server is started with
    // the "plain" htpasswd encryption.
    for (const auto& [user, password] : users) htpasswd += user + ":" + password + "\n";
    write_file(dir_ / "users", htpasswd);
    // A free port picked here can be taken by another program before Radicale binds it: Radicale is
    // then started again on a new one.
    for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
        // The port is always picked here, never given by the caller, so each attempt can move to a
        // new one.
        port_ = free_loopback_port();
        std::vector<std::string> argv = {system_python(),
                                         "-m",
                                         "radicale",
                                         "--server-hosts",
                                         "127.0.0.1:" + std::to_string(port_),
                                         "--auth-type",
                                         "htpasswd",
                                         "--auth-htpasswd-filename",
                                         (dir_ / "users").string(),
                                         "--auth-htpasswd-encryption",
                                         "plain",
                                         "--storage-filesystem-folder",
                                         (dir_ / "collections").string(),
                                         "--rights-type",
                                         "owner_only"};
        process_ = ServerProcess(argv, dir_ / "radicale.out");
        ready_ = process_.listens_on(port_);
    }
    if (!ready_) {
        process_.stop();
        why_ = "Radicale did not start (it needs Debian's radicale, which scripts/setup.sh installs): " +
               read_file_if_exists(dir_ / "radicale.out").value_or("");
    }
}

std::string RadicaleServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

// Sends one request through a client of its own, so no connection or state carries over between
// calls. The credentials go with the first request instead of waiting for a 401, and only the
// status comes back; judging it is up to the caller.
int radicale_call(const std::string& method, const std::string& url, const std::string& user,
                  const std::string& password, const std::string& content_type, const std::string& body) {
    auto client = HttpClient::create();
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = {{"authorization", "Basic " + base64_encode(user + ":" + password), true}};
    if (!content_type.empty()) request.headers.push_back({"content-type", content_type});
    request.body = body;
    return client->send_blocking(std::move(request)).status;
}

}  // namespace

std::string RadicaleServer::make_calendar(const std::string& user, const std::string& password, const std::string& name) {
    // The collection is placed under the user's own name because the owner_only rights let users
    // reach just their own tree. The name goes into both the URL and the XML unescaped, so it
    // should be plain, such as "work".
    const std::string address = url() + "/" + user + "/" + name + "/";
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:mkcalendar xmlns:d=\"DAV:\" "
        "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop><d:displayname>" +
        name + "</d:displayname></d:prop></d:set></c:mkcalendar>";
    const int status = radicale_call("MKCALENDAR", address, user, password, "application/xml", body);
    // 201 means the collection was created; any other status throws, so an address is returned
    // only for a calendar this call has made.
    if (status != 201) throw std::runtime_error("MKCALENDAR answered " + std::to_string(status));
    return address;
}

int RadicaleServer::put_event(const std::string& calendar_url, const std::string& user, const std::string& password,
                              const std::string& uid, const std::string& ics) {
    // The URL is simply joined, so calendar_url must end in "/" as make_calendar() returns it:
    // ".../ann/work/" with uid "e1" becomes ".../ann/work/e1.ics". A refusal doesn't throw here;
    // the test sees it in the returned status.
    return radicale_call("PUT", calendar_url + uid + ".ics", user, password, "text/calendar; charset=utf-8", ics);
}

}  // namespace corvane::test
