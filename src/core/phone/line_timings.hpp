// The waits of the phone line and the VR office line in one record, so that tests can shorten them
// (the rhythm of the hook-box drain and of the office supervisor is the node's, NodeTimings).
#pragma once
#include <chrono>

namespace corvane {

struct LineTimings {
    using ms = std::chrono::milliseconds;
    // The phone line.
    ms transcript_quiet{1200};  // a caller's words become a turn this long after the last final piece
    ms hang_up_after{6000};     // after a reply asking to hang up has been spoken
    ms drain_timeout{30000};    // one relay drain request, whole
    // The VR office line.
    ms office_unreachable{5000};  // after no answer or an unexpected status
    ms office_key_wanted{15000};  // after the office asked for its line key
    ms office_unprotected{30000}; // after a remote office answered without its key
    ms office_reply_retry{2000};  // between two tries of a reply
    ms office_turn_limit{140000}; // how long the office waits for an answer
    ms office_request{45000};     // one office request, whole (the office holds a poll up to 20 s)
    ms office_probe{10000};       // the probe of a remote office
};

}  // namespace corvane
