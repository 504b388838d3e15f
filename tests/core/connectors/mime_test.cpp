// E-mail messages through the MIME library: header texts, the text of a message, addresses and the
// bytes of outgoing mail.
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/connectors/mime.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

// Runs the MIME functions on literal messages, without a server. Parsing is checked from raw bytes
// to the texts shown to a reader: decoded headers, one body chosen from nested parts, and
// attachment names. Building is checked on the finished bytes, which are then parsed again, so
// both directions have to agree. Expected texts are UTF-8 whatever the charset of the input.
TEST(Mime, HeaderTextsOfListedMessages) {
    struct Case {
        const char* header;
        MailHeaderTexts want;
    } cases[] = {
        {"From: Ann Lee <ann@example.test>, bob@example.test\r\nSubject: Hi\r\n"
         "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n\r\n",
         {"Ann Lee <ann@example.test>, bob@example.test", "Hi", "2003-07-01T10:52:37+02:00"}},
        {"From: team: a@example.test, \"B\" <b@example.test>;\r\nDate: Tue, 1 Jul 2003 10:52:37 +0000\r\n\r\n",
         {"a@example.test, B <b@example.test>", "", "2003-07-01T10:52:37Z"}},
        {"Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\nDate: not a date\r\n\r\n", {"", "Grüße", ""}},
        {"Date: Mon, 5 Jan 2026 08:00:00 -0330\r\n\r\n", {"", "", "2026-01-05T08:00:00-03:30"}},
        {"", {"", "", ""}},
    };
    // The cases show that a group is replaced by its members, with its name and needless quotes
    // gone, and that a missing or unreadable field gives an empty text. Dates keep their own
    // offset, so -0330 becomes -03:30, while +0000 is written as Z.
    for (const Case& c : cases) {
        const MailHeaderTexts got = mail_header_texts(c.header);
        EXPECT_EQ(got.from, c.want.from) << c.header;
        EXPECT_EQ(got.subject, c.want.subject) << c.header;
        EXPECT_EQ(got.date, c.want.date) << c.header;
    }
}

TEST(Mime, TheTextOfAMessage) {
    const std::string multipart =
        "From: Bob <bob@example.test>\r\nTo: ann@example.test\r\nSubject: Report\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
        "--b2\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "Gr=FC=DFe\r\n"
        "--b2\r\nContent-Type: text/html\r\n\r\n<p>HTML</p>\r\n--b2--\r\n"
        "--b1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n\r\nxx\r\n"
        "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nyy\r\n--b1--\r\n";
    const auto m = mail_texts(multipart);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.from, "Bob <bob@example.test>");
    EXPECT_EQ(m->to, "ann@example.test");
    EXPECT_EQ(m->header.subject, "Report");
    // The bytes FC and DF of the Latin-1 part arrive as UTF-8, and the plain part is preferred to
    // its HTML alternative.
    EXPECT_TRUE(m->body.starts_with("Grüße")) << m->body;
    EXPECT_EQ(m->attachments, (std::vector<std::string>{"r.pdf", "attachment"}));

    // Only HTML: its markup goes, its entities stay.
    const auto html = mail_texts("Content-Type: text/html\r\n\r\n<p>Hi &amp; bye</p>");
    ASSERT_TRUE(html);
    EXPECT_EQ(html->body, "Hi &amp; bye");

    // At most 100,000 characters, whatever their bytes.
    std::string long_text;
    // Each character is two bytes, so a limit that counted bytes would give a different size
    // below.
    for (int i = 0; i < 150'000; ++i) long_text += "\xc3\xa9";
    const auto cut = mail_texts("Content-Type: text/plain; charset=utf-8\r\n\r\n" + long_text);
    ASSERT_TRUE(cut);
    // 150,000 characters are cut to 100,000, which at two bytes each makes 200,000 bytes.
    EXPECT_EQ(cut->body.size(), 200'000u);
}

TEST(Mime, MarkupIsDroppedTagByTag) {
    EXPECT_EQ(strip_markup("<p>a<b>b</b></p> c"), "ab c");
    // A tag that is never closed swallows everything to the end of the text.
    EXPECT_EQ(strip_markup("a < b"), "a ");
    // Outside a tag, a closing bracket is ordinary text.
    EXPECT_EQ(strip_markup("x>y"), "x>y");
}

TEST(Mime, AddressesAreOneMailboxEach) {
    const MailAddress a = parse_mailbox("Ann Lee <ann@example.test>");
    EXPECT_EQ(a.name, "Ann Lee");
    EXPECT_EQ(a.address, "ann@example.test");
    EXPECT_EQ(parse_mailbox("bob@example.test").address, "bob@example.test");
    // Lists and groups are refused even though their members are valid, as is a good address
    // followed by a line break. The error repeats the input unchanged.
    for (const char* bad : {"not an address", "a@b.test, c@d.test", "team: a@b.test;", "", "<>",
                            "ann@example.test\r\nBcc: x@evil.test"})
        EXPECT_EQ(test::error_of([&] { parse_mailbox(bad); }), std::string("'") + bad + "' is not an e-mail address")
            << bad;
}

TEST(Mime, OutgoingMailHasNoHeaderAddedThroughLineBreaks) {
    const std::string text = build_plain_message({"Ann\r\nBcc: evil@x.test", "ann@example.test"},
                                                 {{"", "bob@example.test"}}, {{"Cy", "cy@example.test"}},
                                                 "Hello\r\nBcc: evil@x.test", "Line one\nLine two\n",
                                                 SysTime(std::chrono::seconds(1795415400)));
    // The words may remain inside the From and Subject values; what must not happen is that they
    // start a line.
    EXPECT_EQ(text.find("\nBcc:"), std::string::npos) << text;
    EXPECT_NE(text.find("To: bob@example.test\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Cc: Cy <cy@example.test>\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Message-Id: <"), std::string::npos) << text;
    // Bare line feeds in the body go out as CRLF, the line end mail requires.
    EXPECT_NE(text.find("Line one\r\nLine two\r\n"), std::string::npos) << text;
    // It reads back as the same message.
    const auto back = mail_texts(text);
    ASSERT_TRUE(back);
    // The carriage return and the line feed each become a space, hence the two spaces.
    EXPECT_EQ(back->header.subject, "Hello  Bcc: evil@x.test");
    EXPECT_EQ(back->to, "bob@example.test");
}

}  // namespace
}  // namespace corvane
