// Reading mailboxes against the test's Dovecot: listings, fetching with and without marking read,
// credentials (passwords, Google sign-in), refusals and what is refused before connecting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/mail_transfer.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/connectors/mail_fixture.hpp"
#include "support/eventually.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

using test::mail_text;

// Reads mail through list_mail and fetch_mail from the fixture's Dovecot, and checks the server's
// own flags and log besides the returned values. Most tests create a user of their own, so UIDs
// start at 1 and messages from other tests do not disturb the counts. Accounts usually carry the
// reference "secret:mail_pw", which the shared secrets resolve to the password the user was
// created with. Where Dovecot cannot play the part, a small hand-written server or a socket that
// never answers takes its place, and those tests do without the fixture.
class Mailbox : public test::MailFixture {
protected:
    // A user of its own with `count` messages "Message <n>" (UIDs 1..count), those in `seen` read.
    EmailAccount user_with(const std::string& user, int count, const std::set<int>& seen = {}) {
        world->dovecot->add_user(user, "secret1");
        // Appended in rising order, so message n gets UID n and the highest UID is the newest.
        for (int n = 1; n <= count; ++n)
            world->dovecot->append(user, "secret1", "INBOX", mail_text("Message " + std::to_string(n)), seen.count(n) != 0);
        return world->account(user, "secret:mail_pw");
    }
    Secrets secrets{{"mail_pw", "secret1"}};
    GoogleSignIns google;
};

TEST_F(Mailbox, ListingsGiveTheNewestMessagesWithinTheLimitAndChangeNoFlag) {
    const EmailAccount account = user_with("list@example.test", 30, {28, 29});
    // The limit counts unread messages, not messages looked at: 30 comes first, 29 and 28 are
    // skipped, then 27 down to 9 make up the other 19 of the 20.
    const auto unseen = list_mail(secrets, account, "INBOX", 20, true, google);
    ASSERT_EQ(unseen.size(), 20u);
    EXPECT_EQ(unseen.front().uid, 30u);
    EXPECT_EQ(unseen[1].uid, 27u);  // 29 and 28 are read
    EXPECT_EQ(unseen.back().uid, 9u);
    EXPECT_EQ(unseen.front(), (MailHeader{30, "Bob <bob@example.test>", "Message 30", "2003-07-01T10:52:37+02:00", false}));

    const auto all = list_mail(secrets, account, "INBOX", 5, false, google);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1], (MailHeader{29, "Bob <bob@example.test>", "Message 29", "2003-07-01T10:52:37+02:00", true}));
    // A limit of 0 means no rows, not an unlimited listing.
    EXPECT_TRUE(list_mail(secrets, account, "INBOX", 0, false, google).empty());
    // Message 30 was in both listings above and must still be unread on the server.
    EXPECT_FALSE(world->dovecot->is_seen("list@example.test", "secret1", "INBOX", 30));
}

