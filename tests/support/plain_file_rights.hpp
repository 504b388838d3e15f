// File permissions checked for the calling thread as for a user who is not root, for the length of
// a scope: root's rights to pass over them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) leave
// the thread's effective set and come back at the end. Linux keeps capabilities per thread, so the
// node's other threads keep theirs. Nothing changes for a user who has none of them.
#pragma once

namespace corvane::test {

class PlainFileRights {
public:
    PlainFileRights();
    ~PlainFileRights();
    PlainFileRights(const PlainFileRights&) = delete;
    PlainFileRights& operator=(const PlainFileRights&) = delete;

private:
    unsigned effective_[2] = {0, 0};  // the effective set before, as capget gave it
    bool changed_ = false;
};

}  // namespace corvane::test
