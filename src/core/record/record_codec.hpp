// How records and their members turn into settings values and back, JSON text and query strings.
// Internal to the record readers and writers: include it only from the .cpp files that describe
// records (each area keeps its field tables in its own .cpp), or from an area's header that declares
// its records for the field tables of other areas (CVN_RECORD_EXTERN).
//
// It knows no concrete record.
#pragma once
#include <array>
#include <utility>
#include <bitset>
#include <cmath>
#include <filesystem>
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
#include "core/record/json_writer.hpp"
#include "core/record/query.hpp"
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
    bool json_text = false;      // a text member holding compact JSON: any JSON value in the forms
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

// A required text member that holds a JSON value as its compact text: the forms carry the value
// itself (read as any JSON value, written from the text).
template <class R>
constexpr Field<R, std::string> json_text(const char* key, std::string R::*member) {
    return Field<R, std::string>{key, member, true, JsonAbsent::Null, false, false, true};
}

// An optional text member that holds a JSON value as its compact text: null when absent, else the
// value itself in the forms.
template <class R>
constexpr Field<R, std::optional<std::string>> optional_json_text(const char* key,
                                                                  std::optional<std::string> R::*member) {
    return Field<R, std::optional<std::string>>{key, member, false, JsonAbsent::Null, true, false, true};
}

template <class R>
struct RecordTraits;  // static constexpr const char* name; static constexpr auto fields = std::make_tuple(...);

// Describes a record by its name and its fields in declared order (one line per record).
#define CVN_RECORD(R, ...)                                           \
    template <>                                                      \
    struct RecordTraits<R> {                                         \
        [[maybe_unused]] static constexpr const char* name = #R;     \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    };

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordTraits<T>::name)>> : std::true_type {};

// A hand-written JSON writer for a record that a hot route writes in bulk (its "fast writer"),
// specialised beside the record's field table where every writer of the record sees it:
//
//     template <>
//     struct FastJsonWriter<R> {
//         static void write(std::string& out, const R& r);
//     };
//
// It appends what write_record_json appends, byte for byte, and its test compares the two over a
// table of values. Where a peer or a stored file reads an older form (another member order, texts
// repaired), the fast writer keeps that form, its comment says how it differs, and its test shows
// that the field table reads the form back as the same record. write_value_json (and with it lists,
// maps and members holding the record) writes through it; write_record_json stays the generic one.
template <class R>
struct FastJsonWriter;

template <class T, class = void>
struct has_fast_writer : std::false_type {};
template <class T>
struct has_fast_writer<T, std::void_t<decltype(&FastJsonWriter<T>::write)>> : std::true_type {};

template <class T, class = void>
struct is_enum_described : std::false_type {};
template <class T>
struct is_enum_described<T, std::void_t<decltype(EnumTraits<T>::values)>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class T>
struct is_text_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_text_map<std::unordered_map<std::string, T>> : std::true_type {};

template <class T>
struct Codec;

template <class R>
R read_record(const Value& v, Format fmt);
template <class R>
Value write_record(const R& r, Format fmt);
template <class R>
R read_record_json(JsonReader& r);
template <class R>
void write_record_json(std::string& out, const R& r);
template <class R>
void keep_unknown_members(Value& fresh, Value& old);

// A record whose field table lives in another translation unit (CVN_RECORD_INSTANTIATE there):
// field tables of other areas may hold it as a member.
#define CVN_RECORD_EXTERN(R)                                              \
    template <>                                                         \
    struct is_record<R, void> : std::true_type {};                      \
    extern template R read_record<R>(const Value&, Format);             \
    extern template Value write_record<R>(const R&, Format);            \
    extern template R read_record_json<R>(JsonReader&);                 \
    extern template void write_record_json<R>(std::string&, const R&);  \
    extern template void keep_unknown_members<R>(Value&, Value&);

// Beside a field table whose record other areas declare with CVN_RECORD_EXTERN.
#define CVN_RECORD_INSTANTIATE(R)                                 \
    template R read_record<R>(const Value&, Format);            \
    template Value write_record<R>(const R&, Format);           \
    template R read_record_json<R>(JsonReader&);                \
    template void write_record_json<R>(std::string&, const R&); \
    template void keep_unknown_members<R>(Value&, Value&);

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
template <class T>
T read_value_json(JsonReader& r) {
    if constexpr (is_record<T>::value) return read_record_json<T>(r);
    else return Codec<T>::read_json(r);
}

