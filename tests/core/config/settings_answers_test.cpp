// The settings records as the reading routes write them: every member present, empty optional
// members as null, every object's members in name order, lists in their stored order, references to
// secrets as stored.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/config/records.hpp"
#include "core/record/record_io.hpp"
#include "core/team/projects.hpp"

namespace corvane {
namespace {

using nlohmann::json;

template <class R>
std::string answer_text(const R& record) {
    // nlohmann::json keeps object members in a sorted map, so going through it gives name order
    // whatever order record_to_json adds them in.
    return json(record_to_json(record)).dump();
}

TEST(SettingsAnswers, RecordsAsTheReadingRoutesWriteThem) {
    MediaConfig media;
    // "video" goes in before "image" but is expected after it, since cloud is an object with
    // names. The custom list below keeps b/z ahead of a/y, because list order is data.
    media.cloud["video"] = CloudMedia{"fal", "", "m", "secret:media_cloud_video_key"};
    media.cloud["image"] = CloudMedia{"openai", "", "", ""};
    // JSON has no NaN, so a size_gb of NaN is written as null, while a part_gb of 0 stays the
    // number 0.0. The sizes 1.5 and 12 are exact in binary, so widening a float to a double adds
    // no stray digits.
    media.custom.push_back(CustomMedia{"b/z", "image", "Z", "", std::nanf(""), 1.5f, true});
    media.custom.push_back(CustomMedia{"a/y", "video", "Y", "mit", 12.0f, 0, false});
    media.images_secret = "secret:images_api_key";
    EXPECT_EQ(answer_text(media),
              R"({"cloud":{"image":{"model":"","secret":"","service":"openai","url":""},)"
              R"("video":{"model":"m","secret":"secret:media_cloud_video_key","service":"fal","url":""}},)"
              R"("comfy_url":null,"custom":[{"gated":true,"kind":"image","label":"Z","license":"","part_gb":1.5,"repo":"b/z","size_gb":null},)"
              R"({"gated":false,"kind":"video","label":"Y","license":"mit","part_gb":0.0,"repo":"a/y","size_gb":12.0}],)"
              R"("defaults_fixed":false,"hearing_model":null,"image_checkpoint":null,"image_model":null,"images_model":null,)"
              R"("images_secret":"secret:images_api_key","images_url":null,"music_model":null,"on":{},"share":true,)"
              R"("speaking_voice":null,"timeout_secs":1200,"video_model":null})");

    SpeechConfig speech;
    // One member is set and the rest stay unset, so the text also pins that unset optionals are
    // written as null and not left out.
    speech.stt_secret = "secret:stt_api_key";
    EXPECT_EQ(answer_text(speech),
              R"({"on_node":null,"stt_command":null,"stt_kind":null,"stt_model":null,"stt_secret":"secret:stt_api_key",)"
              R"("stt_url":null,"tts_kind":null,"tts_model":null,"tts_secret":null,"tts_url":null,"tts_voice":null})");

    PhoneConfig phone;
    // Numbers and days are given out of order on purpose: sorting either list would change the
    // text. The rule's untouched strings come out as "", not null, and its weight as 1.
    phone.numbers = {"+2", "+1"};
    PhoneRule rule;
    rule.agent = "ann";
    rule.days = {7, 1};
    phone.rules.push_back(rule);
    phone.api_secret = "secret:telnyx_api_key";
    EXPECT_EQ(answer_text(phone),
              R"({"agent":null,"api_secret":"secret:telnyx_api_key","auto_reply_sms":true,"connection_id":null,)"
              R"("enabled":false,"instructions":null,"messaging_profile_id":null,"numbers":["+2","+1"],"outbound_agents":[],)"
              R"("provider":"telnyx","rules":[{"agent":"ann","caller_prefixes":[],"days":[7,1],"group":"","hours":"",)"
              R"("kind":"","label":"","our_numbers":[],"tz":"","weight":1}],"transcription_engine":"Telnyx","voice":"female"})");

    EXPECT_EQ(answer_text(NodeConfig{"n1", "Laptop"}), R"({"id":"n1","name":"Laptop"})");
    // The values are positional: 1 is completed, 2 is total, false is approx and 0 is speed. Two
    // members of the same type that trade places in the struct would show here as swapped numbers.
    EXPECT_EQ(download_state_to_json(DownloadState{"k", "L", 1, 2, false, 0, "running", std::nullopt}).dump(),
              R"({"approx":false,"completed":1,"error":null,"key":"k","label":"L","speed":0,"state":"running","total":2})");
    EXPECT_EQ(to_text(ProviderKind::openai_compat), std::string("openai_compat"));
    // Each file is written as a two-element array of name and size, not as an object.
    EXPECT_EQ(project_files_to_json({{"notes.txt", 12}}).dump(), R"([["notes.txt",12]])");
}

}  // namespace
}  // namespace corvane
