// The account service that a node can host (under /account/ of its own listener) and that the program
// runs alone for a server (--account-service): accounts and their sign-in (codes by e-mail, two-step
// codes, approval from another device), the devices and computers of an account, the relay tunnel
// between them, the account mailbox, one sealed backup per account, people, shared chats, hook boxes,
// and the reports, ratings and support notes people send (kept for the host to read). It speaks
// exactly what the node's account client sends: POST "api.php?op=<op>" with a JSON body and a JSON
// answer, the account token as a bearer token, "backup.php" for backup parts, and the relay's
// "book.php", "relay.php" and "hook.php".
//
// What holds: everything lives in one SQLite database of the service's own folder (service.db, never
// the chat store), beside the stored backups and the service's key. Passwords are kept only as
// argon2id hashes; tokens and codes are random and kept only as keyed hashes; a two-step secret is
// kept sealed with the service's key. Sign-in, code and two-step attempts are counted per account and
// per caller address (an IPv6 caller by its /64), and refused past their limit; wrong passwords and
// sign-in codes per account and caller too, so that a stranger's tries turn away the stranger and not
// the account's owner. Nothing a person typed is written to the log.
//
// It must never block the thread that awaits handle(): database and file work goes to the blocking
// pool, and a held call (the relay tunnel's waits) is a timer on the caller's executor, which must run
// its handlers one at a time (an io_context with one thread, or a strand), as the server core's
// connections do.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane {
class BlockingPool;
class ByteStream;
}

namespace corvane::account_service {

// The mail server the service sends its codes through. `password` is the value or "secret:<name>",
// a name of the service folder's secrets.toml.
struct SmtpSettings {
    std::string host;
    uint16_t port = 465;
    std::string user;
    std::string password;
    std::string from;  // the sender; `user` when empty
    bool operator==(const SmtpSettings&) const = default;
};

// What each stored item of a mailbox, an address book or a hook box counts against its room beside
// its data: about what its row and that row's index entries take on disk, so that items holding
// nothing fill the room too instead of growing the database without end.
inline constexpr uint64_t kItemRowBytes = 256;

// service.toml of the service's folder; every key may be left out.
struct ServiceSettings {
    std::string signup = "open";  // "open", "invite" (an invitation code is needed) or "closed"
    // The service's address as outside callers reach it (hook box addresses are built on it); empty:
    // the address each request came to.
    std::string public_url;
    bool approve_new = true;     // whether new accounts want new sign-ins approved by a signed-in device
    uint64_t backup_max_bytes = 2ull << 30;    // the one stored backup of an account
    uint64_t mailbox_max_bytes = 512ull << 20;  // the items waiting in an account's mailboxes together
    uint64_t hook_box_max_bytes = 16ull << 20;  // the requests waiting in one hook box
    // What the relay tunnel holds in memory across every account: the requests waiting for their
    // computer and the answers waiting for their asker. An account holds at most a quarter of it, so
    // that one account cannot take it all; the default's quarter (64 MiB) passes a request as big as
    // a call takes (12 MiB) beside a tunnel's whole unread answer (16 MiB) and more besides.
    uint64_t tunnel_max_bytes = 256ull << 20;
    uint32_t invites_per_account = 5;
    uint32_t hold_seconds = 20;  // how long a relay call with nothing to give is held (at most 30)
    SmtpSettings smtp;
    bool operator==(const ServiceSettings&) const = default;
};

// Reads service.toml of the folder (the defaults when it is missing). Throws Error with the file's
// name and the reading fault when it does not read.
ServiceSettings load_service_settings(const std::filesystem::path& dir);

// What a host (the node, or the program run for a server) gives beside the folder.
struct ServiceOptions {
    // Replaces the settings' hold when set (tests hold for a moment only).
    std::optional<std::chrono::milliseconds> hold;
    // When a computer counts as online after its latest relay poll ended.
    std::chrono::seconds online_for{45};
    // Argon2id's work per password; the library's interactive limits unless set (tests use less).
    std::optional<unsigned long long> pwhash_ops;
    std::optional<std::size_t> pwhash_mem;
    // The wall clock in Unix seconds; empty: the system's (tests fix it for two-step codes).
    std::function<int64_t()> clock;
    // Replaces service.toml when set.
    std::optional<ServiceSettings> settings;
    // Called on the blocking pool while a password is checked with the database let go; tests hold
    // password checks there so that several are under way at once.
    std::function<void()> checking_password;
};

// One request below the service's base address ("/account/" on a node).
struct ServiceRequest {
    std::string method;         // "GET", "POST", ...
    std::string path;           // below the base: "api.php", "backup.php", "v1/models", ...
    std::string query;          // the text after "?", not decoded
    std::string authorization;  // the header's value; empty when there is none
    std::string content_type;
    std::string team;           // the relay's x-cvn-team header
    std::string base_url;       // the service's base address as this request reached it ("http://host:port/account/")
    std::string peer;           // the caller's IP address
    std::string body;
};

// A file answer (a stored backup, up to ServiceSettings::backup_max_bytes) comes as `stream`, read in
// pieces of kFileAnswerPiece as the host sends it, and never whole in memory; `body` is then empty.
// Whoever destroys an answer includes "core/common/http_client.hpp", where ByteStream is.
struct ServiceAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::unique_ptr<ByteStream> stream;
};

inline constexpr std::size_t kFileAnswerPiece = 1024 * 1024;

// A code that could not be e-mailed (no mail server is set): shown to the host instead.
struct HostCode {
    std::string email;
    std::string purpose;  // "sign-up", "password reset", "sign-in approval"
    std::string code;
    int64_t expires = 0;  // Unix seconds
};

// The codes as the node API answers them: {"codes": [{email, purpose, code, expires}]}.
std::string host_codes_text(const std::vector<HostCode>& codes);

// The most body bytes any request of the service brings (a note to support with a picture and a
// recording, a mailbox item); each operation refuses more than its own share.
inline constexpr std::size_t kServiceBodyLimit = 12 * 1024 * 1024;

// The most body bytes a request to `path` with `query` may bring.
std::size_t body_limit_for(std::string_view path, std::string_view query);

class AccountService {
public:
    // Nothing is opened here: the folder, its database and its key are made on the first request, on
    // the blocking pool.
    AccountService(std::filesystem::path dir, std::shared_ptr<BlockingPool> blocking, ServiceOptions options = {});
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // Answers one request; never throws (a refusal is an answer {"error": text} with its status).
    boost::asio::awaitable<ServiceAnswer> handle(ServiceRequest request);

    // The codes waiting to be read on the host, newest first, while they are valid.
    std::vector<HostCode> codes_for_host() const;

    // Ends every held call at once (each answers as a wait with nothing to give); later ones are not held.
    void stop();

    const std::filesystem::path& folder() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::account_service
