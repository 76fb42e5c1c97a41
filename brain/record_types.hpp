#pragma once
// The small field kinds of the brain's records that the shared record shapes
// (base::Shape) do not have: a count read and named as "usize", and the rule
// of an optional field (absent from an object: none; an array must hold it).

#include <cstddef>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::brain {

// A count or a position (machine word).
struct Usize {
  size_t n = 0;
  Usize() = default;
  Usize(size_t v) : n(v) {}  // NOLINT: a count converts both ways
  operator size_t() const { return n; }
  friend bool operator==(const Usize&, const Usize&) = default;
};

inline constexpr base::KeyRule opt{.required = false, .array_default = false};

}  // namespace halvorix::brain

namespace halvorix::base {
class JsonIn;
// A count read from a whole non-negative number, its errors naming "usize".
template <>
struct Codec<brain::Usize> {
  static Result<brain::Usize> read_json(JsonIn& in);
};
}  // namespace halvorix::base

// The shape of a brain record: its name and its keys in declared order,
// with R naming the record in the key list.
#define HX_BRAIN_SHAPE(T, NAME, ...)                      \
  template <>                                             \
  struct halvorix::base::Shape<halvorix::brain::T> {      \
    using R = halvorix::brain::T;                         \
    static constexpr std::string_view name = NAME;        \
    static constexpr auto keys = KeyList{__VA_ARGS__}; \
  }
