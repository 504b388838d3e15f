// A chat's files folder and what its attachments become for a model.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/common/file_kinds.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/documents/doc_fixtures.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/test_pictures.hpp"

namespace corvane {
namespace {

TEST(ChatFiles, SafeNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"../notes/plan.txt", "plan.txt"}, {"C:\\Users\\a\\b.txt", "b.txt"}, {".env", "env"},
        {"..", "file"},                    {"", "file"},                     {"  \n ", "file"},
        {"a\nb\r.txt", "ab.txt"},          {" my file. ", "my file."},       {"x/..../y..", "y.."},
        {". .env ", "env"},                {"a/. \t..", "file"},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(safe_file_name(name), safe) << name;
}

// A long name is cut before its extension at a character boundary, leaving room for what a write
// adds to it within the file system's 255 bytes; a name that fits stays whole.
TEST(ChatFiles, LongNamesAreCutKeepingTheirExtension) {
    auto times = [](std::string_view text, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += text;
        return out;
    };
    const std::pair<std::string, std::string> cases[] = {
        {times("Д", 120) + ".pdf", times("Д", 98) + ".pdf"},
        {times("报", 80) + ".docx", times("报", 65) + ".docx"},
        {times("a", 300), times("a", 200)},
        {"a" + times("Д", 120) + ".pdf", "a" + times("Д", 97) + ".pdf"},
        {times("Д", 97) + " " + times("Д", 20) + ".pdf", times("Д", 97) + ".pdf"},
        {times("ab", 98) + "   " + times("c", 30) + ".md", times("ab", 98) + ".md"},
        {times("x", 150) + "." + times("y", 100), times("x", 150) + "." + times("y", 49)},
        {times("Д", 98) + ".pdf", times("Д", 98) + ".pdf"},
        {"../" + times("😀", 60) + ".png", times("😀", 49) + ".png"},
    };
    for (const auto& [name, safe] : cases) {
        const std::string got = safe_file_name(name);
        EXPECT_EQ(got, safe) << name;
        EXPECT_TRUE(utf8_valid(got)) << name;
        EXPECT_LE(got.size(), 200u) << name;
        EXPECT_EQ(safe_file_name(got), got) << name;
    }
}

class Attachments : public test::TurnFixture {
protected:
    void SetUp() override {
        TurnFixture::SetUp();
        load();
    }
    std::vector<MessagePart> parts(std::vector<std::string> names, bool sees_images) {
        return runtime.run(attachment_text_for_model(paths, *runtime.blocking, "c1", std::move(names), sees_images));
    }
    fs::path folder() { return *chat_files_dir(paths, "c1"); }
};

std::string text_of(const MessagePart& part) {
    const auto* text = std::get_if<TextPart>(&part);
    return text ? text->text : "(not text)";
}

TEST_F(Attachments, StoredListedAndRefusedOutsideTheFolder) {
    EXPECT_TRUE(list_chat_files(paths, "c1").empty());
    EXPECT_EQ(save_chat_file(paths, "c1", "../report.pdf", "%PDF-1"), (AttachmentInfo{"report.pdf", 6, "application/pdf"}));
    save_chat_file(paths, "c1", "B.txt", "b");
    save_chat_file(paths, "c1", "report.pdf", "%PDF-22");
    create_dirs(folder() / "sub");
    ASSERT_EQ(::symlink((folder() / "B.txt").c_str(), (folder() / "link.txt").c_str()), 0);
    EXPECT_EQ(list_chat_files(paths, "c1"),
              (std::vector<AttachmentInfo>{{"B.txt", 1, "text/plain"}, {"report.pdf", 7, "application/pdf"}}));
    EXPECT_FALSE(chat_files_dir(paths, ".."));
    EXPECT_THROW(save_chat_file(paths, "../x", "a.txt", "a"), Error);
    EXPECT_TRUE(list_chat_files(paths, "a/b").empty());
}

// A file of a name too long to be stored as it is is stored shortened, and found by the name it was
// given as by the name it is stored under: read, handed to the model and numbered alike.
TEST_F(Attachments, AFileOfALongNameIsStoredAndFound) {
    std::string given;
    for (int i = 0; i < 120; ++i) given += "Д";
    given += ".pdf";
    const AttachmentInfo stored = save_chat_file(paths, "c1", given, "%PDF-1.4 long");
    EXPECT_TRUE(utf8_valid(stored.name));
    EXPECT_TRUE(stored.name.ends_with(".pdf"));
    EXPECT_LT(stored.name.size(), given.size());
    EXPECT_EQ(stored.mime, "application/pdf");
    EXPECT_EQ(list_chat_files(paths, "c1"), std::vector<AttachmentInfo>{stored});
    EXPECT_EQ(read_chat_file(paths, "c1", given), "%PDF-1.4 long");
    EXPECT_EQ(read_chat_file(paths, "c1", stored.name), "%PDF-1.4 long");
    for (const std::string& name : {given, stored.name}) {
        const auto seen = parts({name}, true);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(std::get<DocumentPart>(seen[0]).title, stored.name);
    }
    // A numbered copy stays within the bound, so that it too is read under its own name.
    const AttachmentInfo second = save_new_chat_file(paths, "c1", given, "again");
    EXPECT_EQ(second.name, stored.name.substr(0, stored.name.size() - 6) + "-2.pdf");
    EXPECT_EQ(safe_file_name(second.name), second.name);
    EXPECT_EQ(read_chat_file(paths, "c1", second.name), "again");
}

TEST_F(Attachments, NewFilesTakeTheNextFreeNumber) {
    const std::pair<std::string, std::string> stored[] = {
        {"shot-101010.png", "shot-101010.png"}, {"shot-101010.png", "shot-101010-2.png"},
        {"shot-101010.png", "shot-101010-3.png"}, {"../README", "README"}, {"README", "README-2"},
    };
    int n = 0;
    for (const auto& [name, as] : stored) {
        const std::string bytes = std::to_string(++n);
        EXPECT_EQ(save_new_chat_file(paths, "c1", name, bytes), (AttachmentInfo{as, bytes.size(), std::string(mime_for_name(as))}));
    }
    // Nothing was replaced, and no temporary file is left behind.
    const std::vector<AttachmentInfo> listed = list_chat_files(paths, "c1");
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(read_file(folder() / "shot-101010.png"), "1");
    EXPECT_EQ(read_file(folder() / "README-2"), "5");
    EXPECT_THROW(save_new_chat_file(paths, "..", "a.txt", "a"), Error);
}

TEST_F(Attachments, TextFilesAreFencedAndCut) {
    save_chat_file(paths, "c1", "notes.csv", "a,b\n1,2");
    save_chat_file(paths, "c1", "big.txt", std::string(300000, 'x'));
    save_chat_file(paths, "c1", "exact.md", std::string(204800, 'y'));
    save_chat_file(paths, "c1", "code.ts", "let a = 1;");
    save_chat_file(paths, "c1", "nul.csv", std::string("a\0b", 3));
    save_chat_file(paths, "c1", "README", "plain words");
    const auto got = parts({"notes.csv", "big.txt", "exact.md", "code.ts", "missing.txt", "nul.csv", "README"}, false);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(text_of(got[0]), "[Attached file: notes.csv]\n```\na,b\n1,2\n```");
    EXPECT_TRUE(text_of(got[1]).ends_with(std::string(10, 'x') + "\n…[truncated at 200 KB]\n```"));
    EXPECT_EQ(text_of(got[1]).size(), std::string("[Attached file: big.txt]\n```\n").size() + 204800 +
                                          std::string("\n…[truncated at 200 KB]\n```").size());
    EXPECT_TRUE(text_of(got[2]).ends_with("yyy\n```"));
    EXPECT_EQ(text_of(got[3]), "[Attached file: code.ts]\n```\nlet a = 1;\n```");
    EXPECT_EQ(text_of(got[4]), "[Attached file: nul.csv (0 KB). It is not text, a picture or a document, so its contents "
                               "cannot be read. It is kept at " + (folder() / "nul.csv").string() + ".]");
    EXPECT_EQ(text_of(got[5]), "[Attached file: README (0 KB). It is not text, a picture or a document, so its contents "
                               "cannot be read. It is kept at " + (folder() / "README").string() + ".]");
}

TEST_F(Attachments, PicturesFollowTheModel) {
    save_chat_file(paths, "c1", "photo.png", test::png_bytes(3000, 2000));
    save_chat_file(paths, "c1", "broken.png", "\x89PNG\r\n\x1a\nnot really");
    save_chat_file(paths, "c1", "huge.png", test::png_header_only(30000, 30000));
    const std::string label = "[Attached picture: photo.png. To change it, give the picture tool the name photo.png.]";
    auto blind = parts({"photo.png"}, false);
    ASSERT_EQ(blind.size(), 1u);
    EXPECT_EQ(text_of(blind[0]), label + " The model in use cannot see pictures.");
    auto seen = parts({"photo.png", "broken.png", "huge.png"}, true);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(text_of(seen[0]), label);
    const auto& picture = std::get<ImagePart>(seen[1]);
    EXPECT_EQ(picture.media_type, "image/jpeg");
    EXPECT_EQ(picture.name, "photo.png");
    EXPECT_TRUE(text_of(seen[2]).ends_with(" It could not be opened as a picture here."));
    EXPECT_EQ(text_of(seen[3]), "[Attached picture: huge.png. To change it, give the picture tool the name huge.png.] It "
                                "could not be opened as a picture here.");
}

TEST_F(Attachments, PdfFilesWholeOrAsText) {
    save_chat_file(paths, "c1", "scan.pdf", "%PDF-1.4 not a real document");
    auto seen = parts({"scan.pdf"}, true);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<DocumentPart>(seen[0]).title, "scan.pdf");
    auto blind = parts({"scan.pdf"}, false);
    ASSERT_EQ(blind.size(), 1u);
    EXPECT_EQ(text_of(blind[0]), "[Attached PDF: scan.pdf. No text could be extracted on this machine.]");
}

TEST_F(Attachments, DocumentsGiveTheirTextOtherFilesANote) {
    save_chat_file(paths, "c1", "blob.bin", std::string("\0\1\2\3", 4));
    test::write_docx(folder() / "plan.docx", "<w:p><w:r><w:t>Step one</w:t></w:r></w:p>");
    auto doc = parts({"plan.docx"}, true);
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(text_of(doc[0]), "[Attached document: plan.docx]\n```\nStep one\n```");

    auto other = parts({"blob.bin"}, true);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_TRUE(text_of(other[0]).starts_with("[Attached file: blob.bin (0 KB). It is not text, a picture or a document"))
        << text_of(other[0]);
}

}  // namespace
}  // namespace corvane
