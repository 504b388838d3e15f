/*
 * Lowers the calling thread's effective capabilities in the constructor and writes the saved words
 * back in the destructor. Both must run on the same thread, because capget and capset here act on
 * whichever thread calls them.
 */
#include "support/plain_file_rights.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::test {

namespace {

// The calling thread's sets (pid 0: this thread).
bool get_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

constexpr unsigned kOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);  // all in the first word

}  // namespace

PlainFileRights::PlainFileRights() {
    __user_cap_data_struct data[2]{};
    if (!get_caps(data)) throw std::runtime_error("capget failed");
    effective_[0] = data[0].effective;
    effective_[1] = data[1].effective;
    if (!(data[0].effective & kOverrides)) return;
    // The permitted set keeps these bits, which is what lets the destructor raise them again.
    data[0].effective &= ~kOverrides;
    if (!set_caps(data)) throw std::runtime_error("capset could not drop root's file rights");
    changed_ = true;
}

PlainFileRights::~PlainFileRights() {
    if (!changed_) return;
    __user_cap_data_struct data[2]{};
    // The sets are read afresh so that capset gets the thread's present permitted and inheritable
    // words and only the effective ones change.
    if (!get_caps(data)) return;
    data[0].effective = effective_[0];
    data[1].effective = effective_[1];
    set_caps(data);
}

}  // namespace corvane::test
