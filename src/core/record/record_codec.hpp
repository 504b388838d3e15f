// How records and their members turn into settings values and back. Internal to the record
// readers and writers: include it only from the .cpp files that describe records.
#pragma once
#include <array>
#include <bitset>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/record/json_body.hpp"
#include "core/record/json_reader.hpp"
#include "core/record/query.hpp"
#include "core/config/records.hpp"
#include "core/record/value.hpp"
#include "core/common/text.hpp"

namespace corvane::rec {

enum class Format { Toml, Json };

[[noreturn]] inline void invalid_type(const Value& v, std::string_view expected) {
    throw ReadError(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.place);
}

// ---- enumerations -------------------------------------------------------------------------------

template <class E>
struct EnumTraits;  // static constexpr std::array<std::pair<const char*, E>, N> values;

template <class E>
std::string expected_variants() {
    const auto& vals = EnumTraits<E>::values;
    if (vals.size() == 2) return fmt::format("`{}` or `{}`", vals[0].first, vals[1].first);
    std::string out = "one of ";
    for (size_t i = 0; i < vals.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", vals[i].first);
    }
    return out;
}

template <class E>
E enum_from_name(const std::string& name, const Place& place) {
    for (const auto& [text, value] : EnumTraits<E>::values)
        if (name == text) return value;
    throw ReadError(fmt::format("unknown variant `{}`, expected {}", name, expected_variants<E>()), place);
}

template <class E>
const char* enum_name(E e) {
    for (const auto& [text, value] : EnumTraits<E>::values)
        if (value == e) return text;
    return "";
}

// ---- records ------------------------------------------------------------------------------------

enum class JsonAbsent { Null, Omit };

template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
    bool required = false;
    JsonAbsent json_absent = JsonAbsent::Null;
    bool needs_element = false;  // JSON array form: an optional member still needs its element
    bool one_is_true = false;    // query strings: "1" also reads as true
};

template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member) {
    return Field<R, M>{key, member, false, JsonAbsent::Null};
}
template <class R, class M>
constexpr Field<R, M> required(const char* key, M R::*member) {
    return Field<R, M>{key, member, true, JsonAbsent::Null};
}
template <class R, class M>
constexpr Field<R, M> omit_in_json(const char* key, M R::*member) {
    return Field<R, M>{key, member, false, JsonAbsent::Omit};
}
// An optional member that the JSON array form must still give (null standing for none). A plain
// field() holding an optional may be left off the end of the array.
template <class R, class M>
constexpr Field<R, M> optional(const char* key, M R::*member) {
    return Field<R, M>{key, member, false, JsonAbsent::Null, true};
}
// A boolean of a query string that also reads "1" as true.
template <class R>
constexpr Field<R, bool> flag_or_one(const char* key, bool R::*member) {
    return Field<R, bool>{key, member, false, JsonAbsent::Null, false, true};
}

template <class R>
struct RecordTraits;  // static constexpr const char* name; static constexpr auto fields = std::make_tuple(...);

// Describes a record by its name and its fields in declared order (one line per record).
#define CVN_RECORD(R, ...)                                           \
    template <>                                                      \
    struct RecordTraits<R> {                                         \
        static constexpr const char* name = #R;                      \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    };

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordTraits<T>::name)>> : std::true_type {};

template <class T, class = void>
struct is_enum_described : std::false_type {};
template <class T>
struct is_enum_described<T, std::void_t<decltype(EnumTraits<T>::values)>> : std::true_type {};

// The settings records describe themselves in record_io.cpp; other field tables reach them through
// the instantiations made there.
#define CVN_SETTINGS_RECORDS(X)                                                                     \
    X(NodeConfig) X(ServerConfig) X(ToolsConfig) X(PeerConfig) X(SyncConfig) X(ProviderConfig)      \
        X(McpServerConfig) X(RunnerConfig) X(CloudMedia) X(CustomMedia) X(MediaConfig)             \
            X(SpeechConfig) X(PhoneRule) X(PhoneConfig) X(OfficeConfig) X(TriggerConfig)           \
                X(EmailAccount) X(CalendarAccount) X(LocalBackup) X(AccountConfig) X(AppConfig)    \
                    X(AgentSpec) X(ProjectSpec) X(TrainRequest) X(DownloadState)

