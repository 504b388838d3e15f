/*
 * Checks how a message's text parts are joined, and how one JSON content part becomes text, with a
 * fixed placeholder standing in for a picture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/providers/provider.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(ProviderMessages, TextsAndPicturePlaceholders) {
    ModelMessage m{Role::user, {TextPart{"a"}, ImagePart{"image/png", "AAAA"}, TextPart{"b"}}};
    EXPECT_EQ(join_text_parts(m), "ab");
    EXPECT_EQ(join_text_parts(ModelMessage{Role::user, {}}), "");

    EXPECT_EQ(kPicturePlaceholder.size(), 73u);
    EXPECT_EQ(picture_placeholder_text(json{{"type", "image_url"}, {"image_url", {{"url", "data:"}}}}), kPicturePlaceholder);
    EXPECT_EQ(picture_placeholder_text(json{{"type", "text"}, {"text", "hi"}}), "hi");
    // A text part without its text and a value that is no object both give an empty string.
    EXPECT_EQ(picture_placeholder_text(json{{"type", "text"}}), "");
    EXPECT_EQ(picture_placeholder_text(json("plain")), "");
}

}  // namespace
}  // namespace corvane
