// The JSON bodies the account service reads and the answers it writes, one record each (field tables
// in service_records.cpp), and the service's settings file. Members are named as the node's account
// client sends and reads them.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_service/account_service.hpp"

namespace corvane::account_service {

// The body read into R: a JSON object whose members fit R. Throws Error 400 with the reading fault
// ("email: invalid type: null, expected a string"), never with the body itself.
template <class R>
R read_body(std::string_view body);

// R as compact JSON text.
template <class R>
std::string answer_text(const R& record);

// ---- bodies ----

struct Empty {};

struct SignupCodeReq {
    std::string email;
    std::string invite;
};

struct SignupReq {
    std::string name;
    std::string email;
    std::string password;
    bool share_chats = true;
    std::string device;
    std::string terms;
    std::string invite;
    std::string email_code;
    std::string node_id;
    std::string platform;
    std::string device_key;  // the device's own secret: a known device is let in again only with it
};

struct LoginReq {
    std::string email;
    std::string password;
    std::string device;
    std::string node_id;
    std::string platform;
    std::string device_key;  // the device's own secret: a known device is let in again only with it
};

struct LoginCodeReq {
    std::string pending;
    std::string code;
    std::string device;
    std::string node_id;
    std::string platform;
    std::string device_key;  // the device's own secret: a known device is let in again only with it
};

struct EmailReq {
    std::string email;
};

struct ResetReq {
    std::string email;
    std::string code;
    std::string password;
};

struct PasswordReq {
    std::string password;
};

struct CodeReq {
    std::string code;
};

struct TotpDisableReq {
    std::string code;
    std::string password;
};

struct NodeIdReq {
    std::string node_id;
};

struct RenameReq {
    std::string node_id;
    std::string name;
};

struct DecideReq {
    std::string id;
    bool approve = false;
    int64_t number = 0;
};

struct OnReq {
    bool on = false;
};

struct EventsReq {
    int64_t since = 0;
    std::string node_id;
};

struct UpdateReq {
    std::optional<std::string> name;
    std::optional<bool> share_chats;
    std::optional<std::string> password;
    std::optional<std::string> current_password;
};

struct NodeRegisterReq {
    std::string node_id;
    std::string name;
    uint32_t port = 0;
    std::vector<std::string> addresses;
    std::string wrapped_key;
    std::string version;
    std::string platform;
};

struct NoteReq {
    std::string note;
};

struct NotifyReq {
    std::string feature;
    bool leave = false;
};

struct MailListReq {
    std::string node_id;
};

struct MailItemReq {
    std::string node_id;
    std::string name;
};

struct MailPutReq {
    std::string to;
    std::string name;
    std::string data;
};

struct BackupBeginReq {
    uint64_t size = 0;
    uint32_t parts = 0;
    std::string sha256;
};

struct BackupEndReq {
    std::string id;
    std::string note;
};

struct TunnelRequestReq {
    std::string node_id;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string upload;  // a body sent before in parts (tunnel_upload), taken in place of `body`
};

// One part of a request body too big for one call, the parts in order: base64 text that joins
// into the body's base64 (each part but the last a whole number of 3-byte groups).
struct TunnelUploadReq {
    std::string node_id;
    std::string upload;  // empty for the first part
    std::string body;
};

// A relayed request as the serving computer's poll hands it on.
struct RelayedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct TunnelMoreReq {
    std::string id;
    int64_t after = -1;
};

struct TunnelRespondReq {
    std::string id;
    uint32_t seq = 0;
    int64_t status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    bool done = false;
};

struct PeopleInviteReq {
    std::string to;
    std::string email;
};

struct PeopleAnswerReq {
    std::string account;
    bool accept = false;
};

struct PeopleRemoveReq {
    std::string account;
    std::string email;
};

struct HandleReq {
    std::string handle;
};

struct PeopleKeys {
    std::string public_key;  // "public"
    std::string sealed_private;
};

struct Wrap {
    std::string account;
    std::string wrapped;
};

struct SharedCreateReq {
    std::string id;
    std::string title_sealed;
    std::vector<Wrap> wraps;
    int64_t others_from_seq = 0;
};

struct SharedAddReq {
    std::string chat;
    std::vector<Wrap> wraps;
    bool history = false;
};

struct SharedPostReq {
    std::string chat;
    std::string kind;
    int64_t key_version = 0;
    std::string body;
};

struct SharedSinceReq {
    std::string chat;
    int64_t after = 0;
};

struct SharedRemoveReq {
    std::string chat;
    std::string account;
    std::vector<Wrap> wraps;
};

struct SharedDeleteReq {
    std::string chat;
    int64_t seq = 0;
};

struct ReportReq {
    std::string platform;
    std::string text;
    std::string version;
};

struct SupportReq {
    std::string audio;
    std::string device;
    std::string page;
    std::string picture;
    std::string platform;
    std::string text;
    std::string version;
};

// ---- answers ----

struct Ok {
    bool ok = true;
};

struct StatusAnswer {
    std::string signup;
};

struct SentAnswer {
    bool ok = true;
    bool sent = false;           // an e-mail went out
    bool shown_on_host = false;  // no mail server: the code shows on the computer that runs the service
};

struct AccountInfo {
    std::string id;
    std::string email;
    std::string name;
    bool share_chats = true;
    std::optional<std::string> handle;
    bool owner = false;
    int64_t created = 0;
};

struct ApprovalDevice {
    std::string node_id;
    std::string name;
    bool online = false;
};

struct ApprovalState {
    std::string id;
    std::string status;  // "waiting", "approved", "denied", "none"
    int64_t number = 0;
    std::vector<ApprovalDevice> devices;
    std::string target;
};

struct SignInAnswer {
    bool ok = true;
    std::string token;
    AccountInfo account;
    std::optional<ApprovalState> pending;  // left out unless the sign-in waits for approval
};

struct SecondStepAnswer {
    bool ok = true;
    bool second_step = true;
    std::string pending;
};

struct ApprovalDone {
    bool ok = true;
    std::string status;
};

struct ApproveSetting {
    bool ok = true;
    bool approve_new = true;
};

struct EventData {
    std::optional<std::string> approved_by;
    std::optional<std::string> name;
    std::optional<std::string> node_id;
};

struct EventEntry {
    int64_t id = 0;
    std::string kind;
    int64_t created = 0;
    EventData data;
};

struct ApprovalAsk {
    std::string id;
    std::string name;
    std::string kind;
};

struct EventsAnswer {
    std::vector<ApprovalAsk> approvals;
    std::vector<EventEntry> events;
    int64_t last = 0;
    std::optional<std::string> release;
};

struct UpdateAnswer {
    bool ok = true;
    AccountInfo account;
};

struct DeviceEntry {
    std::string node_id;
    std::string name;
    std::string kind;
    std::string state;  // "connected", "pending", "old", "signed_out"
    bool online = false;
    bool this_device = false;  // "this"
    int64_t last_seen = 0;
    std::string version;
    std::string platform;
};

struct DevicesAnswer {
    std::vector<DeviceEntry> devices;
    bool approve_new = true;
};

struct RenameAnswer {
    bool ok = true;
    std::string name;
};

struct NodeEntry {
    std::string node_id;
    std::string name;
    std::string kind;
    std::string wrapped_key;
    std::vector<std::string> addresses;
    bool online = false;
    std::string version;
    std::string platform;
};

struct NodesAnswer {
    std::vector<NodeEntry> nodes;
};

struct RegisterAnswer {
    bool ok = true;
    std::string display_name;
};

struct InvitesAllowed {
    bool allowed = false;
};

struct MeAnswer {
    AccountInfo account;
    InvitesAllowed invites;
};

struct InviteCode {
    std::string code;
    bool used = false;
    bool disabled = false;
    int64_t expires = 0;
    std::string note;
};

struct InvitesInfo {
    int64_t remaining = 0;
    std::vector<InviteCode> codes;
};

struct InviteList {
    InvitesInfo invites;
    std::vector<InviteCode> codes;
};

struct InviteMade {
    bool ok = true;
    std::vector<InviteCode> codes;
};

struct TotpStatus {
    bool enabled = false;
    int64_t since = 0;
    int64_t recovery_left = 0;
};

struct TotpBegun {
    std::string secret;
    std::string uri;
};

struct TotpConfirmed {
    bool ok = true;
    std::vector<std::string> recovery;
};

struct NotifyStatus {
    std::vector<std::string> features;
};

struct NotifyAnswer {
    bool ok = true;
    std::vector<std::string> features;
};

struct HookUrl {
    std::string url;
};

struct HookItem {
    std::string body;
};

struct HookDrain {
    std::vector<HookItem> events;
};

struct ContentAnswer {
    std::map<std::string, std::string> items;
    int64_t version = 0;
};

struct MailList {
    std::vector<std::string> items;
};

struct MailData {
    std::string data;
};

struct BackupBegun {
    std::string id;
};

struct BackupStored {
    bool ok = true;
    uint64_t size = 0;
    int64_t updated = 0;
};

struct BackupDescription {
    uint64_t size = 0;
    int64_t updated = 0;
    std::string note;
};

struct BackupInfo {
    std::optional<BackupDescription> backup;
    uint64_t max_bytes = 0;
};

struct TunnelChunk {
    int64_t seq = 0;
    int64_t status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    bool done = false;
};

struct TunnelOpened {
    std::string id;
    std::vector<TunnelChunk> chunks;
};

struct TunnelChunks {
    std::vector<TunnelChunk> chunks;
};

struct TunnelAsk {
    std::string id;
    std::string request;  // compact JSON: {method, path, headers, body}
};

struct TunnelPoll {
    std::vector<TunnelAsk> requests;
};

struct TunnelUploaded {
    std::string upload;
};

struct Person {
    std::string account;
    std::string state;  // "accepted", "outgoing", "incoming", "emailed"
    std::optional<std::string> name;
    std::optional<std::string> handle;
    std::optional<std::string> email;
    std::optional<std::string> public_key;  // "public"
};

struct PeopleList {
    std::optional<std::string> handle;
    std::vector<Person> people;
};

struct PeopleInvited {
    bool ok = true;
    std::string state;
    std::optional<std::string> name;
};

struct HandleAnswer {
    bool ok = true;
    std::string handle;
};

struct KeysExist {
    bool ok = true;
    bool exists = false;
};

struct Member {
    std::string account;
    std::optional<std::string> name;
    std::optional<std::string> handle;
    std::optional<std::string> public_key;  // "public"
};

struct WrapEntry {
    int64_t key_version = 0;
    std::string wrapped;
};

struct SharedChatEntry {
    std::string id;
    std::string owner;
    std::vector<Member> members;
    std::vector<Member> former;
    std::string title_sealed;
    int64_t key_version = 1;
    std::vector<WrapEntry> wraps;
    int64_t last_seq = 0;
};

struct SharedList {
    std::string me;
    std::vector<SharedChatEntry> chats;
};

struct SharedPosted {
    bool ok = true;
    bool rekey = false;
    int64_t seq = 0;
};

struct SharedMessage {
    int64_t seq = 0;
    std::string kind;
    int64_t key_version = 1;
    std::string body;
    std::string sender;
    int64_t created = 0;
};

struct SharedMessages {
    std::vector<SharedMessage> messages;
    std::vector<int64_t> deleted;
};

struct ExportAnswer {
    AccountInfo account;
    std::vector<DeviceEntry> devices;
    std::vector<Person> people;
    std::vector<InviteCode> invites;
    std::optional<BackupDescription> backup;
    std::vector<std::string> notify;
    int64_t shared_chats = 0;
    int64_t exported = 0;
};

struct HostCodes {
    std::vector<HostCode> codes;
};

struct ModelList {
    std::string object = "list";
    std::vector<std::string> data;
};

}  // namespace corvane::account_service
