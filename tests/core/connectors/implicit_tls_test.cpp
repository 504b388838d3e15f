// TLS from the first byte on the mail ports 993 and 465, inside a user and network namespace of the
// test's own (where those ports are free to take), with Dovecot and the SMTP receiver listening
// there. Skipped with a message where the kernel gives no such namespace.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/common/files.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/mail_send.hpp"
#include "core/connectors/mailbox.hpp"
#include "core/connectors/mail_fixture.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

constexpr const char* kInside = "CVN_MAIL_NAMESPACE";

// Inside the namespace: its loopback up, and the low ports open to the unprivileged servers.
bool prepare_namespace() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << "0\n";
    return up;
}

void run_inside() {
    ASSERT_TRUE(prepare_namespace());
    TempDir dir;
    const test::TestCertificates certs = test::make_test_certificates(dir / "certs");
    ScopedEnv ca("MG_CA_FILE", certs.ca_file.string());
    test::DovecotServer::Options options;
    options.imaps_port = 993;
    test::DovecotServer dovecot(dir / "dovecot", certs, options);
    ASSERT_TRUE(dovecot.ready()) << dovecot.why();
    test::SmtpReceiver::Options smtp_options;
    smtp_options.port = 465;
    smtp_options.implicit_tls = true;
    smtp_options.users = {{"ann@example.test", "secret1"}};
    test::SmtpReceiver smtp(dir / "smtp", certs, smtp_options);
    ASSERT_TRUE(smtp.ready()) << smtp.why();

    dovecot.add_user("ann@example.test", "secret1");
    dovecot.append("ann@example.test", "secret1", "INBOX", test::mail_text("Over 993"));
    EmailAccount account;
    account.address = account.user = "ann@example.test";
    account.password = "secret1";
    account.imap_host = account.smtp_host = "127.0.0.1";
    account.imap_port = 993;
    account.smtp_port = 465;
    GoogleSignIns google;
    const auto rows = list_mail({}, account, "INBOX", 5, false, google);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subject, "Over 993");
    EXPECT_EQ(send_mail({}, account, {"bob@example.test", "", "Over 465", "Hi"}, google, now()),
              "sent: 250 2.0.0 Ok: queued as TEST1");
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.messages()[0]["tls"], true);
}

TEST(ImplicitTls, MailPortsTalkTlsFromTheFirstByte) {
    if (std::getenv(kInside)) {
        run_inside();
        return;
    }
    // This same test again, in a user and network namespace of its own.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=ImplicitTls.MailPortsTalkTlsFromTheFirstByte";
    TempDir dir;
    const fs::path out = dir / "inside.txt";
    const std::string probe = "unshare -rn true > /dev/null 2>&1";
    if (std::system(probe.c_str()) != 0)
        GTEST_SKIP() << "this kernel gives no user and network namespace (unshare -rn), which the setup cannot change";
    const std::string command = std::string(kInside) + "=1 unshare -rn '" + self + "' '" + filter + "' > '" + out.string() +
                                "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = read_file_if_exists(out).value_or("");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvane
