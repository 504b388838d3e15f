// Field tables of the automation, e-mail, Google sign-in and calendar bodies and answers.
#include "server/api/records/connector_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/record/record_io.hpp"

namespace corvane::rec {

// Binds JSON names to struct members for two directions of traffic: request bodies come in through
// read_json_body, answers go out through record_to_json. The tables in corvane::rec stand first
// because the instantiations further down work from them. Each record is instantiated for one
// direction, except MailHeader, which has a table but neither function, as it travels inside
// EmailTested.
CVN_RECORD(StartedAnswer, required("ok", &StartedAnswer::ok), required("started", &StartedAnswer::started))
CVN_RECORD(AcceptedAnswer, required("ok", &AcceptedAnswer::ok), required("accepted", &AcceptedAnswer::accepted))
CVN_RECORD(MadeTokenAnswer, required("ok", &MadeTokenAnswer::ok), required("token", &MadeTokenAnswer::token))
CVN_RECORD(UpsertEmail, required("id", &UpsertEmail::id), required("account", &UpsertEmail::account),
           field("password", &UpsertEmail::password))
CVN_RECORD(UpsertCalendar, field("id", &UpsertCalendar::id), required("account", &UpsertCalendar::account),
           field("password", &UpsertCalendar::password))
CVN_RECORD(GoogleCfgBody, required("client_id", &GoogleCfgBody::client_id),
           optional("client_secret", &GoogleCfgBody::client_secret))
CVN_RECORD(GoogleStartBody, required("account", &GoogleStartBody::account))
CVN_RECORD(MailHeader, required("uid", &MailHeader::uid), required("from", &MailHeader::from),
           required("subject", &MailHeader::subject), required("date", &MailHeader::date),
           required("seen", &MailHeader::seen))
CVN_RECORD(EmailTested, required("ok", &EmailTested::ok), required("recent", &EmailTested::recent))
CVN_RECORD(GoogleConfigAnswer, required("configured", &GoogleConfigAnswer::configured),
           required("client_id", &GoogleConfigAnswer::client_id),
           required("redirect_uri", &GoogleConfigAnswer::redirect_uri))
CVN_RECORD(ConsentAnswer, required("url", &ConsentAnswer::url))
CVN_RECORD(CalendarTested, required("ok", &CalendarTested::ok), required("count", &CalendarTested::count),
           required("text", &CalendarTested::text))

}  // namespace corvane::rec

namespace corvane {

// A template has to be instantiated in its own namespace, hence corvane reopened after
// corvane::rec. The semicolon is part of the macro, so the uses carry none.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(UpsertEmail)
CVN_BODY(UpsertCalendar)
CVN_BODY(GoogleCfgBody)
CVN_BODY(GoogleStartBody)
#undef CVN_BODY

template nlohmann::ordered_json record_to_json<StartedAnswer>(const StartedAnswer&);
template nlohmann::ordered_json record_to_json<AcceptedAnswer>(const AcceptedAnswer&);
template nlohmann::ordered_json record_to_json<MadeTokenAnswer>(const MadeTokenAnswer&);
// Each element of `recent` goes out by MailHeader's table, so a change to that table changes this
// answer too.
template nlohmann::ordered_json record_to_json<EmailTested>(const EmailTested&);
template nlohmann::ordered_json record_to_json<GoogleConfigAnswer>(const GoogleConfigAnswer&);
template nlohmann::ordered_json record_to_json<ConsentAnswer>(const ConsentAnswer&);
// ordered_json keeps the order of insertion, where plain nlohmann::json sorts by name: a count of
// 3 goes out as ok, count, text and not as count, ok, text.
template nlohmann::ordered_json record_to_json<CalendarTested>(const CalendarTested&);

}  // namespace corvane
