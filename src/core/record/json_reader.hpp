// A pull reader over one JSON text, for reading records straight from a request body in one pass.
//
// It reports every fault with the line and column where reading stopped (the column counts the
// characters read on that line) and the member path where it lies ("config.models[2]"), and tells
// syntax faults (the text is not JSON) from record faults (JSON that does not fit the record).
// Arrays and objects may nest at most 127 levels deep.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/error.hpp"

namespace corvane::rec {

// A fault met while reading: what() is "<path>: <message> at line L column C", the path and its
// ": " left out at the top of the text. It carries no status: a request body's reader turns it into
// its refusal (json_body.hpp); elsewhere it is a fault like any other.
class JsonFault : public Error {
public:
    enum class Kind { Syntax, Record };

    JsonFault(Kind kind, std::string message, std::string path, uint32_t line, uint32_t column);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::string& path() const { return path_; }
    uint32_t line() const { return line_; }
    uint32_t column() const { return column_; }

private:
    Kind kind_;
    std::string message_;
    std::string path_;
    uint32_t line_;
    uint32_t column_;
};

// A number as it stands in the text: a whole number that fits 64 bits keeps its exact value.
struct JsonNumber {
    enum class Kind { UInt, Int, Float };
    Kind kind = Kind::UInt;
    uint64_t u = 0;  // UInt
    int64_t i = 0;   // Int (always negative)
    double f = 0;    // Float
};

// The words of the record faults for what was found: "integer `5`", "floating point `1.5`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_number(const JsonNumber& n);
std::string describe_text(std::string_view s);
// Shortest text that reads back as the same double: "1.0", "0.1", "1e20", "1.5e-7".
std::string shortest_float_text(double d);

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Skips white space and gives the next byte, or -1 at the end of the text.
    int peek();
    void eat() { ++pos_; }

    // Faults at the place reached so far, or counting the next character too.
    [[noreturn]] void syntax_here(std::string_view message) const;
    [[noreturn]] void syntax_next(std::string_view message) const;
    [[noreturn]] void record_fault(std::string message) const;

    // The value that stands next is of the wrong type: reads it when it is a plain value, then
    // fails with "invalid type: <what was found>, expected <expected>". At the end of the text it
    // fails with "EOF while parsing a value"; where no value starts, with "expected value".
    [[noreturn]] void invalid_type(std::string_view expected);
    // The number just read is out of range: "invalid value: integer `-1`, expected u64".
    [[noreturn]] void invalid_value(const JsonNumber& n, std::string_view expected) const;
    // The number just read is not a whole number: "invalid type: floating point `1.5`, expected u64".
    [[noreturn]] void invalid_number_type(const JsonNumber& n, std::string_view expected) const;

    // Reads a string; its opening quote is the next byte.
    std::string string();
    // Reads a number; its first character ("-" or a digit) is the next byte.
    JsonNumber number();
    // Checks the rest of a literal after its first byte was eaten: "ull", "rue", "alse".
    void literal_rest(const char* rest);

    // Containers. open() takes the "[" or "{" that is next, counting one level of nesting.
    void open();
    void close() { ++remaining_depth_; }
    // Before each element: true when one follows, false at the closing "]" (not eaten).
    bool next_element(bool& first);
    // Before each member: its name, or nothing at the closing "}" (not eaten).
    std::optional<std::string> next_key(bool& first);
    void colon();
    // After the last element a record takes: the closing "]" must follow.
    void end_array();

    // Reads any value, keeping it (objects sorted by name, a later member replacing an earlier one
    // of the same name unless refuse_repeated_members() was called) or, with nullptr, only checking it.
    void any_value(nlohmann::json* out);
    // Reads any value, only checking it, and gives its text as it stands in the document (from its
    // first character to its last), for a reader that reads the value on its own later.
    std::string_view value_text();
    // From now on a kept object that holds a member name twice is refused with "duplicate field
    // `<name>`", after the repeated name.
    void refuse_repeated_members() { refuse_repeats_ = true; }
    // Only white space may follow the value.
    void finish();

    // The member path of faults.
    void push(std::string_view key) { path_.push_back({false, std::string(key), 0}); }
    void push(size_t index) { path_.push_back({true, {}, index}); }
    void pop() { path_.pop_back(); }

private:
    struct Segment {
        bool is_index;
        std::string key;
        size_t index;
    };

    [[noreturn]] void fault(JsonFault::Kind kind, std::string_view message, size_t at) const;
    uint32_t hex4();

    std::string_view text_;
    size_t pos_ = 0;
    int remaining_depth_ = 128;
    bool refuse_repeats_ = false;
    std::vector<Segment> path_;
};

}  // namespace corvane::rec
