// The generic halves of the record readers and writers: settings values to and from JSON values,
// and the rewriting of a record's TOML file.
#include "core/record/record_codec.hpp"

#include "core/common/files.hpp"

namespace corvane::rec {

namespace {

nlohmann::ordered_json to_json(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Bool: return v.boolean;
        case Value::Kind::Int: return v.integer;
        case Value::Kind::UInt: return v.unsigned_integer;
        case Value::Kind::Float: return v.number;
        case Value::Kind::String:
        case Value::Kind::DateTime: return v.text;
        case Value::Kind::Array: {
            auto a = nlohmann::ordered_json::array();
            for (const auto& item : v.items) a.push_back(to_json(item));
            return a;
        }
        case Value::Kind::Table: {
            auto o = nlohmann::ordered_json::object();
            for (const auto& [k, m] : v.members) o[k] = to_json(m);
            return o;
        }
    }
    return nullptr;
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const Value& v) { return to_json(v); }

Value from_json_value(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return Value{};
        case nlohmann::json::value_t::boolean: return Value::of_bool(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value::of_int(j.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return Value::of_uint(j.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return Value::of_float(j.get<double>());
        case nlohmann::json::value_t::string: return Value::of_text(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            Value a = Value::array();
            for (const auto& item : j) a.items.push_back(from_json_value(item));
            return a;
        }
        case nlohmann::json::value_t::object: {
            Value t = Value::table();
            for (auto it = j.begin(); it != j.end(); ++it) t.add(it.key(), from_json_value(it.value()));
            return t;
        }
        default: return Value{};
    }
}

std::string compact_json_text(const Value& v) {
    return to_ordered_json(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Value value_of_json_text(std::string_view text) { return parse_json(text); }

void write_toml_file_keeping_unknown(const std::filesystem::path& file, Value root, bool (*known)(std::string_view)) {
    if (std::optional<std::string> before = read_file_if_exists(file)) {
        try {
            Value old = parse_toml(*before);
            for (auto& [key, value] : old.members)
                if (!known(key)) root.add(key, std::move(value));
        } catch (const ReadError&) {
            // A document that does not parse is being written over whole (a broken file replaced by
            // settings that read): nothing in it can be told apart to keep.
        }
    }
    write_file_atomic_fresh(file, emit_toml(root), 0644);
}

}  // namespace corvane::rec
