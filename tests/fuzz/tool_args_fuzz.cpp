// What a model names in a built-in tool call: the call's arguments as the tools read them (texts,
// counts, signed counts, flags, coordinates and the screen point a coordinate becomes), the tool's
// name as the router splits it, and the keys of a key press. The first byte picks the reader (its low
// two bits) and the screen scale (the next three); the rest is the arguments' JSON text, the tool
// name or the keys.
//
// Properties: no reader throws but a key press's refusal, whose text is UTF-8 and names the key; a
// member of the wrong kind gives the default; a count or coordinate read is the member's own number;
// a coordinate read from a text reads the same again from its shortest decimal text and from the
// number; a screen point lies in the 32-bit range and is the scaled coordinate rounded; a tool name
// that splits is built back from its parts as it was; a key is a non-empty keysym of letters, digits
// and "_".
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/desktop/desktop.hpp"
#include "core/tools/names.hpp"
#include "core/tools/tool_args.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

using nlohmann::json;

// Screen pixels per picture pixel as a screenshot sets them: a screen side over a picture side.
constexpr double kScales[8] = {1.0, 0.5, 2.0, 1920.0 / 1568, 7680.0 / 1, 1.0 / 7680, 3.0, 1.0 / 3};

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void check_point(double x, double y, double fx, double fy, std::string_view input) {
    const ScreenPoint p = to_screen_point(x, y);
    auto want = [](double v, double f) -> int64_t {
        const double s = std::round(v * f);
        if (std::isnan(s)) return 0;
        if (s <= -2147483648.0) return std::numeric_limits<int32_t>::min();
        if (s >= 2147483647.0) return std::numeric_limits<int32_t>::max();
        return static_cast<int64_t>(s);
    };
    if (p.x != want(x, fx) || p.y != want(y, fy))
        broken("a screen point that is not the scaled coordinate rounded", fmt::format("{} {} -> {} {}\n{}", x, y, p.x, p.y, input));
}

void arguments(std::string_view text, double fx, double fy) {
    const json args = json::parse(text, nullptr, false);
    if (args.is_discarded()) return;
    std::vector<std::string> names{"x", "y", "amount", "keys", ""};
    if (args.is_object())
        for (const auto& [name, value] : args.items()) names.push_back(name);
    for (const std::string& name : names) {
        const json* v = args.is_object() && args.contains(name) ? &args[name] : nullptr;
        const std::string got_text = arg_text(args, name);
        if (got_text != (v && v->is_string() ? v->get<std::string>() : std::string()))
            broken("a text argument read otherwise", text);
        if (arg_flag(args, name, true) != (v && v->is_boolean() ? v->get<bool>() : true) ||
            arg_flag(args, name, false) != (v && v->is_boolean() ? v->get<bool>() : false))
            broken("a flag argument read otherwise", text);

        const uint64_t count = arg_count(args, name, 7);
        if (count != 7 && !(v && v->is_number() && (v->is_number_float() ? v->get<double>() == static_cast<double>(count)
                                                                         : v->is_number_unsigned() ? v->get<uint64_t>() == count
                                                                                                   : v->get<int64_t>() >= 0 &&
                                                                                                         static_cast<uint64_t>(v->get<int64_t>()) == count)))
            broken("a count that is not the member's number", text);
        if (v && v->is_number_unsigned() && arg_count(args, name, 9) != v->get<uint64_t>())
            broken("a whole number not read as a count", text);

        const int64_t signed_count = arg_signed_count(args, name, -7);
        if (signed_count != -7 && !(v && v->is_number_integer() &&
                                    (v->is_number_unsigned() ? v->get<uint64_t>() == static_cast<uint64_t>(signed_count)
                                                             : v->get<int64_t>() == signed_count)))
            broken("a signed count that is not the member's number", text);

        // A coordinate is a finite number, or a text that reads as one; anything else present is
        // refused, so that an action never lands somewhere its argument did not say.
        double c = 0;
        try {
            c = arg_coordinate(args, name);
        } catch (const Error&) {
            if (!v) broken("a missing coordinate refused", text);
            if (v->is_number() && std::isfinite(v->get<double>())) broken("a finite number refused as a coordinate", text);
            continue;
        }
        if (!std::isfinite(c)) broken("a coordinate that is no place", text);
        if (!v) {
            if (c != 0) broken("a coordinate from no member", text);
        } else if (v->is_number()) {
            if (!same(c, v->get<double>())) broken("a coordinate that is not the member's number", text);
        } else if (!v->is_string()) {
            broken("a coordinate read from what is neither a number nor a text", text);
        } else if (c != 0) {
            const std::string again = fmt::format("{}", c);
            if (!same(arg_coordinate(json{{"x", again}}, "x"), c) || !same(arg_coordinate(json{{"x", c}}, "x"), c) ||
                (!again.starts_with('-') && !same(arg_coordinate(json{{"x", "+" + again}}, "x"), c)))
                broken("a coordinate that does not read the same again", again + "\n" + std::string(text));
        }
        check_point(c, c, fx, fy, text);
        check_point(c, -c, fx, fy, text);
    }
}

void tool_name(std::string_view name) {
    if (const auto parts = split_mcp_tool_name(name)) {
        if (parts->owner.find("__") != std::string::npos) broken("a server id split with \"__\" in it", name);
        if (mcp_tool_name(parts->owner, parts->tool) != name) broken("an MCP tool name that is not built back", name);
    } else if (name.starts_with("mcp__") && name.find("__", 5) != std::string_view::npos) {
        broken("an MCP tool name that does not split", name);
    }
    ToolNameParts parts;
    const BuiltinNameForm form = split_builtin_tool_name(name, parts);
    if ((form == BuiltinNameForm::not_builtin) != !name.starts_with("builtin__")) broken("a built-in name misjudged", name);
    if (form == BuiltinNameForm::ok) {
        if (parts.owner.find("__") != std::string::npos) broken("a group split with \"__\" in it", name);
        if (builtin_tool_name(parts.owner, parts.tool) != name) broken("a built-in tool name that is not built back", name);
    }
}

void keys(std::string_view text) {
    // A model's keys come as a JSON string: always UTF-8.
    if (!utf8_valid(text)) return;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find('+', start);
        const std::string_view piece = trim_whitespace(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (!piece.empty()) {
            try {
                const DesktopKey key = parse_key_name(piece);
                if (key.keysym.empty() ||
                    key.keysym.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                        std::string::npos)
                    broken("a key that is no keysym name", key.keysym + "\n" + std::string(piece));
            } catch (const Error& e) {
                const std::string_view said = e.what();
                // (An error's text ends at a NUL.)
                if (!utf8_valid(said) || !said.starts_with("unknown key \"") ||
                    (piece.find('\0') == std::string_view::npos && said.find(piece) == std::string_view::npos))
                    broken("a key refusal that does not name the key", said);
            }
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    const double fx = kScales[(choice >> 2) & 7], fy = kScales[((choice >> 2) + 3) & 7];
    set_screen_scale(fx, fy);
    switch (choice & 3) {
        case 0:
        case 3: arguments(rest, fx, fy); break;
        case 1: tool_name(rest); break;
        default: keys(rest); break;
    }
}
