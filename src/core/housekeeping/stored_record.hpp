// The files of Recently deleted and of the tombstones: one record each, as a JSON object written
// with two-space indents. The templates are instantiated beside the record's field table (its .cpp
// includes the record codec).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/common/text.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

// A record's JSON object as its file holds it: two-space indents, invalid UTF-8 replaced.
std::string stored_json_text(const nlohmann::ordered_json& object);

template <class T>
std::string stored_record_text(const T& record) {
    return stored_json_text(record_to_json(record));
}

// The record of a file's text; nothing when the text is not one such object (the record reader
// would also take the record's array form, which no file of ours holds).
template <class T>
std::optional<T> read_stored_record(std::string_view text) {
    if (!trim_ascii(text).starts_with('{')) return std::nullopt;
    try {
        return read_json_document<T>(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane
