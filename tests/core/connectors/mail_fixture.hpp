// The mail servers of the mailbox and sending tests, started once per suite: the test authority,
// Dovecot (with XOAUTH2 checked by the fake Google) and an SMTP receiver, with MG_CA_FILE and the
// Google addresses pointed at them. Each test takes users of its own.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config/records.hpp"
#include "support/fake_google.hpp"
#include "support/mail_servers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace corvane::test {

struct MailWorld {
    TempDir dir;
    TestCertificates certs = make_test_certificates(dir / "certs");
    FakeGoogle google;
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<SmtpReceiver> smtp;
    ScopedEnv ca{"MG_CA_FILE", certs.ca_file.string()};
    ScopedEnv token_url{"MG_GOOGLE_TOKEN_URL", google.url()};
    ScopedEnv accounts_url{"MG_GOOGLE_ACCOUNTS_URL", google.url()};

    MailWorld() {
        DovecotServer::Options options;
        options.introspection_url = google.url() + "/introspect";
        dovecot = std::make_unique<DovecotServer>(dir / "dovecot", certs, options);
        SmtpReceiver::Options smtp_options;
        smtp_options.users = {{"ann@example.test", "secret1"}};
        smtp_options.tokens = {{"gina@example.test", "ya29.test-smtp"}};
        smtp = std::make_unique<SmtpReceiver>(dir / "smtp", certs, smtp_options);
    }

    // An account on these servers (STARTTLS for both), its password given as written.
    EmailAccount account(const std::string& user, const std::string& password) const {
        EmailAccount a;
        a.address = user;
        a.imap_host = "127.0.0.1";
        a.imap_port = dovecot->imap_port();
        a.smtp_host = "127.0.0.1";
        a.smtp_port = smtp->port();
        a.user = user;
        a.password = password;
        return a;
    }
};

// A message with the given subject and sender.
inline std::string mail_text(const std::string& subject, const std::string& from = "Bob <bob@example.test>",
                             const std::string& body = "Hello there.\r\n") {
    return "From: " + from + "\r\nTo: ann@example.test\r\nSubject: " + subject +
           "\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) +
           "@example.test>\r\n\r\n" + body;
}

// A fixture `Base` with the suite's mail world: started before the suite's first test, ended after
// its last; a test fails, saying why, when a server could not start.
template <class Base>
class WithMailWorld : public Base {
protected:
    static void SetUpTestSuite() { world = new MailWorld(); }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(world->dovecot->ready()) << world->dovecot->why();
        ASSERT_TRUE(world->smtp->ready()) << world->smtp->why();
    }
    static inline MailWorld* world = nullptr;
};

using MailFixture = WithMailWorld<::testing::Test>;

}  // namespace corvane::test
