// The settings records that the node API takes as whole request bodies.
#include "core/config/records_codec.hpp"

namespace corvane {

#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(AgentSpec)
CVN_BODY(ProjectSpec)
CVN_BODY(LocalBackup)
CVN_BODY(RunnerConfig)
CVN_BODY(TrainRequest)
CVN_BODY(TriggerConfig)
#undef CVN_BODY

template nlohmann::ordered_json record_to_json<LocalBackup>(const LocalBackup&);

}  // namespace corvane
