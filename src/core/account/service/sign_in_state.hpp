// The two facts about this computer's sign-in that no file keeps: whether the account service
// signed this device out from elsewhere, and the error of the latest registration of this computer
// with the account. One per process (it lives in the account memory, which an account switch hands
// on), starting empty at every program start; an account switch leaves it as it is.
//
// Each call locks, sets or copies one field and unlocks; the mutex is never held across a wait nor
// while another lock is taken. A holder of the engine state's lock may call in; nothing here takes
// that lock.
#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

class SignInState {
public:
    // False at start; set by the reaction to a 401 that reports this device signed out, cleared by
    // an accepted sign-in.
    bool signed_out_elsewhere() const;
    void set_signed_out_elsewhere(bool value);

    // None at start and after a registration that succeeded; the failed registration's text
    // otherwise.
    std::optional<std::string> link_error() const;
    void set_link_error(std::optional<std::string> error);

private:
    mutable std::mutex mutex_;  // guards both fields
    bool signed_out_elsewhere_ = false;
    std::optional<std::string> link_error_;
};

}  // namespace corvane
