/*
 * Builds errors that carry a typed record: each maker prepares the shown text, moves its argument
 * into the record and lets carrying join the two. For no_key the shown text is built from the
 * backend's name, and the name alone goes into the record.
 */
#include "exec/runner_errors.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace halvorix::exec {

namespace detail_runner_errors {

// T becomes the payload's type, the thing callers tell failures apart by, so each maker passes a
// struct of its own.
template <class T>
Error carrying(std::string shown, T record) {
  Error e(std::move(shown));
  e.set_payload(std::move(record));
  return e;
}

}  // namespace detail_runner_errors

Error not_taking_work(std::string text) {
  std::string shown = text;
  return detail_runner_errors::carrying(std::move(shown), Unavailable{std::move(text)});
}

Error lost_answer(std::string text) {
  std::string shown = text;
  return detail_runner_errors::carrying(std::move(shown), Lost{std::move(text)});
}

Error busy_now(std::string text) {
  std::string shown = text;
  return detail_runner_errors::carrying(std::move(shown), Busy{std::move(text)});
}

std::string no_key_text(std::string_view backend) {
  return fmt::format(
      "no key set (halvorix backend edit {} --key): an access key ID and secret access key of an IAM user with the "
      "policy in the backend's setup text",
      backend);
}

Error no_key(std::string backend) {
  // Must come before the move below, which may leave backend empty.
  std::string shown = no_key_text(backend);
  return detail_runner_errors::carrying(std::move(shown), NoKey{std::move(backend)});
}

std::string debug_form(const Unavailable& r) { return fmt::format("Unavailable({})", base::debug_quoted(r.text)); }
std::string debug_form(const Lost& r) { return fmt::format("Lost({})", base::debug_quoted(r.text)); }
std::string debug_form(const Busy& r) { return fmt::format("Busy({})", base::debug_quoted(r.text)); }
std::string debug_form(const NoKey& r) {
  // Doubled braces are fmt's escape for single ones in the output.
  return fmt::format("NoKey {{ backend: {} }}", base::debug_quoted(r.backend));
}

}  // namespace halvorix::exec
