// Typed records from and to JSON values. One generic layer serves every record: a record
// lists its fields once (member name, pointer to member) and gets reading with the usual
// failure texts ("missing field `id`", "invalid type: null, expected struct X", ...) and
// conversion to a JSON object.
//
// A record type R supplies
//     static constexpr std::string_view record_name = "R";
//     static constexpr auto fields() { return std::tuple{field("id", &R::id), ...}; }
// An enumeration-like type supplies static `from_json_string(std::string)` and member
// `to_json_string()`. Any other type may supply static
// `std::optional<std::string> read_json(const Value&, T&, const ReadOptions&)` and member
// `Value to_json() const`.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace halcyx::json {

// One record field: the name it has in JSON and the pointer to the C++ member that receives it;
// fields() returns a tuple of these, built with field() so their types are deduced.
template <class R, class T>
struct Field {
    std::string_view name;
    T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
    return {name, member};
}

// Passed unchanged down every nested read(), so one setting covers the whole record tree.
struct ReadOptions {
    // Protocol records refuse a member that occurs twice in one object.
    bool refuse_repeated_members = false;
};

// A failed read: the message, first failure only.
using ReadFailure = std::optional<std::string>;

template <class T>
concept Record = requires {
    { T::record_name } -> std::convertible_to<std::string_view>;
    T::fields();
};

template <class T>
concept StringEnum = requires(const T& t, std::string s) {
    { T::from_json_string(std::move(s)) } -> std::same_as<T>;
    { t.to_json_string() } -> std::convertible_to<std::string_view>;
};

// Checked after StringEnum in read(), so a type meeting both is read as a string enumeration.
template <class T>
concept CustomRead = requires(const Value& v, T& t, const ReadOptions& o) {
    { T::read_json(v, t, o) } -> std::same_as<ReadFailure>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// What was found, as failure texts name it: null, boolean `true`, integer `5`, ...
std::string unexpected(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);

template <class T>
ReadFailure read(const Value& v, T& out, const ReadOptions& options = {});

namespace detail {

template <class R>
std::string expecting_record() {
    return "struct " + std::string(R::record_name);
}

// Reads an object into a record by matching each member's name against the fields. Members
// matching no field are ignored, and the first failure stops the read, leaving the fields read so
// far assigned.
template <class R>
ReadFailure read_record_object(const Object& object, R& out, const ReadOptions& options) {
    constexpr auto fields = R::fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    // One spare entry keeps the array non-empty for a record without fields, since a zero-length
    // array is ill-formed.
    bool seen[count + 1] = {};
    // Members are visited in key order, so the first failure is the first in that order.
    for (const auto& m : object) {
        ReadFailure failure;
        std::size_t index = 0;
        // The || fold stops at the field whose name matches; until then index counts the fields
        // passed, so seen[index] marks that field. With refuse_repeated_members, a key the object
        // recorded as repeated fails before its value is read.
        std::apply(
            [&](const auto&... f) {
                (void)((f.name == m.key
                            ? (seen[index] = true,
                               failure = options.refuse_repeated_members && object.was_repeated(m.key)
                                             ? ReadFailure("duplicate field `" + m.key + "`")
                                             : read(m.value, out.*(f.member), options),
                               true)
                            : (++index, false)) ||
                       ...);
            },
            fields);
        if (failure) return failure;
    }
    ReadFailure failure;
    std::size_t index = 0;
    // A second fold over the fields in fields() order stops at the first one never seen that is
    // not an optional, and that one names the failure; an absent optional keeps whatever out held.
    std::apply(
        [&](const auto&... f) {
            (void)((!seen[index++] &&
                            !is_optional<std::remove_cvref_t<decltype(out.*(f.member))>>::value
                        ? (failure = "missing field `" + std::string(f.name) + "`", true)
                        : false) ||
                   ...);
        },
        fields);
    return failure;
}

// Reads an array by position: element i goes to the i-th field. With 3 fields, [1,2] fails as
// "invalid length 2, expected struct R with 3 elements" and [1,2,3,4] as "invalid length 4,
// expected fewer elements in array".
template <class R>
ReadFailure read_record_array(const Array& array, R& out, const ReadOptions& options) {
    constexpr auto fields = R::fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    ReadFailure failure;
    std::size_t index = 0;
    // The fold stops at the first field whose element is missing or fails to read; when an element
    // is missing, index equals the array's size.
    std::apply(
        [&](const auto&... f) {
            (void)((index >= array.size()
                        ? (failure = "invalid length " + std::to_string(index) + ", expected " +
                                     expecting_record<R>() + " with " + std::to_string(count) +
                                     (count == 1 ? " element" : " elements"),
                           true)
                        : (failure = read(array[index++], out.*(f.member), options), failure.has_value())) ||
                   ...);
        },
        fields);
    if (failure) return failure;
    if (array.size() > count) {
        return "invalid length " + std::to_string(array.size()) + ", expected fewer elements in array";
    }
    return std::nullopt;
}

// Accepts only integers: an Unsigned up to T's maximum, or a Signed (always negative, see Value)
// for a signed T down to its minimum. Doubles and other kinds give "invalid type"; out-of-range
// integers give texts such as "invalid value: integer `3000000000`, expected i32" and "invalid
// value: integer `-1`, expected u64".
template <class T>
ReadFailure read_integer(const Value& v, T& out, std::string_view expected) {
    if (v.kind() == Value::Kind::Unsigned) {
        std::uint64_t u = v.as_unsigned();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(u);
            return std::nullopt;
        }
    } else if (v.kind() == Value::Kind::Signed) {
        std::int64_t i = v.as_signed();
        if constexpr (std::is_signed_v<T>) {
            if (i >= std::numeric_limits<T>::min()) {
                out = static_cast<T>(i);
                return std::nullopt;
            }
        }
    } else {
        return invalid_type(v, expected);
    }
    return "invalid value: " + unexpected(v) + ", expected " + std::string(expected);
}

}  // namespace detail

