/*
 * Keeps two independent sign-in facts behind one mutex; each call locks for a single field, so
 * reading one and then the other is not a joint snapshot.
 */
#include "core/account/service/sign_in_state.hpp"

#include <utility>

namespace corvane {

bool SignInState::signed_out_elsewhere() const {
    std::lock_guard lock(mutex_);
    return signed_out_elsewhere_;
}

void SignInState::set_signed_out_elsewhere(bool value) {
    std::lock_guard lock(mutex_);
    signed_out_elsewhere_ = value;
}

std::optional<std::string> SignInState::link_error() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller's text survives a later set_link_error.
    return link_error_;
}

void SignInState::set_link_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    link_error_ = std::move(error);
}

}  // namespace corvane
