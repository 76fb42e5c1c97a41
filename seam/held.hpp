#pragma once
// A forge call held back by the forge API budget. A hold is not a broken
// network: its error says that the call waits for the budget, until when,
// for whom and why. The budget makes these errors; the repo pass and the
// texts about failed steps look for one with find_held, through any context
// that callers added on the way up.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace halvorix::seam {

struct Held {
  std::optional<uint64_t> until;  // Unix seconds at which the call may go; none: no time known
  std::string caller;             // the caller as the budget names it
  std::string why;                // the budget's reason, as the budget words it

  friend bool operator==(const Held&, const Held&) = default;
};

// "waiting for the forge budget", then " until HH:MMZ" (UTC time of day of
// `until`, never the date) when a time is known.
std::string held_text(const Held& held);

// "{held_text}: {caller} {why}".
std::string held_display(const Held& held);

// The error value of a hold: its message is the display text and it carries
// the Held record.
Error held_error(Held held);

// The hold carried by an error, whatever context was added around it; none
// when the error is no hold.
const Held* find_held(const Error& error);

}  // namespace halvorix::seam
