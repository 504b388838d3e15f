// The request bodies of the people and shared-chat routes (POST /api/people/... and
// /api/shared/...). Each reads with read_json_body<R>() (record/json_body.hpp) as a JSON object or
// in the array form, members in the declared order below; a body that does not read is refused with
// 422 before the handler runs. No record trims or checks a value: whether an id names anything is the
// handler's or the account service's judgement.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// POST /api/people/invite
struct PeopleTo {
    std::string to;     // required: a username or an e-mail address
    std::string email;  // default empty
    bool operator==(const PeopleTo&) const = default;
};

// POST /api/people/answer
struct PeopleAnswer {
    std::string account;  // required
    bool accept = false;  // required
    bool operator==(const PeopleAnswer&) const = default;
};

// POST /api/people/remove
struct PeopleRemove {
    std::string account;  // default empty
    std::string email;    // default empty
    bool operator==(const PeopleRemove&) const = default;
};

// POST /api/people/handle
struct PeopleHandle {
    std::string handle;  // required
    bool operator==(const PeopleHandle&) const = default;
};

// POST /api/people/verify
struct PeopleVerify {
    std::string account;  // required
    std::string code;     // required: only its digits count
    bool operator==(const PeopleVerify&) const = default;
};

// POST /api/shared/send
struct SharedSend {
    std::string chat;   // required
    std::string text;   // default empty
    std::string agent;  // default empty: no agent answers
    bool operator==(const SharedSend&) const = default;
};

// POST /api/shared/from-session
struct SharedFrom {
    std::string session;              // required
    std::vector<std::string> people;  // required
    bool history = false;             // default false
    bool operator==(const SharedFrom&) const = default;
};

// POST /api/shared/add
struct SharedAdd {
    std::string chat;                 // required
    std::vector<std::string> people;  // required
    bool history = false;             // default false
    bool operator==(const SharedAdd&) const = default;
};

// POST /api/shared/remove
struct SharedRemove {
    std::string chat;     // required
    std::string account;  // required
    bool operator==(const SharedRemove&) const = default;
};

// POST /api/shared/release
struct SharedRelease {
    std::string chat;                 // required
    std::string id;                   // required
    bool send = false;                // required
    std::optional<std::string> text;  // optional, may be left off the end of the array form
    bool operator==(const SharedRelease&) const = default;
};

// POST /api/shared/delete
struct SharedDelete {
    std::string chat;      // required
    int64_t seq = 0;       // required
    bool for_all = false;  // default false
    bool operator==(const SharedDelete&) const = default;
};

// POST /api/shared/full-send
struct SharedFullSend {
    std::string chat;  // required
    bool on = false;   // required
    bool operator==(const SharedFullSend&) const = default;
};

}  // namespace corvane
