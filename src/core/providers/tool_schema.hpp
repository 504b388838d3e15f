// A tool's input schema, shared by every copy of the tool: the same tool lists go into every request
// of every turn, so a copy costs a count, not a tree of JSON values, and two copies of one list are
// seen as the same at a glance.
#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane {

class ToolSchema {
public:
    ToolSchema() : value_(empty()) {}
    ToolSchema(nlohmann::json value) : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}  // NOLINT: a schema is made from its JSON wherever a tool is

    const nlohmann::json& json() const { return *value_; }
    operator const nlohmann::json&() const { return *value_; }  // NOLINT: read as the JSON it is
    template <class Key>
    const nlohmann::json& operator[](Key&& key) const {
        return (*value_)[std::forward<Key>(key)];
    }
    std::string dump() const { return value_->dump(); }

    // Whether both are one schema made once (then equal without a look inside).
    bool shares(const ToolSchema& other) const { return value_ == other.value_; }
    bool operator==(const ToolSchema& other) const { return shares(other) || *value_ == *other.value_; }
    bool operator==(const nlohmann::json& other) const { return *value_ == other; }
    friend std::ostream& operator<<(std::ostream& out, const ToolSchema& schema) { return out << schema.dump(); }

private:
    static const std::shared_ptr<const nlohmann::json>& empty() {
        static const auto kNull = std::make_shared<const nlohmann::json>();
        return kNull;
    }
    std::shared_ptr<const nlohmann::json> value_;  // never null, never changed
};

}  // namespace corvane