#define CVN_SETTINGS_IS_RECORD(R) \
    template <>                   \
    struct is_record<R, void> : std::true_type {};
CVN_SETTINGS_RECORDS(CVN_SETTINGS_IS_RECORD)
#undef CVN_SETTINGS_IS_RECORD

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct Codec;

template <class R>
R read_record(const Value& v, Format fmt);
template <class R>
Value write_record(const R& r, Format fmt);

template <class T>
T read_value(const Value& v, Format fmt) {
    if constexpr (is_record<T>::value) return read_record<T>(v, fmt);
    else return Codec<T>::read(v, fmt);
}

template <class T>
Value write_value(const T& t, Format fmt) {
    if constexpr (is_record<T>::value) return write_record<T>(t, fmt);
    else return Codec<T>::write(t, fmt);
}

// Straight from a JSON text: each codec's read_json() reads one value where the reader stands.
template <class R>
R read_record_json(JsonReader& r);

template <class T>
T read_value_json(JsonReader& r) {
    if constexpr (is_record<T>::value) return read_record_json<T>(r);
    else return Codec<T>::read_json(r);
}

inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

template <>
struct Codec<std::string> {
    static std::string read(const Value& v, Format) {
        if (v.kind != Value::Kind::String) invalid_type(v, "a string");
        return v.text;
    }
    static std::string read_json(JsonReader& r) {
        if (r.peek() == '"') return r.string();
        r.invalid_type("a string");
    }
    static Value write(const std::string& s, Format) { return Value::of_text(s); }
};

template <>
struct Codec<bool> {
    static bool read(const Value& v, Format) {
        if (v.kind != Value::Kind::Bool) invalid_type(v, "a boolean");
        return v.boolean;
    }
    static bool read_json(JsonReader& r) {
        switch (r.peek()) {
            case 't': r.eat(); r.literal_rest("rue"); return true;
            case 'f': r.eat(); r.literal_rest("alse"); return false;
            default: r.invalid_type("a boolean");
        }
    }
    static Value write(bool b, Format) { return Value::of_bool(b); }
};

template <class I>
constexpr const char* int_name() {
    if constexpr (std::is_same_v<I, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, int32_t>) return "i32";
    else return "i64";
}

