/*
 * Looks a member up in json_member, and the other readers narrow that pointer by type, so a
 * non-object, a missing key and a wrong type all end in the same empty result. Texts go through
 * json_text, counts through json_count. Nothing is kept between calls.
 */
#include "core/record/members.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace corvane {

// The pointer refers into `j`, so it is good only while `j` lives and keeps that member. A member
// holding JSON null still gives a non-null pointer.
const nlohmann::json* json_member(const nlohmann::json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

const std::string* json_text(const nlohmann::json& j, std::string_view key) {
    const auto* m = json_member(j, key);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> json_str_field(const nlohmann::json& j, std::string_view key) {
    if (const std::string* text = json_text(j, key)) return *text;
    return std::nullopt;
}

std::string member_text(const nlohmann::json& j, std::string_view key) {
    const std::string* text = json_text(j, key);
    return text ? *text : std::string();
}

std::optional<uint64_t> json_count(const nlohmann::json& value) {
    // Comes before the signed test, which also holds for unsigned values: 2^63 read as int64_t
    // would turn negative and be dropped.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v >= 0) return static_cast<uint64_t>(v);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // 2^64 itself is out of range; every double below it converts exactly.
        if (std::isfinite(v) && v >= 0 && std::floor(v) == v && v < 18446744073709551616.0)
            return static_cast<uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<uint64_t> member_count(const nlohmann::json& j, std::string_view key) {
    const nlohmann::json* m = json_member(j, key);
    return m ? json_count(*m) : std::nullopt;
}

std::optional<int64_t> member_integer(const nlohmann::json& j, std::string_view key) {
    const nlohmann::json* m = json_member(j, key);
    if (!m) return std::nullopt;
    // Unsigned first here too, so that 9223372036854775808 gives nothing instead of wrapping to a
    // negative number.
    if (m->is_number_unsigned()) {
        const auto value = m->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(value);
    }
    if (m->is_number_integer()) return m->get<int64_t>();
    return std::nullopt;
}

}  // namespace corvane
