// A port of 127.0.0.1 for a server a test starts that cannot take port 0 itself.
#pragma once
#include <cstdint>

namespace corvane::test {

// A port of 127.0.0.1 that nothing listens on at the moment of asking. Another program may take it
// before the test's server binds it: a server started on it should check that it holds it.
uint16_t free_loopback_port();

}  // namespace corvane::test
