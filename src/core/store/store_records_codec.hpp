// The chat store's row records as the record codec sees them, for the field tables of other areas
// that carry rows (the records peers exchange), and a deleted chat's `Tombstone` in its one JSON form.
// The row field tables are in store_records.cpp. Include it only from a .cpp file that describes
// records.
#pragma once
#include "core/record/record_codec.hpp"
#include "core/store/store_records.hpp"

namespace corvane::rec {

CVN_RECORD_EXTERN(SessionRow)
CVN_RECORD_EXTERN(MessageRow)
CVN_RECORD_EXTERN(SessionDigest)
CVN_RECORD_EXTERN(SyncLogEntry)

// The sync log's rows go to the other computers in bulk. Beyond the field table's form: a payload is
// written as a keyed JSON value writes it (members by name, null when it is not JSON); the field
// table reads that form back as the same entry.
template <>
struct FastJsonWriter<SyncLogEntry> {
    static void write(std::string& out, const SyncLogEntry& e);
};

// A deleted chat travels as [id, time]: a pair of two texts, exactly two.
template <>
struct Codec<Tombstone> {
    using Pair = std::pair<std::string, std::string>;
    static Tombstone from_pair(Pair p) { return Tombstone{std::move(p.first), std::move(p.second)}; }
    static Tombstone read(const Value& v, Format fmt) { return from_pair(Codec<Pair>::read(v, fmt)); }
    static Tombstone read_json(JsonReader& r) { return from_pair(Codec<Pair>::read_json(r)); }
    static Value write(const Tombstone& t, Format fmt) { return Codec<Pair>::write(Pair{t.id, t.ts}, fmt); }
    static void write_json(std::string& out, const Tombstone& t) {
        out += '[';
        write_value_json<std::string>(out, t.id);
        out += ',';
        write_value_json<std::string>(out, t.ts);
        out += ']';
    }
};

}  // namespace corvane::rec
