// Field tables of the account service's bodies, answers and settings file.
#include "account_service/service_records.hpp"

#include <filesystem>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/record/record_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane::rec {

using namespace corvane::account_service;

// Each table ties the name used in the JSON or TOML text to a member pointer. The quoted name is
// the contract with clients and with service.toml: a C++ member can be renamed freely as long as
// its quoted name stays, while changing the quoted name changes the format. Two names differ from
// their members because they are C++ keywords: "public" stands for public_key and "this" for
// this_device. The tables sit in corvane::rec while the records live in corvane::account_service,
// which is why the using directive above is needed. A member added to a struct without a line here
// has no name in the text.
CVN_RECORD(SmtpSettings, field("host", &SmtpSettings::host), field("port", &SmtpSettings::port),
           field("user", &SmtpSettings::user), field("password", &SmtpSettings::password),
           field("from", &SmtpSettings::from))
CVN_RECORD(ServiceSettings, field("signup", &ServiceSettings::signup), field("public_url", &ServiceSettings::public_url),
           field("approve_new", &ServiceSettings::approve_new),
           field("backup_max_bytes", &ServiceSettings::backup_max_bytes),
           field("mailbox_max_bytes", &ServiceSettings::mailbox_max_bytes),
           field("hook_box_max_bytes", &ServiceSettings::hook_box_max_bytes),
           field("tunnel_max_bytes", &ServiceSettings::tunnel_max_bytes),
           field("invites_per_account", &ServiceSettings::invites_per_account),
           field("hold_seconds", &ServiceSettings::hold_seconds), field("smtp", &ServiceSettings::smtp))

// ---- bodies ----
CVN_RECORD(SignupCodeReq, required("email", &SignupCodeReq::email), field("invite", &SignupCodeReq::invite))
CVN_RECORD(SignupReq, required("name", &SignupReq::name), required("email", &SignupReq::email),
           required("password", &SignupReq::password), field("share_chats", &SignupReq::share_chats),
           field("device", &SignupReq::device), field("terms", &SignupReq::terms), field("invite", &SignupReq::invite),
           field("email_code", &SignupReq::email_code), field("node_id", &SignupReq::node_id),
           field("platform", &SignupReq::platform), field("device_key", &SignupReq::device_key))
CVN_RECORD(LoginReq, required("email", &LoginReq::email), required("password", &LoginReq::password),
           field("device", &LoginReq::device), field("node_id", &LoginReq::node_id),
           field("platform", &LoginReq::platform), field("device_key", &LoginReq::device_key))
CVN_RECORD(LoginCodeReq, required("pending", &LoginCodeReq::pending), required("code", &LoginCodeReq::code),
           field("device", &LoginCodeReq::device), field("node_id", &LoginCodeReq::node_id),
           field("platform", &LoginCodeReq::platform), field("device_key", &LoginCodeReq::device_key))
CVN_RECORD(EmailReq, required("email", &EmailReq::email))
CVN_RECORD(ResetReq, required("email", &ResetReq::email), required("code", &ResetReq::code),
           required("password", &ResetReq::password))
CVN_RECORD(PasswordReq, field("password", &PasswordReq::password))
CVN_RECORD(CodeReq, field("code", &CodeReq::code))
CVN_RECORD(TotpDisableReq, field("code", &TotpDisableReq::code), field("password", &TotpDisableReq::password))
CVN_RECORD(NodeIdReq, field("node_id", &NodeIdReq::node_id))
CVN_RECORD(RenameReq, required("node_id", &RenameReq::node_id), required("name", &RenameReq::name))
CVN_RECORD(DecideReq, required("id", &DecideReq::id), required("approve", &DecideReq::approve),
           field("number", &DecideReq::number))
CVN_RECORD(OnReq, required("on", &OnReq::on))
CVN_RECORD(EventsReq, field("since", &EventsReq::since), field("node_id", &EventsReq::node_id))
CVN_RECORD(UpdateReq, field("name", &UpdateReq::name), field("share_chats", &UpdateReq::share_chats),
           field("password", &UpdateReq::password), field("current_password", &UpdateReq::current_password))
