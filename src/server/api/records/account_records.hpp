// The request bodies of the account routes (POST /api/account/...). Each reads with
// read_json_body<R>() (record/json_body.hpp) as a JSON object or in the array form, members in the
// declared order below; a body that does not read is refused with 422 before the handler runs.
//
// No record trims, shortens or checks a text: passwords and codes are taken exactly as sent, and
// whether a value means anything (a node id, a code, a backup file) is the handler's or the
// account service's judgement.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// POST /api/account/signup-code: has the service e-mail a sign-up code.
struct SignupCodeBody {
    std::string email;   // required
    std::string invite;  // default empty
    bool operator==(const SignupCodeBody&) const = default;
};

// POST /api/account/signup. In the array form the leading `email_code` keeps its element's place.
struct SignupBody {
    std::string email_code;   // default empty
    std::string name;         // required
    std::string email;        // required
    std::string password;     // required
    bool share_chats = true;  // default true
    std::string device;       // default empty: the handler sends this computer's name
    std::string terms;        // default empty: the handler refuses it
    std::string invite;       // default empty
    bool operator==(const SignupBody&) const = default;
};

// POST /api/account/login
struct LoginBody {
    std::string email;     // required
    std::string password;  // required
    std::string device;    // default empty: this computer's name
    bool operator==(const LoginBody&) const = default;
};

// POST /api/account/login-code: the second step. `password` is not sent to the service; the
// account keys are made from it once the code is accepted.
struct LoginCodeBody {
    std::string pending;   // required
    std::string code;      // required
    std::string password;  // required
    std::string device;    // default empty
    bool operator==(const LoginCodeBody&) const = default;
};

// POST /api/account/devices/signout and /api/account/approval/target
struct DeviceId {
    std::string node_id;  // required
    bool operator==(const DeviceId&) const = default;
};

// POST /api/account/approval/code
struct Code {
    std::string code;  // required
    bool operator==(const Code&) const = default;
};

// POST /api/account/approval/decide
struct Decide {
    std::string id;      // required
    bool approve = false;  // required
    int64_t number = 0;  // default 0
    bool operator==(const Decide&) const = default;
};

// POST /api/account/approve-setting
struct OnOff {
    bool on = false;  // required
    bool operator==(const OnOff&) const = default;
};

// POST /api/account/devices/rename
struct DeviceRename {
    std::string node_id;  // required
    std::string name;     // required
    bool operator==(const DeviceRename&) const = default;
};

// POST /api/account/nodes/forget
struct NodeForget {
    std::string node_id;  // required
    bool operator==(const NodeForget&) const = default;
};

// POST /api/account/totp/begin, /confirm and /disable; each route uses only some members.
struct TotpBody {
    std::string password;  // default empty
    std::string code;      // default empty
    bool operator==(const TotpBody&) const = default;
};

// POST /api/account/reset-request
struct ResetReq {
    std::string email;  // required
    bool operator==(const ResetReq&) const = default;
};

// POST /api/account/reset
struct ResetBody {
    std::string email;     // required
    std::string code;      // required
    std::string password;  // required
    bool operator==(const ResetBody&) const = default;
};

// POST /api/account/local: a member that is none leaves its setting unchanged. The array form
// needs all three elements, null standing for none.
struct LocalBody {
    std::optional<std::string> name;  // optional
    std::optional<bool> report_errors;  // optional
    std::optional<bool> backup;         // optional
    bool operator==(const LocalBody&) const = default;
};

// POST /api/account/backup/local/restore
struct LocalRestoreBody {
    std::string file;                     // required
    std::optional<std::string> password;  // of the account that made the backup, when the stored key does not open it
    bool operator==(const LocalRestoreBody&) const = default;
};

// POST /api/account/backup/restore (an empty body counts as {})
struct CloudRestoreBody {
    std::optional<std::string> password;  // as LocalRestoreBody's
    bool operator==(const CloudRestoreBody&) const = default;
};

// POST /api/account/unlock
struct Unlock {
    std::string password;  // required
    bool operator==(const Unlock&) const = default;
};

// POST /api/account/service: the address of the computer (or server) whose account service this
// computer signs in at; empty: this computer's own.
struct ServiceAddress {
    std::string address;  // required
    bool operator==(const ServiceAddress&) const = default;
};

// POST /api/account/delete
struct DeleteBody {
    std::string password;  // required
    bool operator==(const DeleteBody&) const = default;
};

// POST /api/account/report
struct ReportBody {
    std::string text;  // required
    bool operator==(const ReportBody&) const = default;
};

// POST /api/account/support (a body limit of its own, kAccountSupportBodyLimit); every member may
// be empty, and the data URLs are passed on unopened.
struct SupportBody {
    std::string text;     // default empty
    std::string picture;  // default empty: a data URL of a JPEG image
    std::string audio;    // default empty: a data URL of a WAV recording
    std::string page;     // default empty
    bool operator==(const SupportBody&) const = default;
};

// The body limit of POST /api/account/support: room for a screen picture and a two-minute
// recording as data URLs. Every other account route keeps the general limit.
inline constexpr uint64_t kAccountSupportBodyLimit = 9'437'184;

}  // namespace corvane
