// The asking side of media made on another computer: the request body built from the arguments and
// the file read back from the answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/media/making.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(OtherComputer, RequestBody) {
    TempDir dir;
    write_file(dir.path() / "a.png", "AAA");
    write_file(dir.path() / "b.jpg", "BB");
    const std::string a = (dir.path() / "a.png").string(), b = (dir.path() / "b.jpg").string();
    struct Case {
        json params;
        json body;
    } cases[] = {
        {{{"prompt", "p"}, {"images", {a, 5, b}}, {"kind", "video"}},
         {{"prompt", "p"}, {"kind", "image"},
          {"pictures_b64", {{{"name", "a.png"}, {"b64", base64_encode("AAA")}}, {{"name", "b.jpg"}, {"b64", base64_encode("BB")}}}}}},
        {{{"images", a}, {"pictures_b64", {{{"name", "x"}, {"b64", "eA=="}}}}}, {{"kind", "image"}}},
        {{{"images", json::array()}}, {{"kind", "image"}, {"pictures_b64", json::array()}}},
        {json::array({1}), {{"kind", "image"}}},
        {{{"images", {dir.path().string() + "/"}}}, nullptr},  // a folder cannot be read
    };
    for (const Case& c : cases) {
        if (c.body.is_null()) {
            EXPECT_NE(test::error_of([&] { other_computer_body(c.params, "image"); }), "(no error)");
            continue;
        }
        EXPECT_EQ(json::parse(other_computer_body(c.params, "image")), c.body) << c.params;
    }
}

TEST(OtherComputer, Answers) {
    struct Case {
        std::string body;
        std::string text;  // the failure, or the file as "name|mime|bytes"
    } cases[] = {
        {R"({"name": "a.png", "mime": "image/png", "b64": "aGk="})", "a.png|image/png|hi"},
        {R"({"b64": "aGk="})", "result|application/octet-stream|hi"},
        {R"({})", "The other computer answered, but not with a finished file."},
        {R"([1, 2])", "The other computer answered, but not with a finished file."},
        {R"({"b64": 7})", "The other computer answered, but not with a finished file."},
        {R"({"name": 5, "mime": null, "b64": ""})", "result|application/octet-stream|"},
        {R"({"error": "That computer does not share its engine.", "b64": "aGk="})", "That computer does not share its engine."},
        {"<html>Bad gateway</html>", "The other computer answered, but not with a finished file."},
        {R"({"b64": "aGk"})", "The file from the other computer arrived damaged. Try again."},
        {R"({"b64": "a G k ="})", "The file from the other computer arrived damaged. Try again."},
    };
    for (const Case& c : cases) {
        const std::string got = test::text_or_error([&] {
            const MediaFile file = other_computer_file(c.body);
            return file.name + "|" + file.mime + "|" + file.bytes;
        });
        EXPECT_EQ(got, c.text) << c.body;
    }
}

// A made file's answer, byte for byte: the Base64 as it is, texts escaped, bytes that are not UTF-8
// replaced so that the answer stays JSON.
TEST(OtherComputer, FileAnswerText) {
    const struct {
        MediaFile file;
        std::string text;
    } cases[] = {
        {{"a.png", "hi", "image/png"}, R"({"b64":"aGk=","mime":"image/png","name":"a.png"})"},
        {{"", "", ""}, R"({"b64":"","mime":"","name":""})"},
        {{"caf\xff \"q\"\n\x01", std::string("\0\xff", 2), "x\\y"},
         R"({"b64":"AP8=","mime":"x\\y","name":"caf)" "\xef\xbf\xbd" R"( \"q\"\n\u0001"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media_file_answer_text(c.file), c.text);
        // The other computer's reader takes the answer back as the same file.
        const MediaFile back = other_computer_file(media_file_answer_text(c.file));
        EXPECT_EQ(back.bytes, c.file.bytes);
        EXPECT_EQ(back.mime, c.file.mime);
    }
}

}  // namespace
}  // namespace corvane
