// The request bodies of the speech routes (POST /api/speech/config and /api/speech/speak). Each reads
// with read_json_body<R>() (record/json_body.hpp) as a JSON object or in the array form, members in
// the declared order below; a body that does not read is refused before the handler runs.
#pragma once
#include <optional>
#include <string>

#include "core/config/records.hpp"

namespace corvane {

// POST /api/speech/config: the whole speech settings and the keys typed in beside them.
struct SpeechBody {
    SpeechConfig config;                // required
    std::optional<std::string> stt_key;  // optional: none or blank keeps the stored hearing key
    std::optional<std::string> tts_key;  // optional: none or blank keeps the stored speaking key
    bool operator==(const SpeechBody&) const = default;
};

// POST /api/speech/speak
struct SpeakBody {
    std::string text;                  // required
    std::optional<std::string> agent;  // optional: the agent whose voice is used
    std::optional<std::string> voice;  // optional, may be left off the array form's end
    bool operator==(const SpeakBody&) const = default;
};

}  // namespace corvane