CVN_RECORD(NodeRegisterReq, required("node_id", &NodeRegisterReq::node_id), field("name", &NodeRegisterReq::name),
           field("port", &NodeRegisterReq::port), field("addresses", &NodeRegisterReq::addresses),
           field("wrapped_key", &NodeRegisterReq::wrapped_key), field("version", &NodeRegisterReq::version),
           field("platform", &NodeRegisterReq::platform))
CVN_RECORD(NoteReq, field("note", &NoteReq::note))
CVN_RECORD(NotifyReq, required("feature", &NotifyReq::feature), field("leave", &NotifyReq::leave))
CVN_RECORD(MailListReq, required("node_id", &MailListReq::node_id))
CVN_RECORD(MailItemReq, required("node_id", &MailItemReq::node_id), required("name", &MailItemReq::name))
CVN_RECORD(MailPutReq, required("to", &MailPutReq::to), required("name", &MailPutReq::name),
           required("data", &MailPutReq::data))
CVN_RECORD(BackupBeginReq, required("size", &BackupBeginReq::size), required("parts", &BackupBeginReq::parts),
           required("sha256", &BackupBeginReq::sha256))
CVN_RECORD(BackupEndReq, required("id", &BackupEndReq::id), field("note", &BackupEndReq::note))
CVN_RECORD(TunnelRequestReq, required("node_id", &TunnelRequestReq::node_id), field("method", &TunnelRequestReq::method),
           required("path", &TunnelRequestReq::path), field("headers", &TunnelRequestReq::headers),
           field("body", &TunnelRequestReq::body), field("upload", &TunnelRequestReq::upload))
CVN_RECORD(TunnelUploadReq, required("node_id", &TunnelUploadReq::node_id), field("upload", &TunnelUploadReq::upload),
           required("body", &TunnelUploadReq::body))
CVN_RECORD(RelayedRequest, field("method", &RelayedRequest::method), field("path", &RelayedRequest::path),
           field("headers", &RelayedRequest::headers), field("body", &RelayedRequest::body))
CVN_RECORD(TunnelMoreReq, required("id", &TunnelMoreReq::id), field("after", &TunnelMoreReq::after))
CVN_RECORD(TunnelRespondReq, required("id", &TunnelRespondReq::id), required("seq", &TunnelRespondReq::seq),
           field("status", &TunnelRespondReq::status), field("headers", &TunnelRespondReq::headers),
           field("body", &TunnelRespondReq::body), field("done", &TunnelRespondReq::done))
CVN_RECORD(PeopleInviteReq, required("to", &PeopleInviteReq::to), field("email", &PeopleInviteReq::email))
CVN_RECORD(PeopleAnswerReq, required("account", &PeopleAnswerReq::account), required("accept", &PeopleAnswerReq::accept))
CVN_RECORD(PeopleRemoveReq, field("account", &PeopleRemoveReq::account), field("email", &PeopleRemoveReq::email))
CVN_RECORD(HandleReq, required("handle", &HandleReq::handle))
CVN_RECORD(PeopleKeys, required("public", &PeopleKeys::public_key), required("sealed_private", &PeopleKeys::sealed_private))
CVN_RECORD(Wrap, required("account", &Wrap::account), required("wrapped", &Wrap::wrapped))
CVN_RECORD(SharedCreateReq, required("id", &SharedCreateReq::id), required("title_sealed", &SharedCreateReq::title_sealed),
           required("wraps", &SharedCreateReq::wraps), field("others_from_seq", &SharedCreateReq::others_from_seq))
CVN_RECORD(SharedAddReq, required("chat", &SharedAddReq::chat), field("wraps", &SharedAddReq::wraps),
           field("history", &SharedAddReq::history))
CVN_RECORD(SharedPostReq, required("chat", &SharedPostReq::chat), required("kind", &SharedPostReq::kind),
           required("key_version", &SharedPostReq::key_version), required("body", &SharedPostReq::body))
CVN_RECORD(SharedSinceReq, required("chat", &SharedSinceReq::chat), field("after", &SharedSinceReq::after))
CVN_RECORD(SharedRemoveReq, required("chat", &SharedRemoveReq::chat), required("account", &SharedRemoveReq::account),
           field("wraps", &SharedRemoveReq::wraps))
CVN_RECORD(SharedDeleteReq, required("chat", &SharedDeleteReq::chat), required("seq", &SharedDeleteReq::seq))
CVN_RECORD(ReportReq, field("platform", &ReportReq::platform), required("text", &ReportReq::text),
           field("version", &ReportReq::version))