// Straight to compact JSON text: each codec's write_json() appends one value.
template <class T>
void write_value_json(std::string& out, const T& t) {
    if constexpr (has_fast_writer<T>::value) FastJsonWriter<T>::write(out, t);
    else if constexpr (is_record<T>::value) write_record_json<T>(out, t);
    else Codec<T>::write_json(out, t);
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
    // Bytes that are not UTF-8 (a text stored by an older writer) are repaired: the JSON text must
    // read back, and the readers refuse them.
    static void write_json(std::string& out, const std::string& s) { append_json_text(out, s); }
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
    static void write_json(std::string& out, bool b) { out += b ? "true" : "false"; }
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
    static void write_json(std::string& out, I i) { fmt::format_to(std::back_inserter(out), "{}", i); }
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
    static void write_json(std::string& out, F f) { append_json_number(out, static_cast<double>(f)); }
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
    static void write_json(std::string& out, E e) { append_json_string(out, enum_name(e)); }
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
    // "[" the elements joined by "," "]".
    static void write_json(std::string& out, const std::vector<T>& list) {
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            write_value_json<T>(out, list[i]);
        }
        out += ']';
    }
};

// A pair is a list of exactly two elements, the first and the second value.
template <class A, class B>
struct Codec<std::pair<A, B>> {
    static std::pair<A, B> read(const Value& v, Format fmt) {
        if (v.kind != Value::Kind::Array) invalid_type(v, "a tuple of size 2");
        if (v.items.size() != 2)
            throw ReadError(fmt::format("invalid length {}, expected a tuple of size 2", v.items.size()), v.place);
        return {read_value<A>(v.items[0], fmt), read_value<B>(v.items[1], fmt)};
    }
    static std::pair<A, B> read_json(JsonReader& r) {
        if (r.peek() != '[') r.invalid_type("a tuple of size 2");
        r.open();
        std::pair<A, B> out;
        bool first = true;
        size_t given = 0;
        if (r.next_element(first)) {
            r.push(size_t{0});
            out.first = read_value_json<A>(r);
            r.pop();
            ++given;
            if (r.next_element(first)) {
                r.push(size_t{1});
                out.second = read_value_json<B>(r);
                r.pop();
                ++given;
            }
        }
        if (given < 2) {
            r.eat();  // the list ended: its "]" is next
            r.close();
            r.record_fault(fmt::format("invalid length {}, expected a tuple of size 2", given));
        }
        r.end_array();
        r.close();
        return out;
    }
    static Value write(const std::pair<A, B>& pair, Format fmt) {
        Value a = Value::array();
        a.items.push_back(write_value<A>(pair.first, fmt));
        a.items.push_back(write_value<B>(pair.second, fmt));
        return a;
    }
    static void write_json(std::string& out, const std::pair<A, B>& pair) {
        out += '[';
        write_value_json<A>(out, pair.first);
        out += ',';
        write_value_json<B>(out, pair.second);
        out += ']';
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
    static void write_json(std::string& out, const Map& map) {
        out += '{';
        bool first = true;
        for (const auto& [k, item] : map) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, k);
            out += ':';
            write_value_json<T>(out, item);
        }
        out += '}';
    }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

// ---- the fields of a record -----------------------------------------------------------------------

template <class R>
constexpr size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>;

// Calls fn(field, index) for every field of R, in declared order. Every walk over a field table is
// this one loop.
template <class R, class Fn>
void for_each_field(Fn&& fn) {
    std::apply(
        [&](const auto&... f) {
            size_t i = 0;
            (fn(f, i++), ...);
        },
        RecordTraits<R>::fields);
}

// Calls fn(field, index) for the field named `key`; false when R has none of that name.
template <class R, class Fn>
bool with_field(std::string_view key, Fn&& fn) {
    bool found = false;
    for_each_field<R>([&](const auto& f, size_t i) {
        if (!found && key == f.key) {
            found = true;
            fn(f, i);
        }
    });
    return found;
}

// Whether R has a field named `key`.
template <class R>
bool names_field(std::string_view key) {
    return with_field<R>(key, [](const auto&, size_t) {});
}

// The first required field that was not given, in declared order; nothing when all were.
template <class R>
std::optional<const char*> first_missing(const std::bitset<field_count<R>>& given) {
    std::optional<const char*> missing;
    for_each_field<R>([&](const auto& f, size_t i) {
        if (!missing && f.required && !given[i]) missing = f.key;
    });
    return missing;
}

// The compact JSON text of a JSON value (invalid UTF-8 replaced), and the value of such a text.
std::string compact_json_text(const Value& v);
Value value_of_json_text(std::string_view text);

// ---- reading and writing a record by its field table ----------------------------------------------

