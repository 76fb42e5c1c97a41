/*
 * Words a wait for the forge budget, and packs the Held into an Error as payload so that find_held
 * can take it out again.
 */
#include "seam/held.hpp"

#include <fmt/core.h>

namespace halvorix::seam {

std::string held_text(const Held& held) {
  if (!held.until) return "waiting for the forge budget";
  const uint64_t t = *held.until;
  // Only the time of day is shown: 90'061 leaves 3'661 seconds of its day, so "01:01Z".
  return fmt::format("waiting for the forge budget until {:02}:{:02}Z", (t % 86'400) / 3'600, (t % 3'600) / 60);
}

std::string held_display(const Held& held) {
  return fmt::format("{}: {} {}", held_text(held), held.caller, held.why);
}

Error held_error(Held held) {
  // The message is built before held is moved away.
  Error e(held_display(held));
  e.set_payload(std::move(held));
  return e;
}

const Held* find_held(const Error& error) { return error.payload_as<Held>(); }

}  // namespace halvorix::seam