CVN_RECORD(SupportReq, field("audio", &SupportReq::audio), field("device", &SupportReq::device),
           field("page", &SupportReq::page), field("picture", &SupportReq::picture),
           field("platform", &SupportReq::platform), field("text", &SupportReq::text),
           field("version", &SupportReq::version))

// ---- answers ----
CVN_RECORD(Ok, field("ok", &Ok::ok))
CVN_RECORD(StatusAnswer, field("signup", &StatusAnswer::signup))
CVN_RECORD(SentAnswer, field("ok", &SentAnswer::ok), field("sent", &SentAnswer::sent),
           field("shown_on_host", &SentAnswer::shown_on_host))
CVN_RECORD(AccountInfo, field("id", &AccountInfo::id), field("email", &AccountInfo::email),
           field("name", &AccountInfo::name), field("share_chats", &AccountInfo::share_chats),
           field("handle", &AccountInfo::handle), field("owner", &AccountInfo::owner),
           field("created", &AccountInfo::created))
CVN_RECORD(ApprovalDevice, field("node_id", &ApprovalDevice::node_id), field("name", &ApprovalDevice::name),
           field("online", &ApprovalDevice::online))
CVN_RECORD(ApprovalState, field("id", &ApprovalState::id), field("status", &ApprovalState::status),
           field("number", &ApprovalState::number), field("devices", &ApprovalState::devices),
           field("target", &ApprovalState::target))
CVN_RECORD(SignInAnswer, field("ok", &SignInAnswer::ok), field("token", &SignInAnswer::token),
           field("account", &SignInAnswer::account), omit_in_json("pending", &SignInAnswer::pending))
CVN_RECORD(SecondStepAnswer, field("ok", &SecondStepAnswer::ok), field("second_step", &SecondStepAnswer::second_step),
           field("pending", &SecondStepAnswer::pending))
CVN_RECORD(ApprovalDone, field("ok", &ApprovalDone::ok), field("status", &ApprovalDone::status))
CVN_RECORD(ApproveSetting, field("ok", &ApproveSetting::ok), field("approve_new", &ApproveSetting::approve_new))
CVN_RECORD(EventData, omit_in_json("approved_by", &EventData::approved_by), omit_in_json("name", &EventData::name),
           omit_in_json("node_id", &EventData::node_id))
CVN_RECORD(EventEntry, field("id", &EventEntry::id), field("kind", &EventEntry::kind),
           field("created", &EventEntry::created), field("data", &EventEntry::data))
CVN_RECORD(ApprovalAsk, field("id", &ApprovalAsk::id), field("name", &ApprovalAsk::name), field("kind", &ApprovalAsk::kind))
CVN_RECORD(EventsAnswer, field("approvals", &EventsAnswer::approvals), field("events", &EventsAnswer::events),
           field("last", &EventsAnswer::last), field("release", &EventsAnswer::release))
CVN_RECORD(UpdateAnswer, field("ok", &UpdateAnswer::ok), field("account", &UpdateAnswer::account))
CVN_RECORD(DeviceEntry, field("node_id", &DeviceEntry::node_id), field("name", &DeviceEntry::name),
           field("kind", &DeviceEntry::kind), field("state", &DeviceEntry::state), field("online", &DeviceEntry::online),
           field("this", &DeviceEntry::this_device), field("last_seen", &DeviceEntry::last_seen),
           field("version", &DeviceEntry::version), field("platform", &DeviceEntry::platform))
CVN_RECORD(DevicesAnswer, field("devices", &DevicesAnswer::devices), field("approve_new", &DevicesAnswer::approve_new))
CVN_RECORD(RenameAnswer, field("ok", &RenameAnswer::ok), field("name", &RenameAnswer::name))
CVN_RECORD(NodeEntry, field("node_id", &NodeEntry::node_id), field("name", &NodeEntry::name),
           field("kind", &NodeEntry::kind), field("wrapped_key", &NodeEntry::wrapped_key),
           field("addresses", &NodeEntry::addresses), field("online", &NodeEntry::online),
           field("version", &NodeEntry::version), field("platform", &NodeEntry::platform))
