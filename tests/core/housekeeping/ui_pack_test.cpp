// Interface packs: the key text, the signature and the archive's files.
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/housekeeping/ui_pack.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/ui_pack_builder.hpp"

namespace corvane::test {
namespace {

using Kind = PackEntryFile::Kind;

// An empty string means the archive was accepted, unlike error_of, which says "(no error)".
// Exceptions other than Error pass through and fail the test.
std::string unpack_error(const std::string& archive) {
    try {
        unpack_ui_pack(archive);
        return "";
    } catch (const Error& e) {
        return e.what();
    }
}

TEST(UiPackKey, TheFirstLineThatIsNoCommentIsTheKey) {
    const TestPublisher publisher;
    const std::string good = publisher.key_text();
    // A key is 32 bytes. 31, 32 and 33 bytes all encode to 44 base64 characters, so the length of
    // the text cannot tell them apart; only the decoded size can.
    const std::string b31 = base64_encode(std::string(31, 'k'));
    const std::string b33 = base64_encode(std::string(33, 'k'));
    const struct {
        std::string text;
        bool key;
    } cases[] = {
        {good + "\n", true},
        {"# public key\n\n   # indented comment\r\n  " + good + "  \r\n", true},
        {"#a\n#b\n#c\n" + good + "\nnot read at all\n", true},
        {"", false},
        {"# only comments\n#\n", false},
        {"# empty key line below\n\n", false},
        {b31 + "\n" + good + "\n", false},
        {b33 + "\n" + good + "\n", false},
        {"not base64!\n" + good + "\n", false},
        {good.substr(0, good.size() - 1) + "\n", false},  // padding left off
    };
    // Blank lines, indented comments and CRLF endings are skipped or trimmed, and nothing after
    // the key line is read. The first candidate decides: a bad line followed by a good key still
    // gives no key.
    for (const auto& c : cases) {
        const auto key = key_from_key_text(c.text);
        EXPECT_EQ(key.has_value(), c.key) << c.text;
        if (key) EXPECT_EQ(std::string(key->begin(), key->end()), std::string(publisher.public_key, publisher.public_key + 32));
    }
    // The built-in text takes no packs in this build; the environment's text replaces it whole.
    ScopedEnv unset("MG_UI_PACK_KEY", std::nullopt);
    EXPECT_FALSE(interface_pack_public_key());
    // The variable is read on each call, not remembered: the same function that just gave no key
    // must now give one. The two guards are undone in reverse order, this one first.
    ScopedEnv key("MG_UI_PACK_KEY", "# test\n" + good + "\n");
    EXPECT_TRUE(interface_pack_public_key());
}

TEST(UiPackSignature, CoversTagVersionSeqAndDigestAsGiven) {
    // The parts are joined with "|" and the digest keeps its letter case.
    EXPECT_EQ(ui_pack_signed_text("1.0.0", 7, "ABCdef"), "cvn-ui-pack|1.0.0|7|ABCdef");
    const TestPublisher publisher;
    const auto key = key_from_key_text(publisher.key_text());
    const std::string sha(64, 'a');
    const std::string sig = publisher.sign("1.0.0", 7, sha);
    // One byte is cut off the decoded signature and the rest encoded again. 63 divides by 3, so
    // the text is valid base64 without padding, and the failure must come from the match, not the
    // decoding.
    const std::string sig63 = base64_encode(base64_decode(sig)->substr(0, 63));
    const struct {
        std::string app;
        uint64_t seq;
        std::string sha;
        std::string sig;
        const char* error;  // nullptr: good
    } cases[] = {
        {"1.0.0", 7, sha, sig, nullptr},
        {"1.0.0", 7, sha, "  " + sig + "\n ", nullptr},
        {"1.0.0", 7, sha, sig.substr(0, sig.size() - 2), "signature is not base64"},
        {"1.0.0", 7, sha, "%%%", "signature is not base64"},
        {"1.0.0", 7, sha, sig63, "signature does not match"},
        {"1.0.0", 8, sha, sig, "signature does not match"},
        {"1.0.1", 7, sha, sig, "signature does not match"},
        {"1.0.0", 7, std::string(64, 'A'), sig, "signature does not match"},
    };
    // Whitespace around a signature is tolerated. Cutting its last two characters breaks the
    // groups of four that base64 needs, hence the other message. Changing the version, the number
    // or merely the case of the digest breaks the match.
    for (const auto& c : cases) {
        const std::string error = error_of([&] { verify_ui_pack_signature(key, c.app, c.seq, c.sha, c.sig); });
        EXPECT_EQ(error, c.error ? c.error : "(no error)") << c.sig << " " << c.seq;
    }
    // An upper-case digest is signed as it stands.
    const std::string upper(64, 'F');
    EXPECT_EQ(error_of([&] { verify_ui_pack_signature(key, "1.0.0", 3, upper, publisher.sign("1.0.0", 3, upper)); }), "(no error)");
    // The signature is a good one, so the missing key alone causes the refusal.
    EXPECT_EQ(error_of([&] { verify_ui_pack_signature(std::nullopt, "1.0.0", 7, sha, sig); }),
              "this build takes no interface packs");
}

TEST(UiPackArchive, NamesArePlainAndCheckedBeforeTheirContents) {
    const PackFiles files = unpack_ui_pack(make_pack_archive({
        {"./index.html", "<p>i</p>"},
        {"././././app.js", "js"},
        {"assets", "", Kind::folder},
        {"assets/./x.css", "css"},
        {"link.js", "", Kind::symlink, "app.js"},
        {"hard.js", "", Kind::hardlink, "app.js"},
        {std::string(200, 'n') + "/" + std::string(150, 'm') + ".txt", "long"},
    }));
    // Seven entries go in and four come out: the folder, the symlink and the hard link are passed
    // over without an error. All leading "./" are removed, but the one inside "assets/./x.css"
    // stays part of the key.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files.at("index.html"), "<p>i</p>");
    EXPECT_EQ(files.at("app.js"), "js");
    EXPECT_EQ(files.at("assets/./x.css"), "css");
    // This name has 355 characters, more than the fixed name fields of a tar header hold, so it
    // travels in an extra header.
    EXPECT_EQ(files.at(std::string(200, 'n') + "/" + std::string(150, 'm') + ".txt"), "long");
    // GNU headers: a long name of its own entry, and name bytes that are no UTF-8.
    const PackFiles gnu = unpack_ui_pack(make_pack_archive(
        {{"index.html", "i"}, {"./app.js", "a"}, {"caf\xC3", "odd"}, {std::string(300, 'g') + ".js", "long"}},
        PackFormat::gnu));
    // The lone byte C3 starts a UTF-8 sequence that never finishes, so it is replaced by U+FFFD,
    // the three bytes EF BF BD.
    EXPECT_EQ(gnu.at("caf\xEF\xBF\xBD"), "odd");
    EXPECT_EQ(gnu.at(std::string(300, 'g') + ".js"), "long");

    for (const char* bad : {"../x", "a/../b", "a//b", "/abs", "a/..", "./../x"}) {
        // The error quotes the name after its leading "./" is gone: "./../x" is reported as
        // "../x".
        std::string stripped = bad;
        while (stripped.starts_with("./")) stripped.erase(0, 2);
        EXPECT_EQ(unpack_error(make_simple_pack("i", "a", {{bad, "x"}})), "bad name in pack: " + stripped) << bad;
    }
    // A folder named badly is passed over: only files are taken. A file header whose name ends in "/"
    // is a folder to the tar reader: passed over when empty, refused as damaged when it has contents.
    EXPECT_EQ(unpack_error(make_simple_pack("i", "a", {{"../up", "", Kind::folder}})), "");
    EXPECT_EQ(unpack_error(make_simple_pack("i", "a", {{"a/", ""}, {"./", ""}})), "");
    // The message is the tar reader's own, so the test just asks that there is one.
    EXPECT_NE(unpack_error(make_simple_pack("i", "a", {{"a/", "x"}})), "");
    // The names are checked on the parts of the path, so a "." part stays.
    std::string stripped;
    EXPECT_EQ(ui_pack_entry_name("a/./b", stripped), "a/./b");
    // A name that ends in "/" or is used up by the stripping yields no entry. The stripped form
    // still comes back through the second argument, empty for "././".
    EXPECT_EQ(ui_pack_entry_name("a/", stripped), std::nullopt);
    EXPECT_EQ(ui_pack_entry_name("././", stripped), std::nullopt);
    EXPECT_EQ(stripped, "");

    const char* missing = "pack is missing index.html or app.js";
    // A symlink called index.html does not count as the file, and neither does an index.html in a
    // subfolder.
    EXPECT_EQ(unpack_error(make_pack_archive({{"app.js", "a"}, {"index.html", "", Kind::symlink, "app.js"}})), missing);
    EXPECT_EQ(unpack_error(make_pack_archive({{"app.js", "a"}, {"web/index.html", "i"}})), missing);
    EXPECT_EQ(unpack_error(make_pack_archive({{"index.html", "i"}})), missing);
}

TEST(UiPackArchive, LimitsCountEveryFileRead) {
    // Two files of one name: the later bytes are kept, and both sizes count.
    const PackFiles twice = unpack_ui_pack(make_simple_pack("i", "a", {{"app.js", "second"}}));
    EXPECT_EQ(twice.at("app.js"), "second");
    const std::string half(kMaxPackBytes / 2, 'x');
    // The two halves reach the limit exactly, which is still allowed. This relies on kMaxPackBytes
    // being even; an odd value would leave a byte to spare and the next check would fail.
    EXPECT_EQ(unpack_error(make_pack_archive({{"index.html", half}, {"app.js", half}})), "");
    // The second app.js replaces the first, so only half + 1 bytes would be kept, yet the count is
    // the limit + 1.
    EXPECT_EQ(unpack_error(make_pack_archive({{"index.html", half}, {"app.js", half}, {"app.js", "1"}})),
              "pack is too large");
    EXPECT_EQ(unpack_error(make_pack_archive({{"index.html", half + "1"}, {"app.js", half}})), "pack is too large");

    std::vector<PackEntryFile> many{{"index.html", "i"}, {"app.js", "a"}};
    // With the two required files this makes 2 + 1998 = 2000 entries. They are empty so that the
    // size limit plays no part.
    for (int i = 2; i < 2000; ++i) many.push_back({"f" + std::to_string(i), ""});
    EXPECT_EQ(unpack_ui_pack(make_pack_archive(many)).size(), 2000u);
    // The repeated name would leave the result at 2000 files; it is refused because files read are
    // counted, not names kept.
    many.push_back({"app.js", "again"});
    EXPECT_EQ(unpack_error(make_pack_archive(many)), "pack is too large");
}

TEST(UiPackArchive, DataThatIsNoGzipTarIsTheReadersFault) {
    const std::string good = make_simple_pack("i", "a", {{"big", std::string(100'000, 'z')}});
    EXPECT_NE(unpack_error(good.substr(0, good.size() / 2)), "");
    EXPECT_NE(unpack_error("not an archive at all"), "");
    EXPECT_NE(unpack_error(""), "");
    std::string damaged = good;
    // XOR with a nonzero value is certain to change the byte, and gzip's checksum covers the
    // unpacked contents.
    damaged[damaged.size() / 2] ^= 0x55;
    EXPECT_NE(unpack_error(damaged), "");
}

}  // namespace
}  // namespace corvane::test
