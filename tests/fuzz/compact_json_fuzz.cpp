// Stored JSON texts copied into answers as they are (the sync log's payloads, from a database that
// may come from a backup or another program), judged by is_compact_sorted_json. The first byte is
// not used.
//
// Property: a text taken as compact and sorted reads as JSON, and writing what it read gives the
// text back byte for byte.
#include <nlohmann/json.hpp>

#include "core/record/json_writer.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t, std::string_view text) {
    using nlohmann::json;
    if (!rec::is_compact_sorted_json(text)) return;
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) broken("a text taken as compact does not read", text);
    if (value.dump(-1, ' ', false, json::error_handler_t::replace) != text)
        broken("a text taken as compact is written otherwise", text);
}