TEST_F(Mailbox, FetchingMarksReadOnlyWhenAsked) {
    world->dovecot->add_user("read@example.test", "secret1");
    world->dovecot->append("read@example.test", "secret1", "INBOX",
                           "From: Bob <bob@example.test>\r\nTo: Ann <ann@example.test>\r\nSubject: Report\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                           "Content-Type: text/plain\r\n\r\nSee the report.\r\n--b\r\nContent-Type: application/pdf\r\n"
                           "Content-Disposition: attachment; filename=report.pdf\r\n\r\nPDF\r\n--b--\r\n");
    const EmailAccount account = world->account("read@example.test", "secret:mail_pw");
    const MailMessage kept = fetch_mail(secrets, account, "INBOX", 1, false, google);
    EXPECT_EQ(kept.from, "Bob <bob@example.test>");
    EXPECT_EQ(kept.to, "Ann <ann@example.test>");
    EXPECT_EQ(kept.subject, "Report");
    // Only the 15 characters of the sentence are compared, which leaves a line end after it out of
    // the check.
    EXPECT_EQ(kept.body.substr(0, 15), "See the report.");
    EXPECT_EQ(kept.attachments, std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(kept.uid, 1u);
    // Has to be asked before the next fetch, which sets the flag.
    EXPECT_FALSE(world->dovecot->is_seen("read@example.test", "secret1", "INBOX", 1));
    fetch_mail(secrets, account, "INBOX", 1, true, google);
    EXPECT_TRUE(world->dovecot->is_seen("read@example.test", "secret1", "INBOX", 1));
    EXPECT_EQ(test::error_of([&] { fetch_mail(secrets, account, "INBOX", 99, false, google); }), "no message with uid 99");
}

// libcurl ends a command's answer at the first line starting with the command's tag, a line of
// the message included: such a message is refused rather than given cut short.
TEST_F(Mailbox, AMessageWithALineLikeTheAnswersEndIsRefusedNotCut) {
    std::string body = "Before.\r\n";
    // libcurl's tags are a letter and a three-digit number. The test does not know which letter
    // the connection will get, so it writes 26 times 9 lines, A001 to Z009, and one of them
    // matches the tag of the fetch.
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        for (int n = 1; n <= 9; ++n) body += fmt::format("{}{:03} OK looks like the end\r\n", letter, n);
    body += "After.\r\n";
    const EmailAccount account = user_with("tags@example.test", 0);
    world->dovecot->append("tags@example.test", "secret1", "INBOX", mail_text("Tags", "Bob <bob@example.test>", body));
    EXPECT_EQ(test::error_of([&] { fetch_mail(secrets, account, "INBOX", 1, false, google); }),
              "the mail server's answer was cut short");
}

TEST_F(Mailbox, CredentialsAndRefusals) {
    world->dovecot->add_user("cred@example.test", "secret1");
    // No secret is called "gone", so the lookup fails; the same gap gives a different message once
    // the account uses Google.
    EmailAccount account = world->account("cred@example.test", "secret:gone");
    EXPECT_EQ(test::error_of([&] { list_mail(secrets, account, "INBOX", 5, false, google); }),
              "no password stored for mailbox cred@example.test");
    account.auth = "google";
    EXPECT_EQ(test::error_of([&] { list_mail(secrets, account, "INBOX", 5, false, google); }),
              "no Google sign-in stored for mailbox cred@example.test");
    // "Google" is not "google": the resolved text is a password.
    account.auth = "Google";
    account.password = "secret1";
    // The user has no messages, so an empty list without an error shows that the password was
    // accepted.
    EXPECT_TRUE(list_mail(secrets, account, "INBOX", 5, false, google).empty());
    account.password = "wrong";
    EXPECT_EQ(test::error_of([&] { list_mail(secrets, account, "INBOX", 5, false, google); }),
              "IMAP login failed: No Response: [AUTHENTICATIONFAILED] Authentication failed.");
    account.password = "secret1";
    // Only the start is compared, as the rest is the server's own wording.
    EXPECT_TRUE(test::error_of([&] { list_mail(secrets, account, "Nope", 5, false, google); }).starts_with("No Response: "));
    // Sent as it stands, the line break would end the login command and make the rest a second
    // command.
    account.user = "cred@example.test\r\nA1 LOGOUT";
    EXPECT_EQ(test::error_of([&] { list_mail(secrets, account, "INBOX", 5, false, google); }),
              "the user name cannot hold a line break");
    account.user = "cred@example.test";
    // A bare line feed is enough to be refused, without a carriage return before it.
    EXPECT_EQ(test::error_of([&] { list_mail(secrets, account, "IN\nBOX", 5, false, google); }),
              "the mailbox name cannot hold a line break");
}

TEST_F(Mailbox, AGoogleSignInSignsInWithABearerToken) {
    // This password only serves to append the message; the listing below signs in with a token.
    world->dovecot->add_user("gina@example.test", "unused");
    world->dovecot->append("gina@example.test", "unused", "INBOX", mail_text("Via Google"));
    world->google.add_refresh_token("refresh-gina", "gina@example.test");
    EmailAccount account = world->account("gina@example.test", "secret:email_gina_google_refresh");
    account.auth = "google";
    Secrets with_google{{"email_gina_google_refresh", "refresh-gina"},
                        {"google_client_id", "client-1"},
                        {"google_client_secret", "secret-1"}};
    // The stored refresh token and the client's id and secret are turned into an access token,
    // which the server then checks.
    const auto rows = list_mail(with_google, account, "INBOX", 5, false, google);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subject, "Via Google");
    // The server's log is written by a process of its own: the line comes a moment after the answer.
    EXPECT_TRUE(test::eventually([&] { return world->dovecot->log().find("method=XOAUTH2") != std::string::npos; }))
        << world->dovecot->log();
    // A token the server does not take.
    world->google.accept_introspection(false);
    // A new object holds nothing from the successful sign-in made through the fixture's one.
    GoogleSignIns fresh;
    EXPECT_TRUE(test::error_of([&] { list_mail(with_google, account, "INBOX", 5, false, fresh); })
                    .starts_with("IMAP Google sign-in failed: "));
    world->google.accept_introspection(true);
}

