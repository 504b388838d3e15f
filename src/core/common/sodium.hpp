// libsodium made ready once for the process before its first use (thread-safe; calling it again
// costs a load).
#pragma once

namespace corvane {

void sodium_ready();

}  // namespace corvane
