// Taking personal data and keys out of texts before they leave the computer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/account/service/personal_data.hpp"
#include "core/common/text.hpp"

namespace corvane {
namespace {

struct Case {
    const char* text;
    const char* names;  // an account name, split as the account's texts are
    const char* scrubbed;
};

TEST(PersonalData, ReplacesAddressesNumbersPhonesAndNames) {
    const Case cases[] = {
        {"Write to Jane.Doe@Example.COM today.", "", "Write to [email] today."},
        {"call 012 345 6789 now", "", "call [number] now"},
        {"order 123456789 stays", "", "order 123456789 stays"},
        {"card 4111 1111 1111 1111.", "", "card [number]."},
        {"12345 67890  12345", "", "[number]  12345"},  // two blanks end a run
        {"ring +1 555 123 4567", "", "ring +[number]"},
        {"ring (555) 123-4567 or 555.123.4567", "", "ring [phone] or [phone]"},
        {"digits \u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669 too", "", "digits [number] too"},
        // Names: the whole name first, then its words; any case; Unicode letters are word letters.
        {"zo\u00eb \u00e5ngstr\u00f6m wrote; Zo\u00eb said; ZO\u00cb; Zo\u00eby stays", "Zo\u00eb \u00c5ngstr\u00f6m",
         "[name] wrote; [name] said; [name]; Zo\u00eby stays"},
        {"al smith and Al and Smith", " Al Smith ", "[name] and Al and [name]"},
        {"AnnxLee and Ann.Lee", "Ann.Lee", "AnnxLee and [name]"},  // the name is a literal
        {"Mr O'Neil", "O'Neil", "Mr [name]"},
        {"Bo and Ed", "Bo Ed", "Bo and Ed"},  // words under three characters stay
        {"bad \xff byte", "", "bad \xef\xbf\xbd byte"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scrub_personal_data(c.text, account_names(c.names)), c.scrubbed) << c.text;
}

TEST(PersonalData, SplitsAnAccountNameIntoWholeAndWords) {
    EXPECT_EQ(account_names("  Ada \u00a0Lovelace  "), (std::vector<std::string>{"Ada \u00a0Lovelace", "Ada", "Lovelace"}));
    EXPECT_TRUE(account_names(" \t ").empty());
}

TEST(PersonalData, KeyPassReplacesTokensParametersAndServiceKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {"Authorization: Bearer abc.def-123", "Authorization: Bearer [key]"},
        {"authorization: bearer abc", "authorization: bearer [key]"},
        {"GET /x?api_key=S3cr%20t&b=2&token=zz#top", "GET /x?api_key=[key]&b=2&token=[key]#top"},
        {"key=1 secret=2 password=3 sig=4 access_token=5", "key=[key] secret=[key] password=[key] sig=[key] access_token=[key]"},
        {"monkey=banana and key= alone", "monkey=banana and key= alone"},
        {"use sk-proj-ABCDEFGH12345678 now", "use [key] now"},
        {"cvn_0123456789abcdef, pk-0123456789abcdef, gsk_0123456789abcdef",
         "[key], [key], [key]"},
        {"AIzaSyA-0123456789_abcdefghijklmnopqrs", "[key]"},
        {"hf_0123456789abcde is short", "hf_0123456789abcde is short"},  // 15 after the prefix
        {"xsk-0123456789abcdefgh is inside a word", "xsk-0123456789abcdefgh is inside a word"},
        {"aizasyA0123456789abcdef", "aizasyA0123456789abcdef"},  // the prefix's case counts
    };
    for (const auto& [text, scrubbed] : cases) EXPECT_EQ(scrub_keys(text), scrubbed) << text;
}

TEST(PersonalData, ReportTextIsScrubbedThenCutAtACharacter) {
    EXPECT_EQ(report_text("send failed: Zo\u00eb <zoe@mail.example> Bearer t0k", account_names("Zo\u00eb")),
              "send failed: [name] <[email]> Bearer [key]");

    // 4,001 two-byte characters: 4,000 of them are sent, whole.
    std::string long_text;
    for (int i = 0; i < 4001; ++i) long_text += "\u00eb";
    const std::string cut = report_text("x" + long_text, {});
    EXPECT_TRUE(utf8_valid(cut));
    EXPECT_EQ(cut, "x" + long_text.substr(0, 2 * 3999));

    // Support notes keep names and addresses, lose keys, and are cut at 20,000 characters.
    EXPECT_EQ(support_note_text("I am Zo\u00eb, zoe@mail.example, token=abc"), "I am Zo\u00eb, zoe@mail.example, token=[key]");
    std::string note = "\u20ac";
    for (int i = 0; i < 20000; ++i) note += "\u20ac";
    EXPECT_EQ(support_note_text(note), note.substr(0, 3 * 20000));
}

}  // namespace
}  // namespace corvane
