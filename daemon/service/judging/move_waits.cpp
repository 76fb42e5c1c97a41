/*
 * Maps a move's state and a few flags to the wait its view shows, in plain functions that read
 * their arguments and keep nothing between calls.
 */
#include "daemon/service/judging/move_waits.hpp"

#include "daemon/service/train/carried_changes.hpp"

namespace halvorix::daemon {

std::optional<Wait> default_wait(const MoveView& move, const WaitFlags& flags) {
  const std::string& state = move.state;
  std::optional<std::string> on;
  if (state == "red") on = "red";
  else if (state == "draft") on = "draft";
  else if (state == "green") {
    // The first flag that holds wins: a green move with both a hold and a parent waits on "hold",
    // and its parent is then not listed in `with`.
    if (flags.approval) on = "approval";
    else if (flags.event) on = "event";
    else if (flags.hold) on = "hold";
    else if (flags.parent) on = "parent";
  } else if (state == "queued") on = "compute";
  else if (state == "blocked") on = "parent";
  else if (state == "judging") on = "judging";
  else if (state == "waiting") on = flags.waiting_on;
  else if (state == "conflict") on = "conflict";
  if (!on) return std::nullopt;
  Wait w;
  w.on = std::move(*on);
  w.detail = move.why;
  // A blocked move with no known parent still waits on "parent", with `with` left empty.
  if (w.on == "parent" && flags.parent) w.with.push_back(*flags.parent);
  return w;
}

std::optional<Wait> superseded_wait(const std::optional<Moot>& moot) {
  if (!moot) return std::nullopt;
  Wait w;
  w.on = "superseded";
  w.detail = superseded_reason(*moot);
  if (moot->by != 0) w.with.push_back(moot->by);
  return w;
}

}  // namespace halvorix::daemon
