// clang 14 cannot use the std::expected of libstdc++ 12: that header needs conditionally trivial special
// members, which clang gained only in version 16, so it declares nothing for clang 14. The fuzz build
// force-includes this file, which supplies the small part of std::expected that the program's code uses.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Wraps an error value so that expected can tell it apart from a value.
template <class E> class unexpected {
  public:
    // The constraints keep this constructor from taking another unexpected, which leaves copying
    // and moving to the implicit members.
    template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
        : m_error(std::forward<Err>(e)) {}

    constexpr const E& error() const& noexcept { return m_error; }
    constexpr E& error() & noexcept { return m_error; }
    constexpr E&& error() && noexcept { return std::move(m_error); }

  private:
    E m_error;
};

// Deduces the error type from the argument, so unexpected(std::string(...)) gives
// unexpected<std::string>.
template <class E> unexpected(E) -> unexpected<E>;

// Stores either the value at variant index 0 or the wrapped error at index 1; has_value() reads
// that index.
template <class T, class E> class expected {
  public:
    using value_type = T;
    using error_type = E;

    // A default-constructed expected holds a default-constructed value.
    constexpr expected() : m_v(in_place_index<0>) {}

    // Excludes expected itself and in_place_t, so copies and tagged construction are not taken as
    // a value.
    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             is_constructible_v<T, U>) constexpr expected(U&& v)
        : m_v(in_place_index<0>, std::forward<U>(v)) {}

    // Converts unexpected<G> into unexpected<E> by building E from G's error, so an
    // unexpected<const char*> can fill an expected<T, std::string>.
    template <class G>
    constexpr expected(const unexpected<G>& e) : m_v(in_place_index<1>, unexpected<E>(e.error())) {}
    template <class G>
    constexpr expected(unexpected<G>&& e) : m_v(in_place_index<1>, unexpected<E>(std::move(e).error())) {}

    constexpr bool has_value() const noexcept { return m_v.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Every accessor goes through std::get, so reading the value while an error is held throws
    // std::bad_variant_access.
    constexpr T& operator*() & { return std::get<0>(m_v); }
    constexpr const T& operator*() const& { return std::get<0>(m_v); }
    constexpr T&& operator*() && { return std::get<0>(std::move(m_v)); }
    constexpr T* operator->() { return &std::get<0>(m_v); }
    constexpr const T* operator->() const { return &std::get<0>(m_v); }
    constexpr T& value() & { return std::get<0>(m_v); }
    constexpr const T& value() const& { return std::get<0>(m_v); }
    constexpr T&& value() && { return std::get<0>(std::move(m_v)); }

    // Reading the error while a value is held likewise throws std::bad_variant_access.
    constexpr E& error() & { return std::get<1>(m_v).error(); }
    constexpr const E& error() const& { return std::get<1>(m_v).error(); }
    constexpr E&& error() && { return std::move(std::get<1>(m_v)).error(); }

    // The fallback is converted to T only when no value is held.
    template <class U> constexpr T value_or(U&& other) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(other));
    }
    // The rvalue overload moves the held value out instead of copying it.
    template <class U> constexpr T value_or(U&& other) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
    }

  private:
    variant<T, unexpected<E>> m_v;
};

// With no value to store, an empty optional means success and an engaged one holds the error.
template <class E> class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    // Default construction leaves the optional empty, which means success.
    constexpr expected() = default;
    template <class G> constexpr expected(const unexpected<G>& e) : m_error(in_place, e.error()) {}
    template <class G> constexpr expected(unexpected<G>&& e) : m_error(in_place, std::move(e).error()) {}

    constexpr bool has_value() const noexcept { return !m_error.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const {}

    // Requires that an error is held; the optional is dereferenced without a check.
    constexpr E& error() & { return *m_error; }
    constexpr const E& error() const& { return *m_error; }
    constexpr E&& error() && { return std::move(*m_error); }

  private:
    optional<E> m_error;
};

} // namespace std

#endif