template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct Codec<I> {
    static I read(const Value& v, Format) {
        if (v.kind == Value::Kind::UInt) {
            if constexpr (std::is_same_v<I, uint64_t>) return v.unsigned_integer;
            throw ReadError(fmt::format("invalid value: {}, expected {}", describe(v), int_name<I>()), v.place);
        }
        if (v.kind != Value::Kind::Int) invalid_type(v, int_name<I>());
        const int64_t x = v.integer;
        bool fits;
        if constexpr (std::is_unsigned_v<I>) {
            fits = x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<I>::max();
        } else {
            fits = x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max();
        }
        if (!fits) throw ReadError(fmt::format("invalid value: {}, expected {}", describe(v), int_name<I>()), v.place);
        return static_cast<I>(x);
    }
    static I read_json(JsonReader& r) {
        if (!starts_number(r.peek())) r.invalid_type(int_name<I>());
        const JsonNumber n = r.number();
        switch (n.kind) {
            case JsonNumber::Kind::UInt:
                if (n.u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n.u);
                break;
            case JsonNumber::Kind::Int:
                if constexpr (std::is_signed_v<I>)
                    if (n.i >= std::numeric_limits<I>::min()) return static_cast<I>(n.i);
                break;
            case JsonNumber::Kind::Float: r.invalid_number_type(n, int_name<I>());
        }
        r.invalid_value(n, int_name<I>());
    }
    static Value write(I i, Format) {
        if constexpr (std::is_unsigned_v<I>) return Value::of_uint(i);
        else return Value::of_int(i);
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static F read(const Value& v, Format) {
        switch (v.kind) {
            case Value::Kind::Float: return static_cast<F>(v.number);
            case Value::Kind::Int: return static_cast<F>(v.integer);
            case Value::Kind::UInt: return static_cast<F>(v.unsigned_integer);
            default: invalid_type(v, std::is_same_v<F, float> ? "f32" : "f64");
        }
    }
    static F read_json(JsonReader& r) {
        if (!starts_number(r.peek())) r.invalid_type(std::is_same_v<F, float> ? "f32" : "f64");
        const JsonNumber n = r.number();
        switch (n.kind) {
            case JsonNumber::Kind::UInt: return static_cast<F>(n.u);
            case JsonNumber::Kind::Int: return static_cast<F>(n.i);
            case JsonNumber::Kind::Float: break;
        }
        return static_cast<F>(n.f);
    }
    static Value write(F f, Format fmt) {
        // Single-precision values are widened: 0.1f is written as 0.10000000149011612.
        const double d = static_cast<double>(f);
        if (fmt == Format::Json && !std::isfinite(d)) return Value{};
        return Value::of_float(d);
    }
};

template <class E>
    requires is_enum_described<E>::value
struct Codec<E> {
    static E read(const Value& v, Format) {
        if (v.kind == Value::Kind::String) return enum_from_name<E>(v.text, v.place);
        if (v.kind == Value::Kind::Table) {
            if (v.members.empty()) throw ReadError("wanted exactly 1 element, found 0 elements", v.place);
            if (v.members.size() > 1) throw ReadError("wanted exactly 1 element, more than 1 element", v.place);
            const auto& [name, inner] = v.members.front();
            E e = enum_from_name<E>(name, v.place);
            const bool empty = (inner.kind == Value::Kind::Table && inner.members.empty()) ||
                               (inner.kind == Value::Kind::Array && inner.items.empty()) ||
                               inner.kind == Value::Kind::Null;
            if (!empty) invalid_type(inner, "unit variant");
            return e;
        }
        invalid_type(v, "string or map");
    }
    // A word, or an object of one member named by the word and holding null. Anything else in a
    // word's place is not read as a value at all.
    static E read_json(JsonReader& r) {
        const int c = r.peek();
        if (c == '"') return word(r);
        if (c == '{') {
            r.open();
            if (r.peek() != '"') r.invalid_type("variant identifier");
            const E e = word(r);
            r.colon();
            if (r.peek() == 'n') {
                r.eat();
                r.literal_rest("ull");
            } else {
                r.invalid_type("unit");
            }
            const int end = r.peek();
            if (end == '}') {
                r.eat();
                r.close();
                return e;
            }
            if (end == -1) r.syntax_here("EOF while parsing an object");
            r.syntax_here("expected value");
        }
        if (c == -1) r.syntax_next("EOF while parsing a value");
        r.syntax_next("expected value");
    }
    static E word(JsonReader& r) {
        const std::string name = r.string();
        for (const auto& [text, value] : EnumTraits<E>::values)
            if (name == text) return value;
        r.record_fault(fmt::format("unknown variant `{}`, expected {}", name, expected_variants<E>()));
    }
    static Value write(E e, Format) { return Value::of_text(enum_name(e)); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(const Value& v, Format fmt) {
        if (v.kind != Value::Kind::Array) invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.items.size());
        for (const auto& item : v.items) out.push_back(read_value<T>(item, fmt));
        return out;
    }
    static std::vector<T> read_json(JsonReader& r) {
        if (r.peek() != '[') r.invalid_type("a sequence");
        r.open();
        std::vector<T> out;
        bool first = true;
        while (r.next_element(first)) {
            r.push(out.size());
            out.push_back(read_value_json<T>(r));
            r.pop();
        }
        r.eat();
        r.close();
        return out;
    }
    static Value write(const std::vector<T>& list, Format fmt) {
        Value a = Value::array();
        for (const auto& item : list) a.items.push_back(write_value<T>(item, fmt));
        return a;
    }
};

template <class Map>
struct MapCodec {
    using T = typename Map::mapped_type;
    static Map read(const Value& v, Format fmt) {
        if (v.kind != Value::Kind::Table) invalid_type(v, "a map");
        Map out;
        for (const auto& [k, item] : v.members) out.insert_or_assign(k, read_value<T>(item, fmt));
        return out;
    }
    // A name given twice keeps its later value.
    static Map read_json(JsonReader& r) {
        if (r.peek() != '{') r.invalid_type("a map");
        r.open();
        Map out;
        bool first = true;
        while (auto key = r.next_key(first)) {
            r.colon();
            r.push(*key);
            out.insert_or_assign(*key, read_value_json<T>(r));
            r.pop();
        }
        r.eat();
        r.close();
        return out;
    }
    static Value write(const Map& map, Format fmt) {
        Value t = Value::table();
        for (const auto& [k, item] : map) t.add(k, write_value<T>(item, fmt));
        return t;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

// ---- reading and writing a record by its field table ----------------------------------------------

template <class M>
void read_member(M& out, const Value& v, Format fmt) {
    if constexpr (is_optional<M>::value) {
        if (v.kind == Value::Kind::Null && fmt == Format::Json) {
            out.reset();
            return;
        }
        out = read_value<typename M::value_type>(v, fmt);
    } else {
        out = read_value<M>(v, fmt);
    }
}

template <class R>
R read_record(const Value& v, Format fmt) {
    constexpr auto& fields = RecordTraits<R>::fields;
    constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    const char* name = RecordTraits<R>::name;
    R r{};
    std::bitset<count> given;

    auto settle_required = [&](const Place& place) {
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (f.required && !given[i]) throw ReadError(fmt::format("missing field `{}`", f.key), place);
                        ++i;
                    }(),
                    ...);
            },
            fields);
    };

    switch (v.kind) {
        case Value::Kind::Table:
        case Value::Kind::DateTime:  // a date-time counts as a table of one unknown key
            for (const auto& [key, value] : v.members) {
                size_t i = 0;
                std::apply(
                    [&](const auto&... f) {
                        (
                            [&] {
                                if (key == f.key) {
                                    if (given[i]) throw ReadError(fmt::format("duplicate field `{}`", f.key), value.place);
                                    read_member(r.*(f.member), value, fmt);
                                    given[i] = true;
                                }
                                ++i;
                            }(),
                            ...);
                    },
                    fields);
            }
            settle_required(v.place);
            return r;
        case Value::Kind::Array: {
            size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            if (i < v.items.size()) {
                                read_member(r.*(f.member), v.items[i], fmt);
                                given[i] = true;
                            } else if (f.required) {
                                throw ReadError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                            v.items.size(), name, count),
                                                v.place);
                            }
                            ++i;
                        }(),
                        ...);
                },
                fields);
            return r;
        }
        default: invalid_type(v, fmt::format("struct {}", name));
    }
}