CVN_RECORD(NodesAnswer, field("nodes", &NodesAnswer::nodes))
CVN_RECORD(RegisterAnswer, field("ok", &RegisterAnswer::ok), field("display_name", &RegisterAnswer::display_name))
CVN_RECORD(InvitesAllowed, field("allowed", &InvitesAllowed::allowed))
CVN_RECORD(MeAnswer, field("account", &MeAnswer::account), field("invites", &MeAnswer::invites))
CVN_RECORD(InviteCode, field("code", &InviteCode::code), field("used", &InviteCode::used),
           field("disabled", &InviteCode::disabled), field("expires", &InviteCode::expires),
           field("note", &InviteCode::note))
CVN_RECORD(InvitesInfo, field("remaining", &InvitesInfo::remaining), field("codes", &InvitesInfo::codes))
CVN_RECORD(InviteList, field("invites", &InviteList::invites), field("codes", &InviteList::codes))
CVN_RECORD(InviteMade, field("ok", &InviteMade::ok), field("codes", &InviteMade::codes))
CVN_RECORD(TotpStatus, field("enabled", &TotpStatus::enabled), field("since", &TotpStatus::since),
           field("recovery_left", &TotpStatus::recovery_left))
CVN_RECORD(TotpBegun, field("secret", &TotpBegun::secret), field("uri", &TotpBegun::uri))
CVN_RECORD(TotpConfirmed, field("ok", &TotpConfirmed::ok), field("recovery", &TotpConfirmed::recovery))
CVN_RECORD(NotifyStatus, field("features", &NotifyStatus::features))
CVN_RECORD(NotifyAnswer, field("ok", &NotifyAnswer::ok), field("features", &NotifyAnswer::features))
CVN_RECORD(HookUrl, field("url", &HookUrl::url))
CVN_RECORD(HookItem, field("body", &HookItem::body))
CVN_RECORD(HookDrain, field("events", &HookDrain::events))
CVN_RECORD(ContentAnswer, field("items", &ContentAnswer::items), field("version", &ContentAnswer::version))
CVN_RECORD(MailList, field("items", &MailList::items))
CVN_RECORD(MailData, field("data", &MailData::data))
CVN_RECORD(BackupBegun, field("id", &BackupBegun::id))
CVN_RECORD(BackupStored, field("ok", &BackupStored::ok), field("size", &BackupStored::size),
           field("updated", &BackupStored::updated))
CVN_RECORD(BackupDescription, field("size", &BackupDescription::size), field("updated", &BackupDescription::updated),
           field("note", &BackupDescription::note))
CVN_RECORD(BackupInfo, field("backup", &BackupInfo::backup), field("max_bytes", &BackupInfo::max_bytes))
CVN_RECORD(TunnelChunk, field("seq", &TunnelChunk::seq), field("status", &TunnelChunk::status),
           field("headers", &TunnelChunk::headers), field("body", &TunnelChunk::body), field("done", &TunnelChunk::done))
CVN_RECORD(TunnelOpened, field("id", &TunnelOpened::id), field("chunks", &TunnelOpened::chunks))
CVN_RECORD(TunnelChunks, field("chunks", &TunnelChunks::chunks))
CVN_RECORD(TunnelAsk, field("id", &TunnelAsk::id), json_text("request", &TunnelAsk::request))
CVN_RECORD(TunnelPoll, field("requests", &TunnelPoll::requests))
CVN_RECORD(TunnelUploaded, field("upload", &TunnelUploaded::upload))
CVN_RECORD(Person, field("account", &Person::account), field("state", &Person::state), field("name", &Person::name),
           field("handle", &Person::handle), field("email", &Person::email), field("public", &Person::public_key))
CVN_RECORD(PeopleList, field("handle", &PeopleList::handle), field("people", &PeopleList::people))
CVN_RECORD(PeopleInvited, field("ok", &PeopleInvited::ok), field("state", &PeopleInvited::state),
           field("name", &PeopleInvited::name))
CVN_RECORD(HandleAnswer, field("ok", &HandleAnswer::ok), field("handle", &HandleAnswer::handle))
CVN_RECORD(KeysExist, field("ok", &KeysExist::ok), field("exists", &KeysExist::exists))
CVN_RECORD(Member, field("account", &Member::account), field("name", &Member::name), field("handle", &Member::handle),
           field("public", &Member::public_key))
