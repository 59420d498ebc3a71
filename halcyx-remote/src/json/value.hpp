// The dynamic JSON value: objects keep their members sorted by key (byte order) and unique,
// numbers keep the integer they were read as, so values write back canonically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halcyx::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Object and Value hold each other (members hold values, and a value may hold an object). Object
// is therefore declared while Member is incomplete, and its special members are defined below.
class Object {
public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    // Defined after Member, which must be complete for them.
    Object();
    ~Object();
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;

    // Builds from members in arrival order: sorts by key and keeps the last of repeated keys,
    // remembering which keys were repeated (strict record readers refuse those).
    static Object from_members(std::vector<Member> members);

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Inserts or replaces; keeps the order.
    Value& insert_or_assign(std::string key, Value value);

    bool was_repeated(std::string_view key) const;

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const Object& a, const Object& b);

private:
    std::vector<Member> members_;
    // The keys repeated in the input to from_members, or null if there were none; it is const, so
    // copies can share it.
    std::shared_ptr<const std::vector<std::string>> repeated_;
};

class Value {
public:
    // The enumerators must stay in the order of the variant's alternatives, because kind() casts
    // the alternative's index.
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

    // The default and nullptr forms both hold the first alternative, which is Null.
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(std::uint64_t u) : v_(u) {}
    // Non-negative values are stored as Unsigned, so Signed always holds a negative number and
    // Value(std::int64_t{5}) == Value(std::uint64_t{5}).
    Value(std::int64_t i) {
        if (i >= 0) v_ = static_cast<std::uint64_t>(i);
        else v_ = i;
    }
    // Lets an int literal pick one constructor instead of being ambiguous between the integer,
    // double and bool ones.
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    // Without this overload, a string literal would convert to bool rather than to std::string.
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Signed; }

    // The accessors use std::get, so asking for the wrong kind throws std::bad_variant_access.
    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Values are equal only when their kinds match too, so Unsigned 1 and Double 1.0 differ.
    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        v_;
};

// An object's member; Object keeps these sorted by key and unique.
struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
// Compares members only; which keys were repeated is ignored.
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace halcyx::json
