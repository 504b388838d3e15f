// The generic halves of the record readers and writers: settings values to and from JSON values,
// and the rewriting of a record's TOML file.
#include "core/record/record_codec.hpp"

#include <map>
#include <set>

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

Value* member_named(Value& table, std::string_view key) {
    for (auto& [name, value] : table.members)
        if (name == key) return &value;
    return nullptr;
}

namespace {

// The entries of a list of tables by their `id` text, each id held by one entry alone; an entry
// that is no table, has no text id or shares its id with another is left out.
std::map<std::string, Value*> entries_by_id(Value& list) {
    std::map<std::string, Value*> out;
    std::set<std::string> shared;
    for (Value& entry : list.items) {
        const Value* id = entry.kind == Value::Kind::Table ? member_named(entry, "id") : nullptr;
        if (!id || id->kind != Value::Kind::String) continue;
        if (!out.emplace(id->text, &entry).second) shared.insert(id->text);
    }
    for (const std::string& id : shared) out.erase(id);
    return out;
}

}  // namespace

void keep_in_matched_entries(Value& fresh, Value& old, void (*keep)(Value&, Value&)) {
    if (fresh.kind != Value::Kind::Array || old.kind != Value::Kind::Array) return;
    std::map<std::string, Value*> was = entries_by_id(old);
    for (auto& [id, entry] : entries_by_id(fresh)) {
        auto at = was.find(id);
        if (at != was.end()) keep(*entry, *at->second);
    }
}

std::string emit_toml_keeping_unknown(Value root, std::string_view before, void (*keep)(Value&, Value&)) {
    try {
        Value old = parse_toml(before);
        keep(root, old);
    } catch (const ReadError&) {
        // A document that does not parse is being written over whole (a broken file replaced by
        // settings that read): nothing in it can be told apart to keep.
    }
    return emit_toml(root);
}

void write_toml_file_keeping_unknown(const std::filesystem::path& file, Value root, void (*keep)(Value&, Value&)) {
    const std::optional<std::string> before = read_file_if_exists(file);
    write_file_atomic_fresh(file, emit_toml_keeping_unknown(std::move(root), before.value_or(""), keep), 0644);
}

}  // namespace corvane::rec
