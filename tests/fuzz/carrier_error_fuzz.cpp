// The phone carrier's failed answers: the error a person sees, read from the answer's status and
// body. The first byte picks the status; the rest is the body.
//
// Properties: nothing throws; the text is "carrier answered <status and reason>: " and then exactly
// the body's /errors/0/detail when the body is a JSON object holding that text (the first entry of
// an "errors" list, or the member "0" of an "errors" object), nothing otherwise; the text is UTF-8.
#include <nlohmann/json.hpp>

#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/phone/carrier.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

constexpr int kStatuses[] = {400, 401, 403, 404, 409, 422, 429, 500, 502, 503, 0, 199, 300, 1000, -1, 600};

// The detail the answer gives, found without a JSON pointer.
std::string expected_detail(std::string_view body) {
    const nlohmann::json answer = try_parse_json_strict(body);
    if (!answer.is_object()) return "";
    const auto errors = answer.find("errors");
    if (errors == answer.end()) return "";
    const nlohmann::json* first = nullptr;
    if (errors->is_array() && !errors->empty()) first = &errors->front();
    if (errors->is_object() && errors->contains("0")) first = &errors->at("0");
    if (!first || !first->is_object()) return "";
    const auto detail = first->find("detail");
    return detail != first->end() && detail->is_string() ? detail->get<std::string>() : "";
}

}  // namespace

void one_input(uint8_t choice, std::string_view body) {
    const int status = kStatuses[choice % std::size(kStatuses)];
    std::string text;
    try {
        text = carrier_error_text(status, body);
    } catch (const std::exception& e) {
        broken("the carrier's error reader threw", e.what());
    }
    const std::string expected = "carrier answered " + http_status_text(status) + ": " + expected_detail(body);
    if (text != expected) broken("an error text other than the answer's detail", text);
    if (!utf8_valid(text)) broken("an error text that is not UTF-8", text);
}

}  // namespace corvane::fuzz