CVN_RECORD(WrapEntry, field("key_version", &WrapEntry::key_version), field("wrapped", &WrapEntry::wrapped))
CVN_RECORD(SharedChatEntry, field("id", &SharedChatEntry::id), field("owner", &SharedChatEntry::owner),
           field("members", &SharedChatEntry::members), field("former", &SharedChatEntry::former),
           field("title_sealed", &SharedChatEntry::title_sealed), field("key_version", &SharedChatEntry::key_version),
           field("wraps", &SharedChatEntry::wraps), field("last_seq", &SharedChatEntry::last_seq))
CVN_RECORD(SharedList, field("me", &SharedList::me), field("chats", &SharedList::chats))
CVN_RECORD(SharedPosted, field("ok", &SharedPosted::ok), field("rekey", &SharedPosted::rekey),
           field("seq", &SharedPosted::seq))
CVN_RECORD(SharedMessage, field("seq", &SharedMessage::seq), field("kind", &SharedMessage::kind),
           field("key_version", &SharedMessage::key_version), field("body", &SharedMessage::body),
           field("sender", &SharedMessage::sender), field("created", &SharedMessage::created))
CVN_RECORD(SharedMessages, field("messages", &SharedMessages::messages), field("deleted", &SharedMessages::deleted))
CVN_RECORD(ExportAnswer, field("account", &ExportAnswer::account), field("devices", &ExportAnswer::devices),
           field("people", &ExportAnswer::people), field("invites", &ExportAnswer::invites),
           field("backup", &ExportAnswer::backup), field("notify", &ExportAnswer::notify),
           field("shared_chats", &ExportAnswer::shared_chats), field("exported", &ExportAnswer::exported))
CVN_RECORD(HostCode, field("email", &HostCode::email), field("purpose", &HostCode::purpose),
           field("code", &HostCode::code), field("expires", &HostCode::expires))
CVN_RECORD(HostCodes, field("codes", &HostCodes::codes))
CVN_RECORD(ModelList, field("object", &ModelList::object), field("data", &ModelList::data))

}  // namespace corvane::rec

