#pragma once
// The short error records the check runner and its backends raise, so a
// caller further up tells the kind of a failure by its type, not its text:
// wait and try again, refuse the backend, ask the operator for a key. Each
// travels whole inside an error value, through any context added to it.
//
// Raised by the backends; read by move judging and the job code.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::exec {

// A backend that is not taking work now: a refusal, never a lost run.
struct Unavailable {
  std::string text;
};
// A call whose answer was lost after it was sent; it was not sent again.
struct Lost {
  std::string text;
};
// Not now, perhaps later (also a backend's answer to whether a job fits).
struct Busy {
  std::string text;
  friend bool operator==(const Busy&, const Busy&) = default;
};
// A backend that has no access key set.
struct NoKey {
  std::string backend;
};

// Each error shows its text (for `NoKey`, the text below) and carries its
// record.
Error not_taking_work(std::string text);
Error lost_answer(std::string text);
Error busy_now(std::string text);
Error no_key(std::string backend);

// "no key set (halvorix backend edit {backend} --key): ...".
std::string no_key_text(std::string_view backend);

// The record's debug form: `Unavailable("...")`, `NoKey { backend: "..." }`.
std::string debug_form(const Unavailable& r);
std::string debug_form(const Lost& r);
std::string debug_form(const Busy& r);
std::string debug_form(const NoKey& r);

}  // namespace halvorix::exec
