#include "base/error.hpp"

#include <cstring>

namespace halvorix {

namespace {
const std::string& empty_text() {
  static const std::string e;
  return e;
}
}  // namespace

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

std::unexpected<Error> fail_errno(int err, std::string_view what) {
  return std::unexpected(Error::from_errno(err, what));
}

}  // namespace halvorix
