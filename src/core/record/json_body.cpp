// The refusals that happen before a handler runs, and the free-object and plain-text bodies.
#include "core/record/json_body.hpp"


#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/record/json_reader.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

bool is_token_char(char c) {
    // The cast is needed because isalnum is undefined for a negative char. is_json_media_type
    // refuses bytes outside ASCII before any token is tested.
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// all_of is true for an empty range, so the empty check is what refuses "application/" or a
// parameter without a name or value.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// HTTP's optional white space.
std::string_view trim(std::string_view s) { return trim_ascii(s, " \t"); }

bool is_quoted_string(std::string_view s) {
    // A lone quote is both front and back, hence the length check; two quotes with nothing between
    // them pass as an empty value.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return false;
    }
    return true;
}

// "application/json", "application/problem+json", either with parameters.
bool is_json_media_type(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return false;
    }
    std::string_view rest = trim(value);
    const size_t semi = rest.find(';');
    // Without a semicolon semi is npos, and the substr takes the whole value.
    const std::string_view essence = trim(rest.substr(0, semi));
    const size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    // Each round drops the text up to and including the next semicolon, then checks one parameter:
    // "application/json; charset=utf-8" takes one round, on "charset=utf-8". An empty parameter is
    // skipped, so a trailing semicolon is accepted. A space before the equals sign is refused,
    // since the name must be a token.
    while (semi != std::string_view::npos && !rest.empty()) {
        rest = rest.substr(rest.find(';') + 1);
        const size_t next = rest.find(';');
        const std::string_view param = trim(rest.substr(0, next));
        if (!param.empty()) {
            const size_t eq = param.find('=');
            if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
            const std::string_view v = param.substr(eq + 1);
            if (!is_token(v) && !is_quoted_string(v)) return false;
        }
        if (next == std::string_view::npos) break;
    }
    const std::string sub = ascii_lower(subtype);
    // The length check keeps a bare "+json" with no name before it from matching.
    return ascii_lower(type) == "application" && (sub == "json" || (sub.size() > 5 && sub.ends_with("+json")));
}

template <class Read>
nlohmann::json read_free(std::optional<std::string_view> content_type, std::string_view body, Read read) {
    // A wrong content type is answered with 415 before the body is looked at, even when the body
    // is also malformed.
    require_json_content_type(content_type);
    try {
        rec::JsonReader r(body);
        nlohmann::json out;
        read(r, out);
        // Without this a complete value followed by more text, such as "{} x", would be accepted.
        r.finish();
        return out;
    } catch (const rec::JsonFault& fault) {
        refuse_json_fault(fault);
    }
}

}  // namespace

void require_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type || !is_json_media_type(*content_type))
        throw body_refusal(415, "Expected request with `Content-Type: application/json`");
}

void refuse_json_fault(const rec::JsonFault& fault) {
    if (fault.kind() == rec::JsonFault::Kind::Syntax)
        throw body_refusal(400, std::string("Failed to parse the request body as JSON: ") + fault.what());
    throw body_refusal(422, std::string("Failed to deserialize the JSON body into the target type: ") + fault.what());
}

nlohmann::json read_json_value_body(std::optional<std::string_view> content_type, std::string_view body) {
    return read_free(content_type, body, [](rec::JsonReader& r, nlohmann::json& out) { r.any_value(&out); });
}

nlohmann::json read_json_object_body(std::optional<std::string_view> content_type, std::string_view body) {
    return read_free(content_type, body, [](rec::JsonReader& r, nlohmann::json& out) {
        if (r.peek() != '{') r.invalid_type("a map");
        r.any_value(&out);
    });
}

std::string read_text_body(std::string_view body) {
    // A successful decode moves i past the character; the first failure ends the loop with a
    // refusal. The bytes "ab" then 0xFF report a sequence of 1 bytes from index 2, while "ab" then
    // a final 0xC3 reports an incomplete one from index 2.
    for (size_t i = 0; i < body.size();) {
        if (utf8_decode(body, i)) continue;
        bool incomplete = false;
        const size_t bad = utf8_invalid_length(body, i, &incomplete);
        const std::string cause = incomplete ? fmt::format("incomplete utf-8 byte sequence from index {}", i)
                                             : fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
        throw body_refusal(400, "Request body didn't contain valid UTF-8: " + cause);
    }
    return std::string(body);
}

}  // namespace corvane
