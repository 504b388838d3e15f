// The files of Recently deleted and of the tombstones: one record each, as a JSON object written
// with two-space indents. Only their .cpp files include this (it brings the record codec).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/record/record_codec.hpp"

namespace corvane {

template <class T>
std::string stored_record_text(const T& record) {
    return record_to_json(record).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The record of a file's text; nothing when the text is not one such object (the record reader
// would also take the record's array form, which no file of ours holds).
template <class T>
std::optional<T> read_stored_record(std::string_view text) {
    if (!trim_ascii(text).starts_with('{')) return std::nullopt;
    try {
        return rec::read_json_text<T>(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane
