/*
 * Carries either outcome of a call in one return value. A function returns a plain value for
 * success or wraps the error with unexpected(), and converting constructors turn either into the
 * Result; the caller tests it before reaching for the value or the error. Result<void, E> does the
 * same with a flag, having no value to store.
 */
#pragma once
// Result<T, E>: a value or an error, shaped like std::expected so it can become that on C++23.

#include <type_traits>
#include <utility>
#include <variant>

namespace launcher {

// Marks a value as an error by its type, so a Result can tell the two apart even where T and E are
// the same.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : data_(std::in_place_index<0>) {}
  Result(const T& value) : data_(std::in_place_index<0>, value) {}
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
  // Lets a function return something T can be built from, such as a string literal for a
  // std::string. Result and T are shut out so that copies, moves and the plain constructors above
  // keep their meaning.
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, T>) Result(U&& value)
      : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  // G may differ from E as long as E can be built from it, for example one alternative of a
  // variant E.
  template <class G>
  Result(const Unexpected<G>& e) : data_(std::in_place_index<1>, E(e.error())) {}
  template <class G>
  Result(Unexpected<G>&& e) : data_(std::in_place_index<1>, E(std::move(e).error())) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // On a Result that holds the other side, std::get throws std::bad_variant_access, here and in
  // error().
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(data_); }
  const E& error() const& { return std::get<1>(data_); }
  E&& error() && { return std::get<1>(std::move(data_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(const Unexpected<G>& e) : error_(E(e.error())), ok_(false) {}
  template <class G>
  Result(Unexpected<G>&& e) : error_(E(std::move(e).error())), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}

  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  // Built even on success, so E needs a default constructor, and error() on a success gives this
  // default instead of throwing.
  E error_{};
  bool ok_ = true;
};

}  // namespace launcher
