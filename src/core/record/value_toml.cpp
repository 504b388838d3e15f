// TOML documents to and from settings values: reading with toml++, writing with our own layout.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/common/text.hpp"
#include "core/record/json_writer.hpp"
#include "core/record/toml_screen.hpp"
#include "core/record/value.hpp"

namespace corvane::rec {

// Anything up to 9223372036854775807 becomes Int, so UInt from here means the number does not fit
// int64_t. inline_value relies on that when it refuses UInt.
Value Value::of_uint(uint64_t u) {
    Value v;
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        v.kind = Kind::Int;
        v.integer = static_cast<int64_t>(u);
    } else {
        v.kind = Kind::UInt;
        v.unsigned_integer = u;
    }
    return v;
}

// TOML tells floats from integers by their spelling: 3.0 may be formatted as "3", which would read
// back as an integer, so ".0" is added. 1e+20 already has its "e" and stays as it is; nan and inf
// are spelled the TOML way.
std::string float_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
        case Value::Kind::Int: return fmt::format("integer `{}`", v.integer);
        case Value::Kind::UInt: return fmt::format("integer `{}`", v.unsigned_integer);
        case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(v.number));
        case Value::Kind::String: {
            // Quotes and backslashes are escaped so that the end of the text can be told in a
            // message; other characters, line breaks included, go through unchanged.
            std::string out = "string \"";
            for (char c : v.text) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out + "\"";
        }
        case Value::Kind::DateTime: return "datetime";
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Table: return "map";
    }
    return "value";
}

// ---- reading ------------------------------------------------------------------------------------

namespace {

// The place of a region of the text the library read, in the original text.
Place place_of(const toml::source_region& r, const ScreenedToml& screened) {
    // Lines are copied and only columns are mapped back, so this holds as long as screening
    // changes text within a line and never adds or removes one.
    Place p;
    p.line = r.begin.line;
    p.column = screened.original_column(r.begin.line, r.begin.column);
    p.end_line = r.end.line;
    p.end_column = screened.original_column(r.end.line, r.end.column);
    return p;
}

// Recurses through tables and arrays, giving each value its own place, so a later complaint about
// a nested setting can point at it.
Value convert(const toml::node& node, const ScreenedToml& screened) {
    Value v;
    v.place = place_of(node.source(), screened);
    switch (node.type()) {
        case toml::node_type::table: {
            v.kind = Value::Kind::Table;
            const auto& tbl = *node.as_table();
            // These point into the parsed table, which parse_toml keeps alive until the whole
            // conversion is done.
            std::vector<std::pair<const toml::key*, const toml::node*>> entries;
            for (auto&& [k, n] : tbl) entries.emplace_back(&k, &n);
            // toml++ keeps keys sorted; the records want them in the order they were written.
            std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                const auto& pa = a.first->source().begin;
                const auto& pb = b.first->source().begin;
                return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
            });
            for (auto& [k, n] : entries) v.add(std::string(k->str()), convert(*n, screened));
            break;
        }
        case toml::node_type::array: {
            v.kind = Value::Kind::Array;
            for (const auto& n : *node.as_array()) v.items.push_back(convert(n, screened));
            break;
        }
        case toml::node_type::string:
            v.kind = Value::Kind::String;
            v.text = node.as_string()->get();
            break;
        case toml::node_type::integer:
            v.kind = Value::Kind::Int;
            v.integer = node.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            v.kind = Value::Kind::Float;
            v.number = node.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            v.kind = Value::Kind::Bool;
            v.boolean = node.as_boolean()->get();
            break;
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            v.kind = Value::Kind::DateTime;
            // Dates and times are kept as the text toml++ prints for them; inline_value later
            // writes that text back without quotes.
            std::ostringstream out;
            if (auto* d = node.as_date()) out << d->get();
            else if (auto* t = node.as_time()) out << t->get();
            else if (auto* dt = node.as_date_time()) out << dt->get();
            v.text = out.str();
            break;
        }
        default: break;
    }
    return v;
}

}  // namespace

