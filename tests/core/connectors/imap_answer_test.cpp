// Reading IMAP servers' answers: SEARCH numbers, FETCH items with literals, and tagged refusals.
#include <gtest/gtest.h>

#include "core/connectors/imap_answer.hpp"

namespace corvane {
namespace {

TEST(ImapAnswer, SearchLinesGiveTheirNumbers) {
    EXPECT_EQ(imap_search_uids("* SEARCH 3 1 130\r\n* 2 EXISTS\r\nA5 OK done\r\n"), (std::vector<uint32_t>{3, 1, 130}));
    EXPECT_EQ(imap_search_uids("* search 7\r\n* SEARCH\r\n"), (std::vector<uint32_t>{7}));
    EXPECT_EQ(imap_search_uids("* SEARCH 0 x 4294967296 4294967295 -2\r\n"), (std::vector<uint32_t>{4294967295u}));
    EXPECT_TRUE(imap_search_uids("A5 NO no such folder\r\n").empty());
}

TEST(ImapAnswer, FetchItemsWithLiteralsAndQuotedStrings) {
    const std::string header = "From: Bob <bob@example.test>\r\nSubject: Hi\r\n\r\n";
    const std::string answer = "* 1 FETCH (UID 130 FLAGS (\\Seen \\Answered) BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {" +
                               std::to_string(header.size()) + "}\r\n" + header +
                               ")\r\n"
                               "* 2 FETCH (FLAGS () UID 129 BODY[HEADER.FIELDS (FROM SUBJECT DATE)] \"Subject: q\")\r\n"
                               "* 3 FETCH (UID 128 RFC822 NIL)\r\n"
                               "* 4 FETCH (UID 5 BODY[]<0> {3+}\r\nabc)\r\n"
                               "A7 OK Fetch completed\r\n";
    const auto fetches = imap_fetches(answer);
    ASSERT_EQ(fetches.size(), 4u);
    EXPECT_EQ(fetches[0].uid, 130u);
    EXPECT_TRUE(fetches[0].seen());
    EXPECT_EQ(fetches[0].sections.at("BODY[HEADER.FIELDS (FROM SUBJECT DATE)]"), header);
    EXPECT_EQ(fetches[1].uid, 129u);
    EXPECT_FALSE(fetches[1].seen());
    EXPECT_EQ(fetches[1].sections.at("BODY[HEADER.FIELDS (FROM SUBJECT DATE)]"), "Subject: q");
    EXPECT_EQ(fetches[2].sections.at("RFC822"), "");
    EXPECT_EQ(fetches[3].sections.at("BODY[]"), "abc");
}

TEST(ImapAnswer, LiteralsHideWhatLooksLikeAnswersAndBrokenOnesKeepWhatCame) {
    const std::string body = "* 9 FETCH (UID 1)\r\nA7 OK fake\r\n";
    const std::string answer =
        "* 1 FETCH (UID 2 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\nA7 OK done\r\n";
    const auto fetches = imap_fetches(answer);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].sections.at("BODY[]"), body);
    EXPECT_FALSE(fetches[0].cut);
    // A literal that claims more than arrived holds what did, and says so.
    const auto cut = imap_fetches("* 1 FETCH (UID 3 BODY[] {100}\r\nshort");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].sections.at("BODY[]"), "short");
    EXPECT_TRUE(cut[0].cut);
    // So does one among items skipped, and only the FETCH it stands in.
    const auto cut_skipped = imap_fetches("* 1 FETCH (UID 4 BODY[] {2}\r\nok)\r\n* 2 FETCH (UID 5 X-OTHER {9}\r\nA7 OK\r\n");
    ASSERT_EQ(cut_skipped.size(), 2u);
    EXPECT_FALSE(cut_skipped[0].cut);
    EXPECT_TRUE(cut_skipped[1].cut);
    // A FETCH without UID gives none; one whose items break keeps those before the break.
    const auto broken = imap_fetches("* 1 FETCH (FLAGS (\\Seen) BODY[] {x}\r\n");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_FALSE(broken[0].uid.has_value());
    EXPECT_TRUE(broken[0].seen());
    // A literal or an origin left open ends with its line: the lines after it still read, and a
    // server sending a great many of them is read once, not once a line.
    std::string open;
    for (int i = 0; i < 200000; ++i) open += i % 2 ? "* 1 FETCH (X {\r\n" : "* 1 FETCH (BODY[]<0 \r\n";
    const auto after_open = imap_fetches(open + "* 2 FETCH (UID 7 BODY[]<0> {1}\r\n})\r\n");
    ASSERT_EQ(after_open.size(), 200001u);
    EXPECT_EQ(after_open.back().uid, 7u);
    EXPECT_EQ(after_open.back().sections.at("BODY[]"), "}");
}

TEST(ImapAnswer, TheLastTaggedRefusalIsTheClientsText) {
    EXPECT_EQ(imap_refusal_text("* OK hi\r\nA2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
              "No Response: [AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(imap_refusal_text("A3 BAD Error in IMAP command\r\n"), "Bad Response: Error in IMAP command");
    EXPECT_EQ(imap_refusal_text("A3 OK fine\r\n* NO not tagged\r\n+ go on\r\n"), std::nullopt);
}

}  // namespace
}  // namespace corvane