template <class R>
Value write_record(const R& r, Format fmt) {
    Value t = Value::table();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& m = r.*(f.member);
                    using M = std::remove_cvref_t<decltype(m)>;
                    if constexpr (is_optional<M>::value) {
                        if (m) t.add(f.key, write_value<typename M::value_type>(*m, fmt));
                        else if (fmt == Format::Json && f.json_absent == JsonAbsent::Null) t.add(f.key, Value{});
                    } else {
                        t.add(f.key, write_value<M>(m, fmt));
                    }
                }(),
                ...);
        },
        RecordTraits<R>::fields);
    return t;
}

// A written record as JSON, members in the order they were written.
nlohmann::ordered_json to_ordered_json(const Value& v);

// ---- reading a record straight from JSON text -----------------------------------------------------

template <class M>
void read_member_json(M& out, JsonReader& r) {
    if constexpr (is_optional<M>::value) {
        if (r.peek() == 'n') {
            r.eat();
            r.literal_rest("ull");
            out.reset();
            return;
        }
        out = read_value_json<typename M::value_type>(r);
    } else {
        out = read_value_json<M>(r);
    }
}

// Object form: members in any order, unknown ones skipped (but still read as JSON), a member given
// twice refused after its name, a missing required member refused after the closing "}". Array
// form: the elements stand for the members in declared order; an array that ends before a member
// without a default is refused after its "]", one with more elements than members is not JSON the
// record can take at all.
template <class R>
R read_record_json(JsonReader& r) {
    constexpr auto& fields = RecordTraits<R>::fields;
    constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    R out{};
    std::bitset<count> given;
    const int c = r.peek();
    if (c == '{') {
        r.open();
        bool first = true;
        while (auto key = r.next_key(first)) {
            bool known = false;
            size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            if (!known && *key == f.key) {
                                known = true;
                                if (given[i]) {
                                    r.peek();
                                    r.record_fault(fmt::format("duplicate field `{}`", f.key));
                                }
                                r.colon();
                                r.push(f.key);
                                read_member_json(out.*(f.member), r);
                                r.pop();
                                given[i] = true;
                            }
                            ++i;
                        }(),
                        ...);
                },
                fields);
            if (!known) {
                r.colon();
                r.push(*key);
                r.any_value(nullptr);
                r.pop();
            }
        }
        r.eat();
        r.close();
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (f.required && !given[i]) r.record_fault(fmt::format("missing field `{}`", f.key));
                        ++i;
                    }(),
                    ...);
            },
            fields);
        return out;
    }
    if (c == '[') {
        r.open();
        bool first = true;
        bool ended = false;
        std::optional<size_t> short_at;
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!short_at) {
                            if (!ended && r.next_element(first)) {
                                r.push(i);
                                read_member_json(out.*(f.member), r);
                                r.pop();
                            } else {
                                ended = true;
                                if (f.required || f.needs_element) short_at = i;
                            }
                        }
                        ++i;
                    }(),
                    ...);
            },
            fields);
        if (short_at) {
            r.eat();  // the array ended: its "]" is next
            r.close();
            r.record_fault(fmt::format("invalid length {}, expected struct {} with {} element{}", *short_at,
                                       RecordTraits<R>::name, count, count == 1 ? "" : "s"));
        }
        r.end_array();
        r.close();
        return out;
    }
    r.invalid_type(fmt::format("struct {}", RecordTraits<R>::name));
}