template <class F, class M>
void read_member(const F& f, M& out, const Value& v, Format fmt) {
    if constexpr (is_optional<M>::value) {
        if (v.kind == Value::Kind::Null && fmt == Format::Json) {
            out.reset();
            return;
        }
        if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            if (f.json_text) {
                out = compact_json_text(v);
                return;
            }
        }
        out = read_value<typename M::value_type>(v, fmt);
    } else if constexpr (std::is_same_v<M, std::string>) {
        out = f.json_text ? compact_json_text(v) : read_value<M>(v, fmt);
    } else {
        out = read_value<M>(v, fmt);
    }
}

template <class F, class M>
Value write_member(const F& f, const M& m, Format fmt) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (f.json_text) return value_of_json_text(m);
    }
    return write_value<M>(m, fmt);
}

// The JSON text of a text member that holds compact JSON, as the forms carry it.
inline void append_json_text_member(std::string& out, const std::string& text) {
    out += compact_json_text(value_of_json_text(text));
}

template <class R>
R read_record(const Value& v, Format fmt) {
    constexpr size_t count = field_count<R>;
    const char* name = RecordTraits<R>::name;
    R r{};
    std::bitset<count> given;

    switch (v.kind) {
        case Value::Kind::Table:
        case Value::Kind::DateTime:  // a date-time counts as a table of one unknown key
            for (const auto& member : v.members) {
                // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
                const std::string& key = member.first;
                const Value& value = member.second;
                with_field<R>(key, [&](const auto& f, size_t i) {
                    if (given[i]) throw ReadError(fmt::format("duplicate field `{}`", f.key), value.place);
                    read_member(f, r.*(f.member), value, fmt);
                    given[i] = true;
                });
            }
            if (auto missing = first_missing<R>(given))
                throw ReadError(fmt::format("missing field `{}`", *missing), v.place);
            return r;
        case Value::Kind::Array:
            for_each_field<R>([&](const auto& f, size_t i) {
                if (i < v.items.size()) {
                    read_member(f, r.*(f.member), v.items[i], fmt);
                    given[i] = true;
                } else if (f.required) {
                    throw ReadError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                v.items.size(), name, count),
                                    v.place);
                }
            });
            return r;
        default: invalid_type(v, fmt::format("struct {}", name));
    }
}

template <class R>
Value write_record(const R& r, Format fmt) {
    Value t = Value::table();
    for_each_field<R>([&](const auto& f, size_t) {
        const auto& m = r.*(f.member);
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (is_optional<M>::value) {
            if (m) t.add(f.key, write_member(f, *m, fmt));
            else if (fmt == Format::Json && f.json_absent == JsonAbsent::Null) t.add(f.key, Value{});
        } else {
            t.add(f.key, write_member(f, m, fmt));
        }
    });
    return t;
}

// ---- keeping what a newer copy of the program wrote ------------------------------------------------

// The member `key` of a table; nothing when it has none.
Value* member_named(Value& table, std::string_view key);

// In two lists of tables, `fresh` written over `old`, calls keep(entry, old entry) for the entries
// that stand for the same thing: those whose `id` text is the same, when that id is held by one
// entry alone on each side. Entries without such an id are matched with nothing.
void keep_in_matched_entries(Value& fresh, Value& old, void (*keep)(Value&, Value&));

// Inside a member this copy knows, its value `fresh` as written over `old` as the document held it:
// in a record (or an optional one) what keep_unknown_members keeps; in a map of records, that inside
// each entry the map still has, matched by its name; in a list of records, that inside each entry
// matched by its `id` (keep_in_matched_entries). Any other value, the entries of a map or a list
// included, comes from the record alone.
template <class M>
void keep_unknown_inside(Value& fresh, Value& old) {
    if constexpr (is_optional<M>::value) {
        keep_unknown_inside<typename M::value_type>(fresh, old);
    } else if constexpr (is_record<M>::value) {
        if (fresh.kind == Value::Kind::Table && old.kind == Value::Kind::Table) keep_unknown_members<M>(fresh, old);
    } else if constexpr (is_text_map<M>::value) {
        if constexpr (is_record<typename M::mapped_type>::value) {
            if (fresh.kind != Value::Kind::Table || old.kind != Value::Kind::Table) return;
            for (auto& entry : fresh.members)
                if (Value* was = member_named(old, entry.first))
                    keep_unknown_inside<typename M::mapped_type>(entry.second, *was);
        }
    } else if constexpr (is_list<M>::value) {
        if constexpr (is_record<typename M::value_type>::value)
            keep_in_matched_entries(fresh, old, &keep_unknown_inside<typename M::value_type>);
    }
}

