// JSON text to settings values, keeping members in document order and duplicates for the record
// readers to judge.
#include <nlohmann/json.hpp>

#include "core/record/value.hpp"

namespace corvane::rec {

namespace {

// Builds the tree in one pass: scalars and containers alike go through place_new, and the start
// and end events push and pop the open containers, so stack.back() is where the next value
// belongs.
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    std::vector<Value*> stack;
    // Set by key() and used up by the next place_new into a table. The outer key is moved out
    // before a nested table opens, so one string is enough at any depth.
    std::string pending_key;
    std::string error;

    // With nothing open the value is the document itself. For {"a":[1]} the table becomes root,
    // the array goes in under "a", and 1 is appended to the array's items.
    Value& place_new(Value v) {
        if (stack.empty()) {
            root = std::move(v);
            return root;
        }
        Value& parent = *stack.back();
        if (parent.kind == Value::Kind::Array) {
            parent.items.push_back(std::move(v));
            return parent.items.back();
        }
        parent.members.emplace_back(std::move(pending_key), std::move(v));
        // A moved-from string has unspecified contents, so it is emptied explicitly.
        pending_key.clear();
        return parent.members.back().second;
    }

    bool null() override {
        place_new(Value{});
        return true;
    }
    bool boolean(bool b) override {
        place_new(Value::of_bool(b));
        return true;
    }
    bool number_integer(number_integer_t i) override {
        place_new(Value::of_int(i));
        return true;
    }
    bool number_unsigned(number_unsigned_t u) override {
        place_new(Value::of_uint(u));
        return true;
    }
    bool number_float(number_float_t d, const string_t&) override {
        place_new(Value::of_float(d));
        return true;
    }
    bool string(string_t& s) override {
        place_new(Value::of_text(std::move(s)));
        return true;
    }
    // Returning false stops the parse with error still empty, which parse_json reports as "invalid
    // JSON".
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // The pointer has to be to the value stored in its parent, since later children are
        // written through it.
        stack.push_back(&place_new(Value::table()));
        return true;
    }
    bool key(string_t& k) override {
        pending_key = std::move(k);
        return true;
    }
    bool end_object() override {
        stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        stack.push_back(&place_new(Value::array()));
        return true;
    }
    bool end_array() override {
        stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }
};

}  // namespace

Value parse_json(std::string_view text) {
    Builder b;
    // Pointers into parents stay valid: a child is only added to the innermost open container.
    bool ok = nlohmann::json::sax_parse(text, &b);
    // The position of a syntax error is only in the library's message text, so the Place stays
    // empty.
    if (!ok) throw ReadError(b.error.empty() ? "invalid JSON" : b.error, Place{});
    return std::move(b.root);
}

}  // namespace corvane::rec
