#include "core/common/json_strict.hpp"

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"

namespace corvane {

namespace {

using nlohmann::json;

// Builds the document like the ordinary parser does, but stops at the first repeated member.
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        json* obj = place(json::object());
        stack_.push_back(obj);
        return true;
    }
    bool key(string_t& k) override {
        if (stack_.back()->contains(k)) {
            error = "duplicate field `" + k + "`";
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        json* arr = place(json::array());
        stack_.push_back(arr);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    std::vector<json*> stack_;
    std::string key_;

    // Puts a value where the parser stands and gives its address (stable until its parent grows,
    // and a parent only grows after its open child has been closed).
    json* place(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }
};

}  // namespace

json parse_json_strict(std::string_view text) {
    StrictBuilder builder;
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok) throw Error(builder.error.empty() ? "malformed JSON" : builder.error);
    return std::move(builder.root);
}

}  // namespace corvane