// Into `fresh`, the table write_record made of an R, what `old`, the table it replaces, holds that R
// does not know: every member R has no field for, with its value, after R's own (taken out of
// `old`), and inside the members R has fields for, what keep_unknown_inside keeps. A member R has a
// field for comes from the record alone, so one the record now leaves out stays out with all it held.
// A key this copy reads only to move it elsewhere (an older name) needs a field here for the same
// reason, or every save would bring it back.
template <class R>
void keep_unknown_members(Value& fresh, Value& old) {
    for (auto& member : old.members) {
        // Named, not bound: see read_record.
        const std::string& key = member.first;
        Value& was = member.second;
        const bool known = with_field<R>(key, [&](const auto& f, size_t) {
            using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
            if (Value* now = member_named(fresh, key)) keep_unknown_inside<M>(*now, was);
        });
        if (!known) fresh.add(key, std::move(was));
    }
}

template <class R>
void write_record_members_json(std::string& out, const R& r, bool first);

// Compact JSON text straight from the record: "{", the members in declared order, "}". An absent
// optional member is null or left out as its field says. Text is copied as it is (no check that it
// is UTF-8), so that stored texts pass through unchanged.
template <class R>
void write_record_json(std::string& out, const R& r) {
    out += '{';
    write_record_members_json(out, r, true);
    out += '}';
}

// The same text without its closing "}", for an object that write_record_json_continued finishes
// later with the members of another record (a kept answer whose last members change between
// requests). R writes at least one member.
template <class R>
void write_record_json_open(std::string& out, const R& r) {
    out += '{';
    write_record_members_json(out, r, true);
}

// The members of R, each after a ",", and the "}" that closes an object write_record_json_open began.
template <class R>
void write_record_json_continued(std::string& out, const R& r) {
    write_record_members_json(out, r, false);
    out += '}';
}

// The members of R as write_record_json writes them between its braces; `first`: no "," before the
// first one written.
template <class R>
void write_record_members_json(std::string& out, const R& r, bool first) {
    for_each_field<R>([&](const auto& f, size_t) {
        const auto& m = r.*(f.member);
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (is_optional<M>::value) {
            if (!m && f.json_absent == JsonAbsent::Omit) return;
        }
        if (!first) out += ',';
        first = false;
        append_json_string(out, f.key);
        out += ':';
        if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            if (!m) out += "null";
            else if (f.json_text) append_json_text_member(out, *m);
            else write_value_json<std::string>(out, *m);
        } else if constexpr (is_optional<M>::value) {
            if (m) write_value_json<typename M::value_type>(out, *m);
            else out += "null";
        } else if constexpr (std::is_same_v<M, std::string>) {
            if (f.json_text) append_json_text_member(out, m);
            else write_value_json<M>(out, m);
        } else {
            write_value_json<M>(out, m);
        }
    });
}

// A written record as JSON, members in the order they were written.
nlohmann::ordered_json to_ordered_json(const Value& v);
// A JSON value as a settings value (objects in the value's own member order).
Value from_json_value(const nlohmann::json& j);

// ---- reading a record straight from JSON text -----------------------------------------------------

