// The program's own version text: what the account service, the update check and interface packs
// are told this build is.
#pragma once

namespace corvane {

inline constexpr const char* kAppVersion = "1.0.0";

}  // namespace corvane
