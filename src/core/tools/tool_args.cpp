/*
 * Reads single members from a tool call's JSON arguments, turning what doesn't fit into a default.
 * Only the coordinate reader throws, and it repeats the offending value in its message.
 */
#include "core/record/members.hpp"
#include "core/tools/tool_args.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"

namespace corvane {

using nlohmann::json;

std::string arg_text(const json& args, std::string_view name) { return member_text(args, name); }

uint64_t arg_count(const json& args, std::string_view name, uint64_t fallback) {
    return member_count(args, name).value_or(fallback);
}

int64_t arg_signed_count(const json& args, std::string_view name, int64_t fallback) {
    const json* v = json_member(args, name);
    if (!v) return fallback;
    // Tested first because is_number_integer() is true for unsigned values too.
    // 9223372036854775808, one above the largest int64_t, would otherwise wrap to a negative
    // number; here it gives the fallback.
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : fallback;
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    // A number with a fraction part ends here, even 3.0.
    return fallback;
}

bool arg_flag(const json& args, std::string_view name, bool fallback) {
    const json* v = json_member(args, name);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

double arg_coordinate(const json& args, std::string_view name) {
    const json* v = json_member(args, name);
    if (!v) return 0;
    if (v->is_number()) {
        const double out = v->get<double>();
        if (std::isfinite(out)) return out;
    } else if (v->is_string()) {
        // A decimal number with one sign at most and nothing around it; "inf" and "nan" are no places.
        std::string_view text = v->get_ref<const std::string&>();
        // from_chars takes a "-" but no "+", so one "+" is removed. "+-5" keeps its sign and fails
        // to parse.
        if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
        double out = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        // The parse must use up the whole text: "12px" stops at "p" and is refused.
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && std::isfinite(out)) return out;
    }
    throw Error(fmt::format("the argument {} is not a number: {}", name, v->dump(-1, ' ', false, json::error_handler_t::replace)));
}

}  // namespace corvane
