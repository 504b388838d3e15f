// The process-wide change counter of the core library: work done outside a request (removing a
// shared service, ...) raises it so that every open window and the account's other computers notice
// the change. It starts at 1, only grows, is never saved, and raising it cannot fail.
//
// The node API's stamp (server/api/change_stamp.hpp) is this counter: changing requests raise it
// there, work done outside a request raises it here. The names live in the `changes` namespace
// because the node API's header offers the same ones.
#pragma once
#include <cstdint>

namespace corvane::changes {

// The current value.
uint64_t change_stamp();

// Raises the counter by one (an atomic increment) and gives the new value.
uint64_t raise_change_stamp();

}  // namespace corvane::changes
