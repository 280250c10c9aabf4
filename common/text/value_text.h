// The default text form of a value ("%v") and the two ways log messages join values.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::text {

template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// A type with a free ToText(value) found by argument-dependent lookup (enumerations).
template <typename T>
concept HasToText = requires(const T& v) {
  { ToText(v) } -> std::convertible_to<std::string>;
};

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

// %v: a text unchanged, a number in decimal, a flag as true/false, an error by its message
// (an empty one as <nil>), an absent value as <nil>, a list as "[a b c]", a record by String().
template <typename T>
std::string V(const T& value);

namespace detail {
inline std::string Of(std::string_view s) { return std::string(s); }
inline std::string Of(bool b) { return b ? "true" : "false"; }
inline std::string Of(const Error& e) { return e.Message(); }
inline std::string Of(std::nullptr_t) { return "<nil>"; }
inline std::string Of(std::byte b) { return std::to_string(static_cast<unsigned>(b)); }
std::string OfDouble(double d);
}  // namespace detail

template <typename T>
std::string V(const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (TextLike<D>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<D, bool>) {
    return detail::Of(value);
  } else if constexpr (std::is_same_v<D, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return detail::OfDouble(static_cast<double>(value));
  } else if constexpr (HasToText<D>) {
    return ToText(value);
  } else if constexpr (std::is_same_v<D, Error> || std::is_same_v<D, std::nullptr_t> ||
                       std::is_same_v<D, std::byte>) {
    return detail::Of(value);
  } else if constexpr (HasString<D>) {
    return value.String();
  } else if constexpr (requires { value.get(); *value; }) {  // smart pointers
    return value ? V(*value) : std::string("<nil>");
  } else if constexpr (requires { value.has_value(); *value; }) {  // optional
    return value.has_value() ? V(*value) : std::string("<nil>");
  } else if constexpr (requires { value.begin(); value.end(); }) {  // lists
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ' ';
      first = false;
      out += V(item);
    }
    out += ']';
    return out;
  } else if constexpr (std::is_pointer_v<D>) {
    return value ? V(*value) : std::string("<nil>");
  } else {
    static_assert(sizeof(D) == 0, "no default text form for this type");
  }
}

// Joins the text forms of values: directly adjacent, with one blank between two neighbours
// only when neither of them is a text.
template <typename... A>
std::string Join(const A&... values) {
  std::string out;
  bool previous_is_text = true;
  bool first = true;
  [[maybe_unused]] auto add = [&](const auto& v) {
    constexpr bool is_text = TextLike<std::remove_cvref_t<decltype(v)>>;
    if (!first && !is_text && !previous_is_text) out += ' ';
    out += V(v);
    previous_is_text = is_text;
    first = false;
  };
  (add(values), ...);
  return out;
}

// A list of the text forms of values: "[", the values separated by single blanks, "]".
template <typename... A>
std::string JoinList(const A&... values) {
  std::string out = "[";
  bool first = true;
  [[maybe_unused]] auto add = [&](const auto& v) {
    if (!first) out += ' ';
    out += V(v);
    first = false;
  };
  (add(values), ...);
  out += ']';
  return out;
}

}  // namespace vexlo::text
