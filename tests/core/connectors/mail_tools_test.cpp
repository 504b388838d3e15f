// The lines of the e-mail list tool.
#include <gtest/gtest.h>

#include "core/connectors/mail_tools.hpp"
#include "core/connectors/mailbox.hpp"

namespace corvane {
namespace {

// Checks that a listed message becomes one line of bar-separated fields, where bars in the subject
// stay unescaped, empty fields keep their place and only unseen messages get the mark.
TEST(MailListLine, UnseenMessagesAreMarked) {
    MailHeader seen{7, "Ann <ann@example.test>", "Lunch | Friday", "2026-03-04T12:00:00+01:00", true};
    EXPECT_EQ(mail_list_line(seen), "uid 7 | 2026-03-04T12:00:00+01:00 | Ann <ann@example.test> | Lunch | Friday");
    MailHeader unseen{0, "", "", "", false};
    EXPECT_EQ(mail_list_line(unseen), "uid 0 |  |  |  [unread]");
}

}  // namespace
}  // namespace corvane
