// A settings value read from TOML or JSON, with its place in the text. Records are read from and
// written to this one form, so the TOML and JSON sides share every record description.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.hpp"

namespace corvane::rec {

// A place in a text: 1-based line and column of the first and last character; 0 when unknown.
struct Place {
    uint32_t line = 0;
    uint32_t column = 0;
    uint32_t end_line = 0;
    uint32_t end_column = 0;
    bool known() const { return line != 0; }
};

struct Value {
    enum class Kind { Null, Bool, Int, UInt, Float, String, DateTime, Array, Table };

    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;   // Int
    uint64_t unsigned_integer = 0;  // UInt: only for whole numbers above INT64_MAX
    double number = 0;     // Float
    std::string text;      // String; DateTime keeps its written text here
    std::vector<Value> items;                          // Array
    std::vector<std::pair<std::string, Value>> members;  // Table, in document order
    Place place;

    Value();
    static Value table() {
        Value v;
        v.kind = Kind::Table;
        return v;
    }
    static Value array() {
        Value v;
        v.kind = Kind::Array;
        return v;
    }
    static Value of_text(std::string s) {
        Value v;
        v.kind = Kind::String;
        v.text = std::move(s);
        return v;
    }
    static Value of_bool(bool b) {
        Value v;
        v.kind = Kind::Bool;
        v.boolean = b;
        return v;
    }
    static Value of_int(int64_t i) {
        Value v;
        v.kind = Kind::Int;
        v.integer = i;
        return v;
    }
    static Value of_uint(uint64_t u);
    static Value of_float(double d) {
        Value v;
        v.kind = Kind::Float;
        v.number = d;
        return v;
    }
    void add(std::string key, Value v) { members.emplace_back(std::move(key), std::move(v)); }
};

// Defined once Value is complete: clang cannot otherwise tell whether a pair holding a Value may be
// made without arguments.
inline Value::Value() = default;

// A record could not be read: the message and the place of the value it concerns.
class ReadError : public Error {
public:
    ReadError(const std::string& message, Place place) : Error(message, 400), place_(place) {}
    Place place() const { return place_; }

private:
    Place place_;
};

// What a value is, in the words of the read errors: `string "x"`, "integer `5`", "map" ...
std::string describe(const Value& v);

// Shortest decimal text that reads back as the same double, always with a point or exponent.
std::string float_text(double d);

// ---- TOML ----
// Parses a TOML document into its root table. Syntax errors come as ReadError with their place.
Value parse_toml(std::string_view text);
// Lays out a root table as a TOML document: plain values first, then sub-tables in order.
std::string emit_toml(const Value& root);
// "TOML parse error at line L, column C", the line with a mark under the place, and the message.
std::string format_toml_error(std::string_view text, const ReadError& e);

// ---- JSON ----
// Parses JSON keeping every member in document order, duplicates included.
Value parse_json(std::string_view text);

}  // namespace corvane::rec
