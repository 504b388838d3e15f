// Field tables of the speech request bodies.
#include "server/api/records/speech_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/record/json_body.hpp"

namespace corvane::rec {

// In SpeakBody below, `voice` uses field() and not optional(), which lets the array form end
// early: ["hi", null] reads with neither agent nor voice.
CVN_RECORD(SpeechBody, required("config", &SpeechBody::config), optional("stt_key", &SpeechBody::stt_key),
           optional("tts_key", &SpeechBody::tts_key))
CVN_RECORD(SpeakBody, required("text", &SpeakBody::text), optional("agent", &SpeakBody::agent),
           field("voice", &SpeakBody::voice))

}  // namespace corvane::rec

namespace corvane {

// Each reader is instantiated from its field table, so the tables stand above.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(SpeechBody)
CVN_BODY(SpeakBody)
#undef CVN_BODY

template nlohmann::ordered_json record_to_json<SpeakBody>(const SpeakBody&);

}  // namespace corvane