Value parse_toml(std::string_view text) {
    // What the library must not see is refused (or rewritten) before it reads the text.
    const ScreenedToml screened = screen_toml(text);
    try {
        // The view may point into the rewritten text held by screened, which therefore has to
        // outlive the parse; the catch block needs it too, to map the error's columns.
        toml::table root = toml::parse(screened.rewritten ? std::string_view(*screened.rewritten) : text);
        Value v = convert(root, screened);
        // Replaces the root's own region, so that an error about the document as a whole points at
        // its first character.
        v.place = Place{1, 1, 1, 1};
        return v;
    } catch (const toml::parse_error& e) {
        throw ReadError(std::string(e.description()), place_of(e.source(), screened));
    }
}

std::string format_toml_error(std::string_view text, const ReadError& e) {
    Place p = e.place();
    if (!p.known()) p = Place{1, 1, 1, 1};
    // Find the line of the place.
    std::string_view line_text;
    {
        size_t start = 0;
        uint32_t line = 1;
        // Stops early when the text has fewer lines than the place claims; start is then the end
        // of the text and the line shown is empty.
        while (line < p.line && start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string_view::npos) {
                start = text.size();
                break;
            }
            start = nl + 1;
            ++line;
        }
        size_t end = text.find('\n', start);
        line_text = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A carriage return left from a CRLF line end would send the cursor back and spoil the
        // display.
        if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
    }
    const std::string number = std::to_string(p.line);
    const std::string gutter(number.size(), ' ');
    // A region that is empty or runs over several lines gets a single caret.
    size_t marks = 1;
    if (p.end_line == p.line && p.end_column > p.column) marks = p.end_column - p.column;
    // Columns count from 1; a column of 0 is taken as the start of the line rather than wrapping
    // round.
    size_t col = p.column ? p.column - 1 : 0;
    // Keeps the carets within the line: with 10 characters, a start at column 8 and 6 marks, col
    // is 7 and marks becomes 3. A place just past the last character keeps its marks, so the end
    // of a line can still be pointed at.
    if (col <= line_text.size() && col + marks > line_text.size() && line_text.size() > col) marks = line_text.size() - col;
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}\n", p.line, p.column, gutter,
                       number, line_text, gutter, std::string(col, ' '), std::string(marks, '^'), e.what());
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

// An empty key is legal in TOML only in quotes, so it does not count as bare.
bool is_bare_key(std::string_view k) {
    if (k.empty()) return false;
    return std::all_of(k.begin(), k.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A TOML file is UTF-8 text: bytes that are not (a service's answer kept as an error, a name taken
// from outside) are written as U+FFFD, so that the file still reads back.
void quote(std::string& out, std::string_view s) {
    // Owns the mended bytes that s is then made to view, so it has to live until the loop is over.
    std::string mended;
    if (!utf8_valid(s)) s = mended = utf8_lossy(s);
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (const char* escape = short_escape(ch)) out += escape;
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
    out += '"';
}

void key_text(std::string& out, std::string_view k) {
    if (is_bare_key(k)) out += k;
    else quote(out, k);
}

// An empty array is not one: [[name]] headers are written once per element, so with no elements
// the key would vanish from the file. An array mixing tables with other values is written inline
// instead.
bool is_table_array(const Value& v) {
    return v.kind == Value::Kind::Array && !v.items.empty() &&
           std::all_of(v.items.begin(), v.items.end(), [](const Value& i) { return i.kind == Value::Kind::Table; });
}

// Splits members into those written as "key = value" lines and those that need headers; emit_body
// depends on every member being exactly one of the two.
bool is_plain(const Value& v) {
    return v.kind != Value::Kind::Table && !is_table_array(v);
}

void inline_value(std::string& out, const Value& v);

// Used for tables inside arrays that cannot have headers. It stays on one line, giving "{ a = 1, b
// = 2 }", or "{}" when empty.
void inline_table(std::string& out, const Value& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, m] : v.members) {
        out += first ? " " : ", ";
        first = false;
        key_text(out, k);
        out += " = ";
        inline_value(out, m);
    }
    out += first ? "}" : " }";
}

void inline_value(std::string& out, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: out += "\"\""; break;  // never produced by the record writers
        case Value::Kind::Bool: out += v.boolean ? "true" : "false"; break;
        case Value::Kind::Int: out += std::to_string(v.integer); break;
        // TOML integers are signed 64-bit here, and of_uint keeps this kind for numbers above that
        // range, so writing one would give a file that does not read back.
        case Value::Kind::UInt: throw Error("out-of-range value for u64 type");
        case Value::Kind::Float: out += float_text(v.number); break;
        case Value::Kind::String: quote(out, v.text); break;
        case Value::Kind::DateTime: out += v.text; break;
        case Value::Kind::Array: {
            out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ", ";
                inline_value(out, v.items[i]);
            }
            out += ']';
            break;
        }
        case Value::Kind::Table: inline_table(out, v); break;
    }
}

