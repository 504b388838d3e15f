// Real mail and calendar servers on 127.0.0.1 for the tests, each started by the test with its
// configuration in a temp folder and ended when it goes:
//
//   DovecotServer   Dovecot's IMAP server: passwd-file users with maildirs, STARTTLS (and TLS
//                   from the first byte on a second port) with the test authority's certificate,
//                   XOAUTH2 checked against an introspection address (the fake Google's).
//   SmtpReceiver    tests/support/smtp_receiver.py (Debian's aiosmtpd): STARTTLS or implicit TLS,
//                   AUTH PLAIN/LOGIN/XOAUTH2, every command and message recorded.
//   RadicaleServer  Radicale's CalDAV server: htpasswd users (plain), a filesystem store.
//
// Each reports whether it could start (`ready()`); a test that needs one fails with `why()`, which
// names the Debian package to install when it is missing. Dovecot runs as the test's user, or, for root, inside a user namespace of its own as
// "nobody" (its login processes must not run as root).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_ca.hpp"
#include "support/system_python.hpp"

namespace corvane::test {

// A child process with its output in a log file; ended (SIGTERM, then SIGKILL) when destroyed.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                  const std::vector<std::string>& extra_env = {});
    ~ServerProcess();
    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&& other) noexcept;
    bool running() const { return pid_ > 0; }
    // Whether the process itself holds a socket listening on 127.0.0.1:port within `limit`; false
    // at once when the process has ended (a port another program took first ends most servers).
    // Something else answering on that port does not count.
    bool listens_on(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    void stop();

private:
    pid_t pid_ = 0;
};

class DovecotServer {
public:
    struct Options {
        uint16_t imap_port = 0;   // STARTTLS; 0: a free port
        uint16_t imaps_port = 0;  // TLS at once; 0: a free port
        std::optional<std::string> introspection_url;  // XOAUTH2 tokens checked here when set
    };
    DovecotServer(const std::filesystem::path& dir, const TestCertificates& certs, Options options);
    DovecotServer(const std::filesystem::path& dir, const TestCertificates& certs)
        : DovecotServer(dir, certs, Options{}) {}
    ~DovecotServer();

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    uint16_t imap_port() const { return options_.imap_port; }
    uint16_t imaps_port() const { return options_.imaps_port; }

    // A user with a password (and an empty INBOX).
    void add_user(const std::string& user, const std::string& password);
    // Appends a message to the user's folder over IMAP (so UIDs come in order); `seen` sets \Seen.
    void append(const std::string& user, const std::string& password, const std::string& folder,
                const std::string& message, bool seen = false);
    // Whether the message with that UID carries \Seen.
    bool is_seen(const std::string& user, const std::string& password, const std::string& folder, uint32_t uid);
    std::string log() const;

private:
    void write_config();
    std::filesystem::path dir_;
    TestCertificates certs_;
    Options options_;
    ServerProcess process_;
    bool ready_ = false;
    std::string why_;
};

class SmtpReceiver {
public:
    struct Options {
        uint16_t port = 0;  // 0: a free port
        bool implicit_tls = false;
        std::vector<std::pair<std::string, std::string>> users;   // (user, password)
        std::vector<std::pair<std::string, std::string>> tokens;  // (user, XOAUTH2 bearer)
    };
    SmtpReceiver(const std::filesystem::path& dir, const TestCertificates& certs, Options options);

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    uint16_t port() const { return options_.port; }
    // Every line recorded so far ({"kind": "command" | "auth" | "message" | "ready", ...}).
    std::vector<nlohmann::json> records() const;
    std::vector<nlohmann::json> messages() const;

private:
    std::filesystem::path record_;
    Options options_;
    ServerProcess process_;
    bool ready_ = false;
    std::string why_;
};

class RadicaleServer {
public:
    explicit RadicaleServer(const std::filesystem::path& dir,
                            std::vector<std::pair<std::string, std::string>> users = {{"ann", "secret1"}});

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"
    // Makes the calendar collection /<user>/<name>/ and gives its address (with the final "/").
    std::string make_calendar(const std::string& user, const std::string& password, const std::string& name);
    // Stores an iCalendar object in a collection (PUT <calendar>/<uid>.ics); gives the status.
    int put_event(const std::string& calendar_url, const std::string& user, const std::string& password,
                  const std::string& uid, const std::string& ics);

private:
    std::filesystem::path dir_;
    uint16_t port_ = 0;
    ServerProcess process_;
    bool ready_ = false;
    std::string why_;
};

}  // namespace corvane::test
