// A value or an error, without exceptions: the return type of every
// fallible operation that crosses a module boundary.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrimon {

// The error side of a Result, wrapped so that a Result<std::string, std::string>
// can still tell a value from an error.
template <class E>
struct Failure {
    E error;
};

// The decayed type makes the Failure own its error, so passing an lvalue copies it and passing an
// rvalue moves it.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

// A string literal picks this overload over the template, so the failure holds a std::string and
// not a bare pointer.
inline Failure<std::string> fail(const char* error) { return Failure<std::string>{error}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Leaving out Result keeps copies and moves with the implicit constructors, and leaving out T
    // sends those to the two overloads above.
    template <class U>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>) &&
                 (!std::is_same_v<std::decay_t<U>, T>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    // G need not be E: a Failure<std::string> fits wherever E can be built from a string.
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Failure<G> failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Check has_value() first: on a failure std::get throws std::bad_variant_access.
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

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    // Read by index and not by type, which is what lets T and E be the same type.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Failure<G> failure) : error_(std::move(failure.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    // Call only on a failure. Dereferencing an empty optional is undefined, whereas std::get in
    // the primary template throws.
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    // Empty means success, so a default-constructed Result<void, E> is a success.
    std::optional<E> error_;
};

using Status = Result<void, std::string>;

}  // namespace kestrimon
