// Field tables of the account request bodies.
#include "server/api/records/account_records.hpp"

#include "core/record/json_body.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

// Ties each JSON member of an account request to the struct member it fills, and emits the body
// reader for each of those structs. A table's entry order is also the element order of the array
// form, so swapping two entries changes what an array body means while object bodies still read
// the same. A member marked required has to be present, while one marked field keeps the struct's
// default when absent: {"email":"a@b"} reads as a SignupCodeBody with an empty invite, and
// {"invite":"x"} does not read. A body whose members are all plain fields, such as TotpBody, also
// reads from {}.
CVN_RECORD(SignupCodeBody, required("email", &SignupCodeBody::email), field("invite", &SignupCodeBody::invite))
CVN_RECORD(SignupBody, field("email_code", &SignupBody::email_code), required("name", &SignupBody::name),
           required("email", &SignupBody::email), required("password", &SignupBody::password),
           field("share_chats", &SignupBody::share_chats), field("device", &SignupBody::device),
           field("terms", &SignupBody::terms), field("invite", &SignupBody::invite))
CVN_RECORD(LoginBody, required("email", &LoginBody::email), required("password", &LoginBody::password),
           field("device", &LoginBody::device))
CVN_RECORD(LoginCodeBody, required("pending", &LoginCodeBody::pending), required("code", &LoginCodeBody::code),
           required("password", &LoginCodeBody::password), field("device", &LoginCodeBody::device))
CVN_RECORD(DeviceId, required("node_id", &DeviceId::node_id))
CVN_RECORD(Code, required("code", &Code::code))
CVN_RECORD(Decide, required("id", &Decide::id), required("approve", &Decide::approve),
           field("number", &Decide::number))
CVN_RECORD(OnOff, required("on", &OnOff::on))
CVN_RECORD(DeviceRename, required("node_id", &DeviceRename::node_id), required("name", &DeviceRename::name))
CVN_RECORD(NodeForget, required("node_id", &NodeForget::node_id))
CVN_RECORD(TotpBody, field("password", &TotpBody::password), field("code", &TotpBody::code))
CVN_RECORD(ResetReq, required("email", &ResetReq::email))
CVN_RECORD(ResetBody, required("email", &ResetBody::email), required("code", &ResetBody::code),
           required("password", &ResetBody::password))
CVN_RECORD(LocalBody, optional("name", &LocalBody::name), optional("report_errors", &LocalBody::report_errors),
           optional("backup", &LocalBody::backup))
CVN_RECORD(LocalRestoreBody, required("file", &LocalRestoreBody::file), field("password", &LocalRestoreBody::password))
CVN_RECORD(CloudRestoreBody, field("password", &CloudRestoreBody::password))
CVN_RECORD(Unlock, required("password", &Unlock::password))
CVN_RECORD(DeleteBody, required("password", &DeleteBody::password))
CVN_RECORD(ServiceAddress, required("address", &ServiceAddress::address))
CVN_RECORD(ReportBody, required("text", &ReportBody::text))
CVN_RECORD(SupportBody, field("text", &SupportBody::text), field("picture", &SupportBody::picture),
           field("audio", &SupportBody::audio), field("page", &SupportBody::page))

}  // namespace corvane::rec

namespace corvane {

// An explicit instantiation puts the reader's code for R into this unit, so a caller that sees
// only the template's declaration still links. It has to stand after the field tables, because
// instantiating the reader needs the table of R.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
// A new body needs both a table above and a line here; with the line missing, a caller relying on
// this instantiation fails at link time.
CVN_BODY(SignupCodeBody)
CVN_BODY(SignupBody)
CVN_BODY(LoginBody)
CVN_BODY(LoginCodeBody)
CVN_BODY(DeviceId)
CVN_BODY(Code)
CVN_BODY(Decide)
CVN_BODY(OnOff)
CVN_BODY(DeviceRename)
CVN_BODY(NodeForget)
CVN_BODY(TotpBody)
CVN_BODY(ResetReq)
CVN_BODY(ResetBody)
CVN_BODY(LocalBody)
CVN_BODY(LocalRestoreBody)
CVN_BODY(CloudRestoreBody)
CVN_BODY(Unlock)
CVN_BODY(DeleteBody)
CVN_BODY(ServiceAddress)
CVN_BODY(ReportBody)
CVN_BODY(SupportBody)
#undef CVN_BODY

}  // namespace corvane
