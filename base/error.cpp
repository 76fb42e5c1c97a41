/*
 * Keeps an error as a list of messages, outermost first, with an errno and an optional payload
 * beside it. from_errno and the constructor begin the list with one message, context puts each
 * later one in front, and to_string joins them with colons.
 */
#include "base/error.hpp"

#include <cstring>

namespace halvorix {

namespace {
// root and message return references, so an error with no messages needs a text that outlives the
// call.
const std::string& empty_text() {
  static const std::string e;
  return e;
}
}  // namespace

Error::Error(std::string message) { chain_.push_back(std::move(message)); }
Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

Error Error::made(fmt::string_view f, fmt::format_args args) { return Error(fmt::vformat(f, args)); }

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}
// Returns the same object, so a temporary error can gain context inside a return expression
// without a copy.
Error&& Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::from_errno(int err, std::string_view what) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

const std::string& Error::root() const { return chain_.empty() ? empty_text() : chain_.back(); }
const std::string& Error::message() const { return chain_.empty() ? empty_text() : chain_.front(); }

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }

std::unexpected<Error> fail_errno(int err, std::string_view what) {
  return std::unexpected(Error::from_errno(err, what));
}

}  // namespace halvorix