// One whole JSON text holding a value of T, nothing but white space after it.
template <class T>
T read_json_text(std::string_view text) {
    JsonReader r(text);
    T value = read_value_json<T>(r);
    r.finish();
    return value;
}

#define CVN_SETTINGS_EXTERN(R)                                 \
    extern template R read_record<R>(const Value&, Format);     \
    extern template Value write_record<R>(const R&, Format);   \
    extern template R read_record_json<R>(JsonReader&);
CVN_SETTINGS_RECORDS(CVN_SETTINGS_EXTERN)
#undef CVN_SETTINGS_EXTERN

// ---- reading a record from the pairs of a query string ---------------------------------------------

template <class M>
void read_query_member(M& out, const std::string& value, bool one_is_true) {
    if constexpr (is_optional<M>::value) {
        typename M::value_type inner{};
        read_query_member(inner, value, one_is_true);
        out = std::move(inner);
    } else if constexpr (std::is_same_v<M, std::string>) {
        out = value;
    } else if constexpr (std::is_same_v<M, bool>) {
        out = query_bool(value, one_is_true);
    } else if constexpr (std::is_same_v<M, int64_t>) {
        out = query_i64(value);
    } else {
        static_assert(std::is_same_v<M, uint64_t>, "query members are texts, booleans and 64-bit integers");
        out = query_u64(value);
    }
}

// Pairs in query order: a member's value is converted when its pair is met, a member named twice
// is refused before its second value is looked at, other names are skipped.
template <class R>
R read_query_record(const std::vector<std::pair<std::string, std::string>>& pairs) {
    constexpr auto& fields = RecordTraits<R>::fields;
    constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    R out{};
    std::bitset<count> given;
    for (const auto& [name, value] : pairs) {
        bool known = false;
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!known && name == f.key) {
                            known = true;
                            if (given[i]) refuse_query(fmt::format("duplicate field `{}`", f.key));
                            read_query_member(out.*(f.member), value, f.one_is_true);
                            given[i] = true;
                        }
                        ++i;
                    }(),
                    ...);
            },
            fields);
    }
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (f.required && !given[i]) refuse_query(fmt::format("missing field `{}`", f.key));
                    ++i;
                }(),
                ...);
        },
        fields);
    return out;
}

}  // namespace corvane::rec

namespace corvane {

// Members in declared order (record_io.hpp). Instantiated beside each record's field table.
template <class R>
nlohmann::ordered_json record_to_json(const R& record) {
    return rec::to_ordered_json(rec::write_record(record, rec::Format::Json));
}

template <class R>
R read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
    require_json_content_type(content_type);
    try {
        return rec::read_json_text<R>(body);
    } catch (const rec::JsonFault& fault) {
        refuse_json_fault(fault);
    }
}

template <class R>
R read_query(std::string_view query) {
    return rec::read_query_record<R>(form_pairs(query));
}

}  // namespace corvane
