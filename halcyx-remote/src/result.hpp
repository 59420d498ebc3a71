// A value-or-error result: the library reports failures as values, never by throwing.
#pragma once

#include <type_traits>
#include <optional>
#include <utility>
#include <variant>

namespace halcyx {

// Carries an error to a Result's converting constructor, so a failure stays distinct from a value
// even when T and E are one type.
template <class E>
struct Failure {
    E error;
};

// The argument type is decayed: a string literal gives Failure<const char*>, which a Result whose
// E is std::string accepts.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Implicit, so a function returning Result can return a plain T; variant index 0 holds the
    // value, index 1 the error.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // std::get throws std::bad_variant_access on the wrong alternative, so check has_value()
    // first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// For void, success is the empty optional, so default construction means success.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> failure) : error_(std::in_place, std::move(failure.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace halcyx
