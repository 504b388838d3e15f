// The process-wide change counter of the core library: work done outside a request (removing a
// shared service, ...) raises it so that every open window and the account's other computers notice
// the change. It starts at 1, only grows, is never saved, and raising it cannot fail.
//
// The node API keeps a counter of its own for the requests it serves (server/api/change_stamp.hpp).
// Both use the same names, so these live in the `changes` namespace until the node reports this one.
#pragma once
#include <cstdint>

namespace corvane::changes {

// The current value.
uint64_t change_stamp();

// Raises the counter by one (an atomic increment) and gives the new value.
uint64_t raise_change_stamp();

}  // namespace corvane::changes
