/*
 * Keeps header fields in a plain list searched from the front, and turns request targets and
 * header text into checked values. The server core runs parse_target on a parsed head before
 * handlers see a Request, and a result of nothing means no Request is made. It applies the two
 * validity checks when it writes an answer's head, leaving out fields that fail.
 */
#include "server/api/http.hpp"

#include <algorithm>

#include "core/common/text.hpp"

namespace corvane::http {

// The view points into the stored field, so it must not be used after that field is changed or
// removed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (ascii_iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii_iequals(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::string(value));
        return;
    }
    first->second = std::string(value);
    // Starts after the kept field, so only later duplicates go.
    fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return ascii_iequals(f.first, name); }),
                  fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return ascii_iequals(f.first, name); }),
        fields_.end());
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return v;
    // A parameter whose value is empty looks the same as an absent one.
    return {};
}

Response text_response(int status, std::string body, std::string_view content_type) {
    Response r;
    r.status = status;
    r.headers.set("content-type", content_type);
    r.body = std::move(body);
    return r;
}

std::optional<RequestTarget> parse_target(std::string_view method, std::string_view target) {
    if (target == "*") {
        if (method != "OPTIONS") return std::nullopt;
        return RequestTarget{"*", {}, std::nullopt};
    }
    if (target.find('#') != std::string_view::npos) return std::nullopt;
    RequestTarget out;
    if (!target.starts_with('/')) {
        std::string_view rest;
        // substr shortens its count on a short target, so "/"-less text such as "ab" fails both
        // comparisons without throwing.
        if (ascii_iequals(target.substr(0, 7), "http://")) rest = target.substr(7);
        else if (ascii_iequals(target.substr(0, 8), "https://")) rest = target.substr(8);
        else return std::nullopt;
        const auto end = rest.find_first_of("/?");
        const auto authority = rest.substr(0, end);
        if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
        out.authority = std::string(authority);
        target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // Only the first "?" splits: "/a?b?c" gives path "/a" and query "b?c".
    const auto q = target.find('?');
    const auto path = target.substr(0, q);
    out.path = path.empty() ? std::string(1, '/') : std::string(path);
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    return out;
}

std::vector<std::pair<std::string, std::string>> pick_headers(const Headers& headers,
                                                              const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& name : names) {
        // Only the first field of a name is looked at; if its value is not visible, a later
        // duplicate does not replace it.
        auto value = headers.get(name);
        if (!value) continue;
        bool visible = std::all_of(value->begin(), value->end(), [](char c) {
            auto b = static_cast<unsigned char>(c);
            return b == '\t' || (b >= 0x20 && b < 0x7F);
        });
        if (visible) out.emplace_back(name, std::string(*value));
    }
    return out;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused; here they pass, unlike in pick_headers. CR and LF fail, so a value cannot begin
        // a new header line.
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7F);
    });
}

}  // namespace corvane::http