template <class F, class M>
void read_member_json(const F& f, M& out, JsonReader& r) {
    if constexpr (is_optional<M>::value) {
        if (r.peek() == 'n') {
            r.eat();
            r.literal_rest("ull");
            out.reset();
            return;
        }
        if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            if (f.json_text) {
                nlohmann::json value;
                r.any_value(&value);
                out = compact_json_text(from_json_value(value));
                return;
            }
        }
        out = read_value_json<typename M::value_type>(r);
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (f.json_text) {
            nlohmann::json value;
            r.any_value(&value);
            out = compact_json_text(from_json_value(value));
        } else {
            out = read_value_json<M>(r);
        }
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
    constexpr size_t count = field_count<R>;
    R out{};
    std::bitset<count> given;
    const int c = r.peek();
    if (c == '{') {
        r.open();
        bool first = true;
        while (auto key = r.next_key(first)) {
            const bool known = with_field<R>(*key, [&](const auto& f, size_t i) {
                if (given[i]) {
                    r.peek();
                    r.record_fault(fmt::format("duplicate field `{}`", f.key));
                }
                r.colon();
                r.push(f.key);
                read_member_json(f, out.*(f.member), r);
                r.pop();
                given[i] = true;
            });
            if (!known) {
                r.colon();
                r.push(*key);
                r.any_value(nullptr);
                r.pop();
            }
        }
        r.eat();
        r.close();
        if (auto missing = first_missing<R>(given)) r.record_fault(fmt::format("missing field `{}`", *missing));
        return out;
    }
    if (c == '[') {
        r.open();
        bool first = true;
        bool ended = false;
        std::optional<size_t> short_at;
        for_each_field<R>([&](const auto& f, size_t i) {
            if (short_at) return;
            if (!ended && r.next_element(first)) {
                r.push(i);
                read_member_json(f, out.*(f.member), r);
                r.pop();
            } else {
                ended = true;
                if (f.required || f.needs_element) short_at = i;
            }
        });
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
    R out{};
    std::bitset<field_count<R>> given;
    for (const auto& pair : pairs) {
        const std::string& name = pair.first;  // named, not bound: see read_record
        const std::string& value = pair.second;
        with_field<R>(name, [&](const auto& f, size_t i) {
            if (given[i]) refuse_query(fmt::format("duplicate field `{}`", f.key));
            read_query_member(out.*(f.member), value, f.one_is_true);
            given[i] = true;
        });
    }
    if (auto missing = first_missing<R>(given)) refuse_query(fmt::format("missing field `{}`", *missing));
    return out;
}

// `root`, a record's table as write_record makes it, as a TOML document, after `keep`
// (keep_unknown_members of the record) has given it what it keeps of `before`, the document it
// replaces; a document there that does not parse as TOML keeps nothing. See record_to_toml_over.
std::string emit_toml_keeping_unknown(Value root, std::string_view before, void (*keep)(Value&, Value&));

// Writes `root` as the TOML document at `file` (emit_toml_keeping_unknown over the document that
// stood there; through a temporary file of its own and a rename, mode 0644). See
// write_record_toml_file.
void write_toml_file_keeping_unknown(const std::filesystem::path& file, Value root, void (*keep)(Value&, Value&));

// A TOML document holding the record at its top level; read faults carry the document's place.
template <class R>
R read_toml_document(std::string_view text) {
    try {
        return read_record<R>(parse_toml(text), Format::Toml);
    } catch (const ReadError& e) {
        throw Error(format_toml_error(text, e));
    }
}

}  // namespace corvane::rec

namespace corvane {

// The document readers and writers of record_io.hpp, instantiated beside each record's field table
// (CVN_RECORD_DOCUMENTS).

template <class R>
R record_from_toml(std::string_view text) {
    return rec::read_toml_document<R>(text);
}

template <class R>
std::string record_to_toml(const R& record) {
    return rec::emit_toml(rec::write_record(record, rec::Format::Toml));
}

template <class R>
std::string record_to_toml_over(const R& record, std::string_view before) {
    return rec::emit_toml_keeping_unknown(rec::write_record(record, rec::Format::Toml), before,
                                          &rec::keep_unknown_members<R>);
}

template <class R>
void write_record_toml_file(const std::filesystem::path& file, const R& record) {
    rec::write_toml_file_keeping_unknown(file, rec::write_record(record, rec::Format::Toml),
                                         &rec::keep_unknown_members<R>);
}

template <class R>
R record_from_json_text(std::string_view text) {
    return rec::read_record<R>(rec::parse_json(text), rec::Format::Json);
}

template <class R>
R record_from_json(const nlohmann::json& value) {
    return rec::read_record<R>(rec::from_json_value(value), rec::Format::Json);
}

template <class R>
nlohmann::ordered_json record_to_json(const R& record) {
    return rec::to_ordered_json(rec::write_record(record, rec::Format::Json));
}

template <class R>
std::string record_to_json_text(const R& record) {
    std::string out;
    rec::write_value_json(out, record);
    return out;
}

// One whole JSON text holding a T, read straight from the text (a file's document, a stored row).
// A fault throws Error: the reader's text with the member path in front ("kind: invalid type: null,
// expected a string"), without the place in the text.
template <class T>
T read_json_document(std::string_view text) {
    try {
        return rec::read_json_text<T>(text);
    } catch (const rec::JsonFault& fault) {
        throw Error(fault.path().empty() ? fault.message() : fault.path() + ": " + fault.message());
    }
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

// Every document reader and writer of record_io.hpp for R, for callers outside the area. Used inside
// namespace corvane.
#define CVN_RECORD_DOCUMENTS(R)                                                      \
    template R record_from_toml<R>(std::string_view);                                \
    template std::string record_to_toml<R>(const R&);                                \
    template std::string record_to_toml_over<R>(const R&, std::string_view);         \
    template void write_record_toml_file<R>(const std::filesystem::path&, const R&); \
    template R record_from_json_text<R>(std::string_view);                           \
    template R record_from_json<R>(const nlohmann::json&);                           \
    template nlohmann::ordered_json record_to_json<R>(const R&);