// The branches are tried in this order, so an optional, Value, Object, string, bool, std::int32_t,
// std::uint64_t or vector never reaches the concept checks. Any other type that is not a string
// enumeration, custom reader or record stops compilation at the static_assert.
template <class T>
ReadFailure read(const Value& v, T& out, const ReadOptions& options) {
    if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return std::nullopt;
        }
        // The value is read into a fresh inner value and assigned only on success, so a failure
        // leaves out unchanged.
        typename T::value_type inner{};
        if (auto f = read(v, inner, options)) return f;
        out = std::move(inner);
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, Value>) {
        out = v;
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, Object>) {
        if (!v.is_object()) return invalid_type(v, "a map");
        out = v.as_object();
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return invalid_type(v, "a string");
        out = v.as_string();
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.kind() != Value::Kind::Bool) return invalid_type(v, "a boolean");
        out = v.as_bool();
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return detail::read_integer(v, out, "i32");
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return detail::read_integer(v, out, "u64");
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        // The vector is cleared before reading, so after a failing element out holds the elements
        // read before it; the failure text does not say which element failed.
        out.clear();
        out.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) {
            typename T::value_type item{};
            if (auto f = read(e, item, options)) return f;
            out.push_back(std::move(item));
        }
        return std::nullopt;
    } else if constexpr (StringEnum<T>) {
        if (!v.is_string()) return invalid_type(v, "a string");
        // No failure is reported here: whatever from_json_string makes of an unknown string
        // becomes the result.
        out = T::from_json_string(v.as_string());
        return std::nullopt;
    } else if constexpr (CustomRead<T>) {
        return T::read_json(v, out, options);
    } else {
        static_assert(Record<T>, "no JSON reading for this type");
        // A record is read from an object by member names or from an array by position; failure
        // texts name it as "struct " followed by record_name.
        if (v.is_object()) return detail::read_record_object(v.as_object(), out, options);
        if (v.is_array()) return detail::read_record_array(v.as_array(), out, options);
        return invalid_type(v, detail::expecting_record<T>());
    }
}

// Writing: records become objects with one member per field (absent optionals as null);
// a record without fields becomes null.
template <class T>
Value to_value(const T& in) {
    if constexpr (is_optional<T>::value) {
        return in ? to_value(*in) : Value(nullptr);
    } else if constexpr (std::is_same_v<T, Value>) {
        return in;
    } else if constexpr (std::is_same_v<T, Object>) {
        return Value(in);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Value(in);
    } else if constexpr (std::is_arithmetic_v<T>) {
        return Value(in);
    } else if constexpr (is_vector<T>::value) {
        Array a;
        a.reserve(in.size());
        for (const auto& e : in) a.push_back(to_value(e));
        return Value(std::move(a));
    } else if constexpr (StringEnum<T>) {
        return Value(std::string(in.to_json_string()));
    } else if constexpr (requires { in.to_json(); }) {
        return in.to_json();
    } else {
        static_assert(Record<T>, "no JSON writing for this type");
        // Fields go through insert_or_assign, so the object comes out sorted by name whatever the
        // order in fields(), and a name listed twice keeps the later field's value.
        constexpr auto fields = T::fields();
        if constexpr (std::tuple_size_v<decltype(fields)> == 0) {
            return Value(nullptr);
        } else {
            Object o;
            std::apply(
                [&](const auto&... f) {
                    (o.insert_or_assign(std::string(f.name), to_value(in.*(f.member))), ...);
                },
                fields);
            return Value(std::move(o));
        }
    }
}

}  // namespace halcyx::json
