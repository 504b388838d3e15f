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

#include "core/config/value.hpp"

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

template <class R>
struct RecordTraits;  // static constexpr const char* name; static constexpr auto fields = std::make_tuple(...);

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordTraits<T>::name)>> : std::true_type {};

template <class T, class = void>
struct is_enum_described : std::false_type {};
template <class T>
struct is_enum_described<T, std::void_t<decltype(EnumTraits<T>::values)>> : std::true_type {};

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

template <>
struct Codec<std::string> {
    static std::string read(const Value& v, Format) {
        if (v.kind != Value::Kind::String) invalid_type(v, "a string");
        return v.text;
    }
    static Value write(const std::string& s, Format) { return Value::of_text(s); }
};

template <>
struct Codec<bool> {
    static bool read(const Value& v, Format) {
        if (v.kind != Value::Kind::Bool) invalid_type(v, "a boolean");
        return v.boolean;
    }
    static Value write(bool b, Format) { return Value::of_bool(b); }
};

template <class I>
constexpr const char* int_name() {
    if constexpr (std::is_same_v<I, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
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

}  // namespace corvane::rec
