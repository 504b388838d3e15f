// An optional value as a JSON value: the value itself, or null when there is none.
#pragma once
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

template <class J = nlohmann::json, class T>
J json_or_null(const std::optional<T>& value) {
    return value ? J(*value) : J(nullptr);
}

}  // namespace corvane
