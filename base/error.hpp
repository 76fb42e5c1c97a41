#pragma once
// Errors as values: a Result<T> either holds the value or an Error that keeps
// a chain of context messages, outermost first ("reading x: parsing y: ...").

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace halvorix {

class Error {
 public:
  // The members that build, copy, move and free an error are out of line:
  // every Result<T> of every unit would otherwise compile them again.
  Error() = default;
  explicit Error(std::string message);
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  template <class... A>
  static Error make(fmt::format_string<A...> f, A&&... a) {
    return made(f, fmt::make_format_args(a...));
  }
  // An error that carries the operating system's errno beside its text.
  static Error from_errno(int err, std::string_view what = {});

  // Adds a message in front of the chain (the caller's view of the failure).
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;
  template <class A0, class... A>
  Error&& context(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) && {
    return std::move(*this).context(fmt::vformat(f, fmt::make_format_args(a0, a...)));
  }

  // The error of a formatted message (make's and fail's body).
  static Error made(fmt::string_view f, fmt::format_args args);

  // The innermost message: what went wrong at the bottom.
  const std::string& root() const;
  // The outermost message: the last context added.
  const std::string& message() const;
  const std::vector<std::string>& chain() const { return chain_; }
  // "outer: ...: root".
  std::string to_string() const;

  int os_errno() const { return errno_; }
  Error& set_errno(int e) { errno_ = e; return *this; }

  // A typed record that travels with the error (a waiting reason, an API
  // error record, a held forge call...). Callers test it with payload_as<T>.
  template <class T>
  Error& set_payload(T value) { payload_ = std::move(value); return *this; }
  template <class T>
  const T* payload_as() const { return std::any_cast<T>(&payload_); }
  bool has_payload() const { return payload_.has_value(); }

 private:
  std::vector<std::string> chain_;
  int errno_ = 0;
  std::any payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

std::unexpected<Error> fail(Error e);
std::unexpected<Error> fail(std::string msg);
template <class A0, class... A>
std::unexpected<Error> fail(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
  return std::unexpected(Error::made(f, fmt::make_format_args(a0, a...)));
}
// The failure of errno, with a message: "<what>: <strerror>".
std::unexpected<Error> fail_errno(int err, std::string_view what);

inline Status ok() { return {}; }

// Adds context to a failed result, passing success through.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) r.error().context(std::move(message));
  return r;
}

}  // namespace halvorix

// Early return on failure. HX_TRY(expr) for Status-like results;
// HX_ASSIGN(decl, expr) binds the value: HX_ASSIGN(auto text, read(path));
#define HX_CAT2(a, b) a##b
#define HX_CAT(a, b) HX_CAT2(a, b)
#define HX_TRY(expr)                                                   \
  do {                                                                 \
    auto&& hx_try_r_ = (expr);                                         \
    if (!hx_try_r_) return std::unexpected(std::move(hx_try_r_).error()); \
  } while (0)
#define HX_ASSIGN_IMPL(tmp, decl, expr)                          \
  auto tmp = (expr);                                             \
  if (!tmp) return std::unexpected(std::move(tmp).error());      \
  decl = std::move(*tmp)
#define HX_ASSIGN(decl, expr) HX_ASSIGN_IMPL(HX_CAT(hx_assign_r_, __LINE__), decl, expr)
