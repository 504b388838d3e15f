// Field tables of the people and shared-chat request bodies.
#include "server/api/records/people_records.hpp"

#include "core/record/json_body.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

// Ties the JSON names of the people and shared-chat bodies to struct members and instantiates one
// body reader per struct. An entry marked required must be sent even where the struct has a
// default: a PeopleAnswer without `accept` is refused, not read as false. Entries keep the
// declared member order, which the array form follows: ["c1", 7, true] reads as a SharedDelete
// with chat c1, seq 7 and for_all true.
CVN_RECORD(PeopleTo, required("to", &PeopleTo::to), field("email", &PeopleTo::email))
CVN_RECORD(PeopleAnswer, required("account", &PeopleAnswer::account), required("accept", &PeopleAnswer::accept))
CVN_RECORD(PeopleRemove, field("account", &PeopleRemove::account), field("email", &PeopleRemove::email))
CVN_RECORD(PeopleHandle, required("handle", &PeopleHandle::handle))
CVN_RECORD(PeopleVerify, required("account", &PeopleVerify::account), required("code", &PeopleVerify::code))
CVN_RECORD(SharedSend, required("chat", &SharedSend::chat), field("text", &SharedSend::text),
           field("agent", &SharedSend::agent))
CVN_RECORD(SharedFrom, required("session", &SharedFrom::session), required("people", &SharedFrom::people),
           field("history", &SharedFrom::history))
CVN_RECORD(SharedAdd, required("chat", &SharedAdd::chat), required("people", &SharedAdd::people),
           field("history", &SharedAdd::history))
CVN_RECORD(SharedRemove, required("chat", &SharedRemove::chat), required("account", &SharedRemove::account))
CVN_RECORD(SharedRelease, required("chat", &SharedRelease::chat), required("id", &SharedRelease::id),
           required("send", &SharedRelease::send), field("text", &SharedRelease::text))
CVN_RECORD(SharedDelete, required("chat", &SharedDelete::chat), required("seq", &SharedDelete::seq),
           field("for_all", &SharedDelete::for_all))
CVN_RECORD(SharedFullSend, required("chat", &SharedFullSend::chat), required("on", &SharedFullSend::on))

}  // namespace corvane::rec

namespace corvane {

// CVN_BODY(PeopleTo) expands to an explicit instantiation of read_json_body<PeopleTo>. The
// parameter types must match the template's declaration, or the line does not compile.
#define CVN_BODY(R) template R read_json_body<R>(std::optional<std::string_view>, std::string_view);
CVN_BODY(PeopleTo)
CVN_BODY(PeopleAnswer)
CVN_BODY(PeopleRemove)
CVN_BODY(PeopleHandle)
CVN_BODY(PeopleVerify)
CVN_BODY(SharedSend)
CVN_BODY(SharedFrom)
CVN_BODY(SharedAdd)
CVN_BODY(SharedRemove)
CVN_BODY(SharedRelease)
CVN_BODY(SharedDelete)
CVN_BODY(SharedFullSend)
#undef CVN_BODY

}  // namespace corvane