namespace corvane::account_service {

// Reads one record from a request body and turns a reading fault into a client error. The header
// only declares this template, so other source files can use it just for the types instantiated at
// the end of this file; with another type they compile but fail to link. It is a second, typed
// reading: check_json_body proves that the body is one JSON object and throws its parsed value
// away, and this function parses the text again to fit it to R.
template <class R>
R read_body(std::string_view body) {
    // Only Error is translated. An exception of another type, such as std::bad_alloc, passes
    // through unchanged, so it is not reported to the client as a fault in its request.
    try {
        // R is deduced from nothing, so the caller names it, as in read_body<LoginReq>(text). The
        // records instantiated below hold their text in std::string members and not in views, so
        // the result does not depend on the body buffer once the call has returned.
        return read_json_document<R>(body);
    } catch (const Error& e) {
        // Whatever status the inner Error had is replaced by 400, and only its text is kept. The
        // prefix is the one check_json_body uses, so a syntax fault and a member that does not fit
        // begin alike for the client. A null e-mail, for example, gives "The request did not read:
        // email: invalid type: null, expected a string". The inner text reaches the client, so a
        // reader's message that quoted the body would be sent back with it.
        throw Error(std::string("The request did not read: ") + e.what(), 400);
    }
}

// Writes a record through its field table. Like read_body it is defined only in this file, so an
// answer type needs both a table above and a line in the answer list below before another source
// file can use it. Nothing is caught here: an Error raised while writing keeps its own text and
// status and is not turned into a 400, because an answer that cannot be written is no fault of the
// request.
template <class R>
std::string answer_text(const R& record) {
    // R is deduced from the argument, so callers need not name it, but it is the static type that
    // picks the table: the exact record type must be passed, not something that merely converts to
    // it.
    return record_to_json_text(record);
}

// Wraps the list in a HostCodes record, so the text is a JSON object with the list under "codes"
// and not a bare array. The braces copy the vector into a temporary, which leaves the caller's
// list untouched. HostCodes has no line in the answer list below because this function calls
// record_to_json_text directly, in the same file as the table, and callers see only a plain
// function.
std::string host_codes_text(const std::vector<HostCode>& codes) { return record_to_json_text(HostCodes{codes}); }

// Reads service.toml from the given directory and ends in one of three ways: no file gives the
// built-in defaults, a file that reads well gives its settings, and a file that does not read or
// names an unknown signup mode throws. A broken file never falls back to the defaults, since that
// could start the service with another signup mode than the one written down. The errors built
// here carry the file's path and no explicit status, unlike those of read_body, because they
// concern the host's own file and not a request.
ServiceSettings load_service_settings(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "service.toml";
    // This stands outside the try below, so an exception thrown while the file is being read
    // leaves as it is, without the path put in front. The try covers only the conversion of the
    // text into a record.
    std::optional<std::string> text = read_file_if_exists(file);
    // Only an empty optional counts as a missing file. Text of zero length is still a file and
    // goes on to the TOML reader and the signup check. The defaults returned here skip that check,
    // so the default of signup has to be one of the three modes already.
    if (!text) return ServiceSettings{};
    ServiceSettings settings;
    try {
        // The assignment replaces the whole record, so a value set on settings before this line
        // would be lost. A default for a key that the file leaves out has to come from the
        // reader's result, not from here. If the reader throws, the function leaves through the
        // catch and no half-filled record is returned.
        settings = record_from_toml<ServiceSettings>(*text);
    } catch (const Error& e) {
        // Puts the path in front of the reader's message, so that whoever runs the service can
        // tell which file to correct. With a directory of /srv/acc, for example, the text begins
        // with "/srv/acc/service.toml: ". A new Error is built from the message alone, so a status
        // the first one may have had is not carried over.
        throw Error(file.string() + ": " + e.what());
    }
    // The reader can tell that signup is text but not which words are allowed, so the modes are
    // checked here. The comparison is exact: "Open" or "open " is refused just like a misspelling.
    // The check comes after the try, and therefore writes the path itself; inside the try the
    // catch would put the path in front a second time. A new mode must be added both to this
    // condition and to the message. The other settings are returned as they were read.
    if (settings.signup != "open" && settings.signup != "invite" && settings.signup != "closed")
        throw Error(file.string() + ": signup is \"open\", \"invite\" or \"closed\"");
    return settings;
}

// Explicit instantiation makes the compiler emit read_body for R in this file, which is what the
// declaration in the header links against. It has to stand below the template's definition, since
// a template cannot be instantiated explicitly from a declaration alone. The semicolon is part of
// the macro, so the uses below carry none. Both macros are undefined after the lists and do not
// reach further.
#define CVN_SERVICE_BODY(R) template R read_body<R>(std::string_view);
// The answer form takes the record by const reference, and its signature must match the
// declaration in the header exactly. A change of parameter or return type there has to be repeated
// here, or this line no longer names an existing template.
#define CVN_SERVICE_ANSWER(R) template std::string answer_text<R>(const R&);
// One line for each type that other files may pass to the two templates. A new body or answer
// needs three things: its struct in the header, its table above and its line here; without the
// line the build fails only at link time. Parts such as Wrap or AccountInfo have a table but no
// line, because they are read or written inside another record. EventData and PeopleKeys stand in
// both lists, since they are read as well as written, while RelayedRequest is only written. A type
// may stand only once in each list, as an explicit instantiation must not be repeated.
CVN_SERVICE_BODY(SignupCodeReq)
CVN_SERVICE_BODY(SignupReq)
CVN_SERVICE_BODY(LoginReq)
CVN_SERVICE_BODY(LoginCodeReq)
CVN_SERVICE_BODY(EmailReq)
CVN_SERVICE_BODY(ResetReq)
CVN_SERVICE_BODY(PasswordReq)
CVN_SERVICE_BODY(CodeReq)
CVN_SERVICE_BODY(TotpDisableReq)
CVN_SERVICE_BODY(NodeIdReq)
CVN_SERVICE_BODY(RenameReq)
CVN_SERVICE_BODY(DecideReq)
CVN_SERVICE_BODY(OnReq)
CVN_SERVICE_BODY(EventsReq)
CVN_SERVICE_BODY(UpdateReq)
CVN_SERVICE_BODY(NodeRegisterReq)
CVN_SERVICE_BODY(NoteReq)
CVN_SERVICE_BODY(NotifyReq)
CVN_SERVICE_BODY(MailListReq)
CVN_SERVICE_BODY(MailItemReq)
CVN_SERVICE_BODY(MailPutReq)
CVN_SERVICE_BODY(BackupBeginReq)
CVN_SERVICE_BODY(BackupEndReq)
CVN_SERVICE_BODY(TunnelRequestReq)
CVN_SERVICE_BODY(TunnelUploadReq)
CVN_SERVICE_BODY(TunnelMoreReq)
CVN_SERVICE_BODY(TunnelRespondReq)
CVN_SERVICE_BODY(PeopleInviteReq)
CVN_SERVICE_BODY(PeopleAnswerReq)
CVN_SERVICE_BODY(PeopleRemoveReq)
CVN_SERVICE_BODY(HandleReq)
CVN_SERVICE_BODY(PeopleKeys)
CVN_SERVICE_BODY(SharedCreateReq)
CVN_SERVICE_BODY(SharedAddReq)
CVN_SERVICE_BODY(SharedPostReq)
CVN_SERVICE_BODY(SharedSinceReq)
CVN_SERVICE_BODY(SharedRemoveReq)
CVN_SERVICE_BODY(SharedDeleteReq)
CVN_SERVICE_BODY(ReportReq)
CVN_SERVICE_BODY(SupportReq)
CVN_SERVICE_BODY(EventData)

CVN_SERVICE_ANSWER(Ok)
CVN_SERVICE_ANSWER(StatusAnswer)
CVN_SERVICE_ANSWER(SentAnswer)
CVN_SERVICE_ANSWER(SignInAnswer)
CVN_SERVICE_ANSWER(SecondStepAnswer)
CVN_SERVICE_ANSWER(ApprovalState)
CVN_SERVICE_ANSWER(ApprovalDone)
CVN_SERVICE_ANSWER(ApproveSetting)
CVN_SERVICE_ANSWER(EventsAnswer)
CVN_SERVICE_ANSWER(UpdateAnswer)
CVN_SERVICE_ANSWER(DevicesAnswer)
CVN_SERVICE_ANSWER(RenameAnswer)
CVN_SERVICE_ANSWER(NodesAnswer)
CVN_SERVICE_ANSWER(RegisterAnswer)
CVN_SERVICE_ANSWER(MeAnswer)
CVN_SERVICE_ANSWER(InviteList)
CVN_SERVICE_ANSWER(InviteMade)
CVN_SERVICE_ANSWER(TotpStatus)
CVN_SERVICE_ANSWER(TotpBegun)
CVN_SERVICE_ANSWER(TotpConfirmed)
CVN_SERVICE_ANSWER(NotifyStatus)
CVN_SERVICE_ANSWER(NotifyAnswer)
CVN_SERVICE_ANSWER(HookUrl)
CVN_SERVICE_ANSWER(HookDrain)
CVN_SERVICE_ANSWER(ContentAnswer)
CVN_SERVICE_ANSWER(MailList)
CVN_SERVICE_ANSWER(MailData)
CVN_SERVICE_ANSWER(BackupBegun)
CVN_SERVICE_ANSWER(BackupStored)
CVN_SERVICE_ANSWER(BackupInfo)
CVN_SERVICE_ANSWER(TunnelOpened)
CVN_SERVICE_ANSWER(TunnelChunks)
CVN_SERVICE_ANSWER(TunnelPoll)
CVN_SERVICE_ANSWER(TunnelUploaded)
CVN_SERVICE_ANSWER(PeopleList)
CVN_SERVICE_ANSWER(PeopleInvited)
CVN_SERVICE_ANSWER(HandleAnswer)
CVN_SERVICE_ANSWER(KeysExist)
CVN_SERVICE_ANSWER(PeopleKeys)
CVN_SERVICE_ANSWER(SharedList)
CVN_SERVICE_ANSWER(SharedPosted)
CVN_SERVICE_ANSWER(SharedMessages)
CVN_SERVICE_ANSWER(ExportAnswer)
CVN_SERVICE_ANSWER(ModelList)
CVN_SERVICE_ANSWER(EventData)
CVN_SERVICE_ANSWER(RelayedRequest)
#undef CVN_SERVICE_BODY
#undef CVN_SERVICE_ANSWER

}  // namespace corvane::account_service
