#pragma once
// An enumeration's values with the texts they are read and written by: the
// one list of an enumeration, from which its writer, its readers (of a text,
// of a JSON value) and a form's column of it all follow.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"

namespace base {

// `what` names the enumeration in errors ("enum Api").
template <typename E, std::size_t N>
struct Names {
  std::string_view what;
  std::array<std::pair<E, std::string_view>, N> values;

  // The value's name; the first name for a value the list lacks.
  constexpr std::string_view name(E e) const {
    for (const auto& [v, n] : values)
      if (v == e) return n;
    return values.front().second;
  }

  // The value of an exact, case-sensitive name, else nothing.
  constexpr std::optional<E> find(std::string_view text) const {
    for (const auto& [v, n] : values)
      if (n == text) return v;
    return std::nullopt;
  }

  // Every name, in order.
  constexpr std::array<std::string_view, N> texts() const {
    std::array<std::string_view, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = values[i].second;
    return out;
  }

  // An exact name, else the "unknown variant" error naming the text and
  // every name.
  base::Result<E> parse(std::string_view text) const {
    if (auto e = find(text)) return *e;
    auto names = texts();
    return base::err(base::unknown_variant(text, std::span<const std::string_view>(names)));
  }

  // A JSON value as read_enum reads it: a name, or a one-key object naming
  // it with a null value. The error describes what was wrong.
  base::Result<E> read(const base::Json& value) const {
    auto text = base::read_variant_name(value, what);
    if (!text) return base::err(text.error());
    return parse(*text);
  }

  // As read, but any text the list lacks gives `other`.
  base::Result<E> read_or(const base::Json& value, E other) const {
    auto text = base::read_variant_name(value, what);
    if (!text) return base::err(text.error());
    return find(*text).value_or(other);
  }
};

}  // namespace base