void plain_line(std::string& out, const std::string& key, const Value& v) {
    key_text(out, key);
    out += " = ";
    // Arrays of two or more items get one item per line, with a comma after the last, which TOML
    // allows in arrays. Shorter ones, and arrays nested inside an item, stay on one line.
    if (v.kind == Value::Kind::Array && v.items.size() >= 2) {
        out += "[\n";
        for (const auto& item : v.items) {
            out += "    ";
            inline_value(out, item);
            out += ",\n";
        }
        out += "]\n";
        return;
    }
    inline_value(out, v);
    out += '\n';
}

// The path is already quoted text and only the new key is quoted here: "a" and "b.c" give a."b.c",
// which names two levels and not three.
std::string join_path(const std::string& path, const std::string& key) {
    std::string k;
    key_text(k, key);
    return path.empty() ? k : path + "." + k;
}

void header(std::string& out, std::string_view open, const std::string& path, std::string_view close) {
    // A blank line goes before each header except one that opens the file.
    if (!out.empty()) out += '\n';
    out += open;
    out += path;
    out += close;
    out += '\n';
}

void emit_body(std::string& out, const std::string& path, const Value& table);

// A table holding only other tables needs no header, as theirs imply it: a with b inside and x = 1
// in b gives just [a.b]. An empty table keeps its header, or it would be lost.
void emit_table(std::string& out, const std::string& path, const Value& table) {
    const bool has_plain = std::any_of(table.members.begin(), table.members.end(),
                                       [](const auto& m) { return is_plain(m.second); });
    if (has_plain || table.members.empty()) header(out, "[", path, "]");
    emit_body(out, path, table);
}

// Plain members have to come first: once a sub-table's header is written, a "key = value" line
// would belong to that table. The order among plain members, and among the rest, is kept.
void emit_body(std::string& out, const std::string& path, const Value& table) {
    for (const auto& [k, v] : table.members)
        if (is_plain(v)) plain_line(out, k, v);
    for (const auto& [k, v] : table.members) {
        if (v.kind == Value::Kind::Table) {
            emit_table(out, join_path(path, k), v);
        } else if (is_table_array(v)) {
            const std::string sub = join_path(path, k);
            for (const auto& element : v.items) {
                // Written even for an element with no members, since the number of headers is the
                // number of elements. Sub-tables then use the same path, which TOML takes as the
                // latest element.
                header(out, "[[", sub, "]]");
                emit_body(out, sub, element);
            }
        }
    }
}

}  // namespace

// The root gets no header, so its plain members stand at the top of the file. Only its members are
// looked at, not its kind.
std::string emit_toml(const Value& root) {
    std::string out;
    emit_body(out, "", root);
    return out;
}

}  // namespace corvane::rec
