// Sending mail against the test's SMTP receiver: STARTTLS, the sign-in, recipients and what is
// refused before connecting.
#include <gtest/gtest.h>

#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/mail_send.hpp"
#include "core/connectors/mail_fixture.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

// Sends mail through send_mail to the fixture's SMTP receiver and reads back what the receiver
// noted, so the checks cover the envelope and message as they arrived, not as they were built.
// Failures are compared by error text, and the receiver's message count shows whether something
// was delivered. The password field takes either a password or a "secret:" reference looked up in
// the Secrets argument. With auth set to "google" the looked-up text is a refresh token, which is
// exchanged for an access token before the sign-in.
class MailSend : public test::MailFixture {
protected:
    GoogleSignIns google;
    // A fixed time handed to each call, so no message depends on the clock.
    const SysTime date{std::chrono::seconds(1795415400)};
};

TEST_F(MailSend, AMessageGoesToEveryRecipientOverStartTls) {
    EmailAccount account = world->account("ann@example.test", "secret1");
    // If the line break reached the From header, the rest of the name would become a Bcc header of
    // its own.
    account.display_name = "Ann\r\nBcc: evil@x.test";
    // The doubled comma leaves an empty entry that must be skipped: two addresses here and one in
    // the next field make three envelope recipients.
    OutgoingMail mail{"bob@example.test,, Cy <cy@example.test>", "dee@example.test", "Weekly\nreport", "Numbers.\n"};
    const std::string sent = send_mail({}, account, mail, google, date);
    EXPECT_EQ(sent, "sent: 250 2.0.0 Ok: queued as TEST1");
    const auto messages = world->smtp->messages();
    ASSERT_FALSE(messages.empty());
    const auto& m = messages.back();
    EXPECT_EQ(m["mail_from"], "ann@example.test");
    EXPECT_EQ(m["rcpt_tos"], nlohmann::json({"bob@example.test", "cy@example.test", "dee@example.test"}));
    EXPECT_EQ(m["login"], "ann@example.test");
    EXPECT_EQ(m["tls"], true);
    const std::string data = m["data"];
    EXPECT_NE(data.find("Subject: Weekly report"), std::string::npos) << data;
    EXPECT_EQ(data.find("\nBcc:"), std::string::npos) << data;
    EXPECT_NE(data.find("Numbers."), std::string::npos) << data;
}

TEST_F(MailSend, BadAddressesAndCredentialsFailBeforeAnythingIsSent) {
    EmailAccount account = world->account("ann@example.test", "secret1");
    // Compared again after the three refusals below, before the wrong password is tried.
    const size_t before = world->smtp->messages().size();
    EXPECT_EQ(test::error_of([&] { send_mail({}, account, {"not an address", "", "s", "b"}, google, date); }),
              "'not an address' is not an e-mail address");
    // Both entries are blank once trimmed, so the list counts as empty rather than as a bad
    // address.
    EXPECT_EQ(test::error_of([&] { send_mail({}, account, {" , ", "", "s", "b"}, google, date); }),
              "the message has no recipient");
    // The Secrets argument is empty, so this reference finds nothing.
    account.password = "secret:none";
    EXPECT_EQ(test::error_of([&] { send_mail({}, account, {"bob@example.test", "", "s", "b"}, google, date); }),
              "no password stored for mailbox ann@example.test");
    EXPECT_EQ(world->smtp->messages().size(), before);
    // Without the "secret:" prefix the text is itself the password, so this attempt reaches the
    // server and brings back its 535 answer.
    account.password = "wrong";
    const std::string refused = test::error_of([&] { send_mail({}, account, {"bob@example.test", "", "s", "b"}, google, date); });
    EXPECT_TRUE(refused.starts_with("SMTP login failed: 535")) << refused;
}

TEST_F(MailSend, AGoogleSignInSendsWithXoauth2) {
    world->google.add_refresh_token("refresh-gina", "gina@example.test");
    world->google.issue_next("ya29.test-smtp");
    EmailAccount account = world->account("gina@example.test", "secret:email_gina_google_refresh");
    account.auth = "google";
    const Secrets secrets{{"email_gina_google_refresh", "refresh-gina"},
                          {"google_client_id", "client-1"},
                          {"google_client_secret", "secret-1"}};
    EXPECT_EQ(send_mail(secrets, account, {"bob@example.test", "", "Hi", "Hello"}, google, date),
              "sent: 250 2.0.0 Ok: queued as TEST1");
    // Delivery alone does not tell how the sign-in was made, so the receiver's records must hold
    // an accepted XOAUTH2 one.
    bool xoauth2 = false;
    for (const auto& r : world->smtp->records())
        if (r.value("kind", "") == "auth" && r.value("mechanism", "") == "XOAUTH2" && r.value("ok", false)) xoauth2 = true;
    EXPECT_TRUE(xoauth2);
}

}  // namespace
}  // namespace corvane
