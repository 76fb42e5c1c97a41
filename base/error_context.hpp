#pragma once
// Ready context texts put on failed results: a success passes through
// untouched, the text neither copied nor formed into anything.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace halvorix {

// A failure gains the text as its newest context message.
template <class T>
Result<T> result_context(Result<T> r, std::string_view text) {
  if (!r) r.error().context(std::string(text));
  return r;
}

// The result of an input or output step: a failure becomes an error whose
// cause is the I/O error (its message, and its errno when it is one) and
// whose context is the text, copied unchanged.
template <class T>
Result<T> io_result_context(std::expected<T, std::error_code> r, std::string_view text) {
  if (!r) {
    const std::error_code ec = r.error();
    Error e(ec.message());
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) e.set_errno(ec.value());
    e.context(std::string(text));
    return std::unexpected(std::move(e));
  }
  if constexpr (std::is_void_v<T>) return {};
  else return Result<T>(std::in_place, std::move(*r));
}

}  // namespace halvorix
