// The phone line's turns as the node runs them (core/phone/phone_turns.hpp): a new chat as any new
// chat is opened, run_phone_turn, and rendezvous_hook_fire.
#pragma once
#include "core/phone/phone_turns.hpp"

namespace corvane {

PhoneTurns phone_turns();

}  // namespace corvane
