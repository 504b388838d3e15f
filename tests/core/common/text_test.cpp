/*
 * Checks the text helpers, mostly by running tables of inputs against expected outputs and
 * printing the input when a case fails. The tests share no state and need no order. Encoders and
 * decoders are checked against fixed texts and also by round trips, so that a matching mistake in
 * both directions would still show. Refusals come in two forms: an empty optional, or a thrown
 * error whose message test::error_of hands back for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/text.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

TEST(Text, Slugify) {
    // Bytes outside ASCII separate words like punctuation does, and a run of separators becomes
    // one hyphen, with none at the ends. So "Über Café 2" gives "ber-caf-2". The literal is split
    // after \x9c because a hex escape takes as many hex digits as follow, and the b of "ber" is
    // one.
    const std::pair<const char*, const char*> cases[] = {
        {"Hello, World!", "hello-world"},
        {"  --Data  Analyst--", "data-analyst"},
        {"\xC3\x9c" "ber Caf\xC3\xA9 2", "ber-caf-2"},
        {"!!!", ""},
        {"", ""},
        {"a__b", "a-b"},
        {"MiXeD123", "mixed123"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(slugify(in), out) << in;
}

TEST(Text, NameSlugStandsForTheNameOrIsEmpty) {
    // Digits alone are not enough once characters outside ASCII were dropped: "Звіт 2026" gives an
    // empty slug, not "2026", which would stand for only part of the name. "007" lost nothing and
    // stays, and "Café 2" stays because "caf" still has letters.
    const std::pair<const char*, const char*> cases[] = {
        {"Qwen — листи", "qwen"},
        {"Caf\xC3\xA9 2", "caf-2"},
        {"R2-D2", "r2-d2"},
        {"007", "007"},
        {"Звіт 2026", ""},
        {"Переклад листів", ""},
        {"«2026»", ""},
        {"!!!", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(name_slug(in), out) << in;
}

TEST(Text, NewNameSlugIsCutToTheBoundAtAWordWhenOneIsNear) {
    const std::string a40(40, 'a'), a63(63, 'a'), a64(64, 'a');
    // The cut falls at 64 characters. With 40 a's and 40 b's it lands among the b's, and the
    // hyphen at 40 is near enough to go back to. With only 10 a's the hyphen is too far back, so
    // the word is split: 10 + 1 + 53 = 64. With 63 a's the 64th character would be the hyphen
    // itself, which may not end a slug.
    const std::pair<std::string, std::string> cases[] = {
        {"Mail Helper", "mail-helper"},
        {"Звіт 2026", ""},
        {std::string(300, 'A'), a64},
        {a40 + " " + std::string(40, 'b'), a40},
        {std::string(10, 'a') + " " + std::string(80, 'b'), std::string(10, 'a') + "-" + std::string(53, 'b')},
        {a63 + " b", a63},
        {a64 + " b", a64},
        {a64, a64},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(new_name_slug(in), out) << in;
        EXPECT_LE(out.size(), kMaxSlugLength);
    }
}

TEST(Text, HumanSizeStepsAndRoundsHalfToEven) {
    // Units step by 1000; KB and MB are whole and GB has one decimal. A tie goes to the even
    // digit, so 2'500 gives 2 KB and 3'500 gives 4 KB. The unit is chosen before rounding, so
    // 999'500 reads 1000 KB, not 1 MB. The ties at 1.05 and 1.15 GB must be judged on the exact
    // integer: rounding the nearest doubles would give 1.1 for both.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {2'500, "2 KB"},
        {3'500, "4 KB"},
        {999'499, "999 KB"},
        {999'500, "1000 KB"},
        {1'000'000, "1 MB"},
        {2'500'000, "2 MB"},
        {999'999'999, "1000 MB"},
        {1'000'000'000, "1.0 GB"},
        {1'500'000'000, "1.5 GB"},
        {1'050'000'000, "1.0 GB"},
        {1'150'000'000, "1.2 GB"},
        {1'049'999'999, "1.0 GB"},
        {18'446'744'073'709'551'615ull, "18446744073.7 GB"},
    };
    for (const auto& [n, out] : cases) EXPECT_EQ(human_size(n), out) << n;
}

TEST(Text, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Only the first star is a wildcard; later ones are plain characters, so "a*b*c" matches
    // "axb*c" but not "axbyc". Between two texts the star needs at least one character ("a*b"
    // refuses "ab"), while at either end of the pattern it may stand for nothing. Letter case
    // counts.
    const Case cases[] = {
        {"a*b", "ab", false},        {"a*b", "axb", true},     {"*", "", true},
        {"abc", "abc", true},        {"abc", "abcd", false},   {"*.gguf", ".gguf", true},
        {"model*", "model", true},   {"voices-*.bin", "voices-.bin", false},
        {"voices-*.bin", "voices-en.bin", true},              {"*.GGUF", "x.gguf", false},
        {"a*b*c", "axb*c", true},    {"a*b*c", "axbyc", false}, {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(Text, TrimWhitespaceIncludingUnicodeSpaces) {
    EXPECT_EQ(trim_whitespace("  guest\n"), "guest");
    EXPECT_EQ(trim_whitespace("\t a b \r\n"), "a b");
    EXPECT_EQ(trim_whitespace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim_whitespace("\xC3\xA9"), "\xC3\xA9");        // a letter ending in a continuation byte
    EXPECT_EQ(trim_whitespace(" \n "), "");
    EXPECT_EQ(trim_ascii(" \t host\r\n"), "host");
    // The second argument replaces the default set of characters, so with only space and tab
    // given, a newline is kept.
    EXPECT_EQ(trim_ascii(" \tjson ", " \t"), "json");
    EXPECT_EQ(trim_ascii("\n", " \t"), "\n");
    EXPECT_EQ(trim_ascii("   "), "");
}

// Strict validity, and one U+FFFD for each maximal invalid subpart.
TEST(Text, Utf8ValidityAndRepair) {
    struct Case {
        const char* bytes;
        bool valid;
        const char* repaired;
    };
    // A subpart ends where the next byte can no longer continue it. E2 82 is a good start of a
    // three-byte character, so both bytes share one mark. After E0 the second byte must be at
    // least A0, so in E0 80 80 the lead stands alone and each 80 gets its own mark.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a\uFFFD" "b"},
        {"\xE2\x82(", false, "\uFFFD("},                // a cut-off sequence is one subpart
        {"\xE2\x82", false, "\uFFFD"},                  // also at the end
        {"\xC0\xAF", false, "\uFFFD\uFFFD"},            // overlong: each byte alone
        {"\xE0\x80\x80", false, "\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98", false, "\uFFFD"},
        {"\x80\x80", false, "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.repaired) << c.bytes;
    }
    std::string s = "\xE2\x82\xACx";
    // The index is both input and output: a decoded character moves it past its bytes, here from 0
    // to 3. Index 1 is inside the character, so decoding fails and leaves the index where it was;
    // a loop over damaged text has to advance it itself.
    size_t i = 0;
    EXPECT_EQ(utf8_decode(s, i), U'\u20AC');
    EXPECT_EQ(i, 3u);
    i = 1;
    EXPECT_EQ(utf8_decode(s, i), std::nullopt);
    EXPECT_EQ(i, 1u);
    std::string built;
    // One code point for each encoded length, from one byte to four.
    for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8_append(built, cp);
    EXPECT_EQ(built, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // The count is in characters, not bytes: two characters here take three bytes.
    EXPECT_EQ(utf8_prefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
    EXPECT_EQ(utf8_suffix("k\xC3\xA9y123", 4), "y123");
    EXPECT_EQ(utf8_suffix("\xC3\xA9y1", 4), "\xC3\xA9y1");
}

TEST(Text, AsciiCaseAndHex) {
    EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
    EXPECT_TRUE(ascii_iequals("Content-Length", "content-length"));
    // É and é end in 89 and A9, which differ only in the bit that also separates ASCII upper and
    // lower case. Folding that bit without first checking for a letter would make them equal.
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(ascii_iequals("ab", "abc"));
    EXPECT_EQ(hex_value('7'), 7);
    EXPECT_EQ(hex_value('b'), 11);
    EXPECT_EQ(hex_value('F'), 15);
    EXPECT_EQ(hex_value('g'), -1);
}

TEST(Text, HexRoundTripAndRefusals) {
    // The length is given because the first byte is zero, and a string built from the bare literal
    // would end there.
    const std::string bytes("\x00\x7f\x80\xff\x12", 5);
    EXPECT_EQ(hex_encode(bytes), "007f80ff12");
    EXPECT_EQ(hex_decode("007F80fF12"), bytes);
    EXPECT_EQ(hex_decode(""), "");
    // The refusal names the place, never the text (it may be a key).
    const std::pair<const char*, const char*> bad[] = {
        {"abc", "odd number of hexadecimal digits"},
        {"zz00", "invalid hexadecimal digit at offset 0"},
        {"00a ", "invalid hexadecimal digit at offset 3"},
        {"0x12", "invalid hexadecimal digit at offset 1"},
    };
    // The init-capture copies the pointer into an ordinary variable, since a structured binding
    // cannot be captured by name before C++20.
    for (const auto& [text, error] : bad) EXPECT_EQ(test::error_of([t = text] { hex_decode(t); }), error) << text;
}

TEST(Text, PercentAndFormDecoding) {
    EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(percent_decode("50%"), std::nullopt);
    EXPECT_EQ(percent_decode("%zz"), std::nullopt);
    // The escape is well formed, but the decoded byte is not valid UTF-8, and the strict decoder
    // refuses that too.
    EXPECT_EQ(percent_decode("%FF"), std::nullopt);
    EXPECT_EQ(percent_decode("a+b"), "a+b");

    EXPECT_EQ(percent_decode_lossy("My%20file%20%E2%80%93%20draft.pdf"), "My file \u2013 draft.pdf");
    // The lossy decoder keeps a broken escape as it was written; only decoded bytes that are not
    // UTF-8 become U+FFFD.
    EXPECT_EQ(percent_decode_lossy("a+b%"), "a+b%");
    EXPECT_EQ(percent_decode_lossy("50%zz"), "50%zz");
    EXPECT_EQ(percent_decode_lossy("bad%FFbyte"), "bad\uFFFDbyte");
    // A plus becomes a space before escapes are decoded, or in effect so: the plus that comes from
    // %2B must survive.
    EXPECT_EQ(form_decode("cat+dog%2B%E2%82"), "cat dog+\uFFFD");

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Empty pieces are skipped, a piece without "=" gets an empty value, and only the first "="
    // splits, so "x=a=b" gives "a=b".
    EXPECT_EQ(form_pairs("&&q=cat+dog&&flag&x=a=b&"), (Pairs{{"q", "cat dog"}, {"flag", ""}, {"x", "a=b"}}));
    EXPECT_EQ(form_pairs(""), Pairs{});
    // Unlike form_pairs, this keeps empty pieces and decodes nothing, so joining the pieces with
    // "&" restores the query. An empty query is one empty piece.
    EXPECT_EQ(query_pieces("a&&key=x%20y&"), (std::vector<std::string_view>{"a", "", "key=x%20y", ""}));
    EXPECT_EQ(query_pieces(""), (std::vector<std::string_view>{""}));

    EXPECT_EQ(percent_encode("qwen 3/8b-Q4_K.gguf~\xE2\x80\x93"), "qwen%203%2F8b-Q4_K.gguf~%E2%80%93");
    // The second argument names further characters to leave as they are, here the slashes of a
    // path.
    EXPECT_EQ(percent_encode("/home/a b", "/"), "/home/a%20b");
    EXPECT_EQ(percent_decode(percent_encode("a&b=c%d")), "a&b=c%d");
}

TEST(Text, Base64BothVariants) {
    // FB FF begins with the six-bit groups 62 and 63, the two digits on which the alphabets
    // differ: "+/" against "-_". Five bytes also leave a short last group, so the padding of the
    // standard form shows.
    const std::string bytes = "\xFB\xFF\x01hi";
    EXPECT_EQ(base64_encode(bytes), "+/8BaGk=");
    EXPECT_EQ(base64_encode(bytes, Base64::url), "-_8BaGk");
    EXPECT_EQ(base64_decode("+/8BaGk="), bytes);
    EXPECT_EQ(base64_decode("-_8BaGk", Base64::url), bytes);
    EXPECT_EQ(base64_decode(""), "");
    for (const char* bad : {"+/8BaGk", "+/8B aGk=", "-_8BaGk=", "@@@@", "+/8BaGk=x"})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    EXPECT_EQ(base64_decode("+/8BaGk=", Base64::url), std::nullopt);
}

TEST(Text, Base64RoundTripsAndRefusesEveryOtherForm) {
    std::string bytes;
    // The bytes grow by one on each pass, so lengths 0 to 299 are tried, with all three remainders
    // of a division by 3. As 167 is odd, the first 256 added bytes are all different and cover
    // every byte value.
    for (int n = 0; n < 300; ++n) {
        for (Base64 variant : {Base64::standard, Base64::url})
            EXPECT_EQ(base64_decode(base64_encode(bytes, variant), variant), bytes) << n;
        bytes += static_cast<char>((n * 167 + 13) & 0xff);
    }
    // "aR==" and "aGl=" have the right shape but set bits beyond the last whole byte. Q is 16
    // (010000) and R is 17 (010001); one byte uses only the first two bits of that digit, so the
    // other four must be zero. Accepting R would give "i" two spellings.
    for (const char* bad : {"====", "a===", "aG==", "aGk==", "aGk=\n", "\xc3\xa9" "aGk", "aGk=aGk=", "aR==", "aGl="})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    for (const char* bad : {"a", "aGk=", "aR", "aGl", "a+b/"}) EXPECT_EQ(base64_decode(bad, Base64::url), std::nullopt) << bad;
    EXPECT_EQ(base64_decode("aQ=="), "i");
    EXPECT_EQ(base64_decode("aQ", Base64::url), "i");
}

TEST(Text, Utf8CutNeverSplitsACharacter) {
    const std::string euro = "a\xE2\x82\xAC" "b";  // a, a three-byte character, b
    // The bound is in bytes. At 4 the cut falls just after the three-byte character, which stays;
    // at 3 it falls inside, so the cut goes back to 1. Stray continuation bytes have no lead byte
    // to go back to, so they are cut at the bound itself.
    const std::tuple<std::string, size_t, std::string> cases[] = {
        {euro, 10, euro},
        {euro, 5, euro},
        {euro, 4, "a\xE2\x82\xAC"},
        {euro, 3, "a"},
        {euro, 2, "a"},
        {euro, 1, "a"},
        {euro, 0, ""},
        {"\xF0\x9F\x98\x80", 3, ""},                      // a four-byte character
        {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},          // stray continuation bytes cut anywhere
        {"a\xFF\xFF", 2, "a\xFF"},
    };
    for (const auto& [text, max, cut] : cases) EXPECT_EQ(utf8_cut(text, max), cut) << text << " at " << max;
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(Text, CutsAndChecksOfUtf8) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    EXPECT_EQ(utf8_cut("ab" + euro, 4), "ab");
    EXPECT_EQ(utf8_cut("ab" + euro, 5), "ab" + euro);
    EXPECT_EQ(utf8_cut("abc", 0), "");
    EXPECT_EQ(trim_end_whitespace("  a \n\xE3\x80\x80"), "  a");
    // The length is in bytes: a no-break space takes two.
    EXPECT_EQ(whitespace_length_at("a\xC2\xA0", 1), 2u);

    const std::pair<std::string, bool> cases[] = {
        {"plain ascii text, long enough for words", true},
        {"caf\xC3\xA9 and more ascii after it", true},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"0123456789abcdef\xE2\x82", false},
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(utf8_valid(bytes), valid) << bytes;
    EXPECT_TRUE(is_ascii("0123456789abcdefXYZ"));
    // The sixteen ASCII characters put the other bytes after two whole eight-byte words, so a
    // check that goes word by word must look at the remainder as well.
    EXPECT_FALSE(is_ascii("0123456789abcdef\xC3\xA9"));
    // The characters @, [ and ` sit just outside the letter ranges in ASCII and catch a range that
    // is one too wide.
    EXPECT_EQ(ascii_lower("AbC@[`Z\xC3\x89"), "abc@[`z\xC3\x89");
    EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(ascii_iequals("a", "ab"));
}

TEST(Text, Base64IsStrict) {
    EXPECT_EQ(base64_encode("hi!?"), "aGkhPw==");
    EXPECT_EQ(base64_decode("aGkhPw=="), "hi!?");
    EXPECT_EQ(base64_decode("aGkhPw"), std::nullopt);    // padding required
    EXPECT_EQ(base64_decode("aGkhPx=="), std::nullopt);  // bits after the end
    EXPECT_EQ(base64_decode("not base64!"), std::nullopt);
    EXPECT_EQ(base64_decode(""), "");
    // The checked decoder gives the same bytes, or the reason of a refusal.
    EXPECT_EQ(base64_decode_checked("aGkhPw=="), "hi!?");
    EXPECT_EQ(base64_decode_checked("-_8BaGk", Base64::url), "\xfb\xff\x01hi");
    // A wrong character is reported ahead of a wrong length: "aGkh Pw==" has nine characters, yet
    // the error names the space at offset 4. A misplaced "=" counts as padding, not as a wrong
    // character. Offsets count bytes.
    const std::pair<const char*, const char*> bad[] = {
        {"aGkhPw", "invalid base64 length or padding"},
        {"aGkhPx==", "invalid base64 length or padding"},
        {"aGk=hPw=", "invalid base64 length or padding"},
        {"aGkh Pw==", "invalid base64 character at offset 4"},
        {"-_8BaGk=", "invalid base64 character at offset 0"},
        {"aGkh\x89w==", "invalid base64 character at offset 4"},
        {"aGkhP\xc3\xa9==", "invalid base64 character at offset 5"},
    };
    for (const auto& [text, error] : bad)
        EXPECT_EQ(test::error_of([t = text] { base64_decode_checked(t); }), error) << text;
    EXPECT_EQ(test::error_of([&] { base64_decode_checked("+/8BaGk", Base64::url); }),
              "invalid base64 character at offset 0");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Names sorted as a person reads them, whatever their script: each list is in reading order, and
// sorting it reversed gives it back.
TEST(Text, NameOrderReadsNamesInAnyScript) {
    const std::vector<std::vector<std::string>> cases = {
        {"анна", "Борис", "Ёлка", "Женя", "Іван", "Йосип", "Яна"},   // Cyrillic: Ё with Е, І after И
        {"άλφα", "Βήτα", "γάμμα", "Ωμέγα"},                          // Greek, accents and case aside
        {"émile", "Eva", "Örjan", "Zoë", "zoë"},                     // Latin; equal names by their bytes
        {"File 1", "file 2", "file 10", "file 10b"},                 // digits by their number
        {".cache", "2024", "Notes", "Νότες", "Заметки"},             // one list of several scripts
    };
    for (const auto& want : cases) {
        // Starting from the reverse makes the sort do real work. std::sort does not keep equal
        // items in order, so "Zoë" and "zoë" need the tie-break by bytes to come out the same way
        // each time.
        std::vector<std::string> names(want.rbegin(), want.rend());
        std::sort(names.begin(), names.end(), NameOrder());
        EXPECT_EQ(names, want);
    }
}

}  // namespace
}  // namespace corvane