TEST_F(Mailbox, AnUntrustedCertificateEndsTheConnectionBeforeSigningIn) {
    world->dovecot->add_user("tls@example.test", "secret1");
    // With the variable unset for this test, the server's certificate is no longer trusted.
    ScopedEnv no_ca("MG_CA_FILE", std::nullopt);
    const std::string error =
        test::error_of([&] { list_mail(secrets, world->account("tls@example.test", "secret:mail_pw"), "INBOX", 5, false, google); });
    // The wording of the TLS error is left open; it only matters that the call failed.
    EXPECT_NE(error, "(no error)");
    // A sign-in that got as far as the password would be logged with the user and the method.
    EXPECT_EQ(world->dovecot->log().find("user=<tls@example.test>, method"), std::string::npos) << world->dovecot->log();
}

// A socket listening on a free port of 127.0.0.1.
int listening_socket(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads
    // back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 4);
    // The caller owns the descriptor and has to close it.
    return fd;
}

// An IMAP server that offers no STARTTLS, and notes every line it is sent.
class PlainImapServer {
public:
    PlainImapServer() {
        // The socket listens before the thread starts, so a client that connects at once waits in
        // the queue instead of being refused.
        fd_ = listening_socket(port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the socket down wakes a thread still waiting in accept, without which the join
    // would hang if no client ever came. A connection already accepted ends when its client closes
    // it.
    ~PlainImapServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // Returns a copy under the lock, because the serving thread may still be adding lines.
    std::string heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    uint16_t port = 0;

private:
    // Serves a single connection and then ends; the thread leaves when the client closes or accept
    // fails.
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The negation uses up the result of write, since GCC still warns about an ignored one
        // after a plain cast to void.
        auto say = [c](const std::string& s) { (void)!::write(c, s.data(), s.size()); };
        say("* OK IMAP4rev1 ready\r\n");
        std::string buffer;
        char chunk[512];
        for (;;) {
            const ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t nl;
            // One read may bring part of a line or several, so complete lines are taken out here
            // and an unfinished rest waits for the next read.
            while ((nl = buffer.find("\r\n")) != std::string::npos) {
                const std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 2);
                {
                    std::lock_guard lock(mutex_);
                    heard_ += line + "\n";
                }
                // The answer must repeat the client's tag: "A001 CAPABILITY" gives "A001". A line
                // without a space is taken whole.
                const std::string tag = line.substr(0, line.find(' '));
                // The answer offers a plain sign-in but no STARTTLS, which tempts a client to send
                // the password unencrypted.
                if (line.find("CAPABILITY") != std::string::npos)
                    say("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n");
                else
                    say(tag + " BAD no\r\n");
            }
        }
        ::close(c);
    }
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::string heard_;
};

TEST(MailboxPlain, WithoutStartTlsNothingIsSentButTheCapabilityQuestion) {
    PlainImapServer server;
    EmailAccount account;
    account.address = account.user = "ann@example.test";
    account.password = "secret1";
    account.imap_host = "127.0.0.1";
    account.imap_port = server.port;
    GoogleSignIns google;
    EXPECT_EQ(test::error_of([&] { list_mail({}, account, "INBOX", 5, false, google); }),
              "StartTls is not available on the server");
    // Only the client's lines are noted, so the server's own AUTH=PLAIN cannot affect these
    // searches.
    EXPECT_EQ(server.heard().find("LOGIN"), std::string::npos) << server.heard();
    EXPECT_EQ(server.heard().find("AUTHENTICATE"), std::string::npos) << server.heard();
}

TEST(MailboxPlain, ASilentServerRunsOutOfTime) {
    uint16_t port = 0;
    const int fd = listening_socket(port);  // accepted by the kernel, never answered
    // The last argument cuts the wait to 300 milliseconds, so the test does not sit through the
    // usual time.
    MailTransfer imap(MailTransfer::Protocol::imap, "127.0.0.1", port, 993, "INBOX", std::chrono::milliseconds(300));
    imap.password("ann", "pw");
    const int code = imap.perform();
    EXPECT_EQ(code, CURLE_OPERATION_TIMEDOUT);
    // The message names 60 seconds although this transfer was given less.
    EXPECT_EQ(imap.error_text(code), "the mail server did not answer within 60 seconds");
    ::close(fd);
}

}  // namespace
}  // namespace corvane
