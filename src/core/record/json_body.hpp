// Reading request bodies before a handler runs: a JSON record, a free JSON object, or plain text.
// A body that does not read is refused with a body refusal: an Error with its status whose text is
// the whole plain-text answer ("text/plain; charset=utf-8"), never a JSON {"error"} answer. Nothing
// has happened by then.
//
// The size limit of a route is the HTTP server's own check and comes before all of these.
#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/common/error.hpp"

namespace corvane {

namespace rec {
class JsonFault;
}

// A request refused before its handler ran: answered with `status` and `text` as plain text.
inline Error body_refusal(int status, const std::string& text) { return Error(text, status, Error::Form::plain_text); }

// 415 "Expected request with `Content-Type: application/json`" unless the media type is
// application/json or an application type ending in "+json" (parameters such as a charset allowed).
void require_json_content_type(std::optional<std::string_view> content_type);

// The refusal for a reader fault: 400 "Failed to parse the request body as JSON: ..." for a syntax
// fault, 422 "Failed to deserialize the JSON body into the target type: ..." for a record fault.
[[noreturn]] void refuse_json_fault(const rec::JsonFault& fault);

// The body read into the request record R: the content type is checked, then the JSON text is read
// into the record in one pass. Instantiated beside each record's field table.
template <class R>
R read_json_body(std::optional<std::string_view> content_type, std::string_view body);

// The body read as a free JSON value: any JSON value (objects with their members sorted, a member
// given twice keeping its later value). A handler looks members up itself.
nlohmann::json read_json_value_body(std::optional<std::string_view> content_type, std::string_view body);
// The same, for routes that need an object: any other JSON value is refused with 422 and
// "invalid type: <what was found>, expected a map".
nlohmann::json read_json_object_body(std::optional<std::string_view> content_type, std::string_view body);

// A plain-text body, any content type: 400 "Request body didn't contain valid UTF-8: <cause>" when
// the bytes are not UTF-8.
std::string read_text_body(std::string_view body);

}  // namespace corvane
