// Query string decoding and the conversions of query values.
#include "core/record/query.hpp"

#include <limits>

#include "core/record/json_body.hpp"
#include "core/record/json_reader.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

// Decimal digits after the sign, checked one by one the way the integer texts describe.
template <class I>
I parse_integer(std::string_view value) {
    if (value.empty()) refuse_query("cannot parse integer from empty string");
    bool negative = false;
    std::string_view digits = value;
    // A lone sign would leave no digits, and the loop below would then return 0 for it.
    if (value.size() == 1 && (value[0] == '+' || value[0] == '-')) refuse_query("invalid digit found in string");
    if (value[0] == '+') {
        digits.remove_prefix(1);
    } else if (value[0] == '-' && std::is_signed_v<I>) {
        // Not reached for unsigned types: their "-" stays among the digits, so "-5" fails in the
        // loop as an invalid digit.
        negative = true;
        digits.remove_prefix(1);
    }
    I result = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') refuse_query("invalid digit found in string");
        const I d = static_cast<I>(c - '0');
        if (negative) {
            // Negative results are built downward, because the minimum has no positive
            // counterpart. Testing before multiplying avoids overflow: with int64_t at
            // -922337203685477580, a further 8 gives exactly the minimum, while for 9 the bound is
            // -922337203685477579 and the text is refused.
            if (result < (std::numeric_limits<I>::min() + d) / 10) refuse_query("number too small to fit in target type");
            result = static_cast<I>(result * 10 - d);
        } else {
            // The same test upward: with uint64_t at 1844674407370955161, a further 5 reaches the
            // maximum and 6 is refused.
            if (result > (std::numeric_limits<I>::max() - d) / 10) refuse_query("number too large to fit in target type");
            result = static_cast<I>(result * 10 + d);
        }
    }
    return result;
}

}  // namespace

std::map<std::string, std::string> read_query_map(std::string_view query) {
    std::map<std::string, std::string> out;
    // Assigning is what lets the later value win: "a=1&a=2" gives "2". Query records refuse such a
    // repeat instead.
    for (auto& [name, value] : form_pairs(query)) out.insert_or_assign(std::move(name), std::move(value));
    return out;
}

void refuse_query(const std::string& message) {
    throw body_refusal(400, "Failed to deserialize query string: " + message);
}

bool query_bool(std::string_view value, bool one_is_true) {
    if (value == "true") return true;
    if (value == "false") return false;
    if (one_is_true && value == "1") return true;
    // Matching is exact, so "True" and an empty value end here. No return follows because
    // refuse_query always throws.
    refuse_query("provided string was not `true` or `false`");
}

int64_t query_i64(std::string_view value) { return parse_integer<int64_t>(value); }

uint64_t query_u64(std::string_view value) { return parse_integer<uint64_t>(value); }

}  // namespace corvane
