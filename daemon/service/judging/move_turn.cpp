#include "daemon/service/judging/move_turn.hpp"

#include <fmt/core.h>

#include "daemon/service/train/train_keys.hpp"

namespace halvorix::daemon {

Eta eta_of(const QueueEta& eta) {
  return Eta{eta.position, eta.of, eta.start_known ? std::optional<uint64_t>(eta.start) : std::nullopt,
             eta.verdict_known ? std::optional<uint64_t>(eta.verdict_at) : std::nullopt};
}

std::optional<core::Turn> expected_turn(const std::vector<MoveView>& previous, std::string_view branch,
                                        const std::optional<Eta>& eta, uint64_t now) {
  auto left = [now](uint64_t at) { return at > now ? at - now : 0; };
  for (const MoveView& view : previous) {
    // Branches often differ only at their end: that is looked at first.
    if (view.from.size() != branch.size() || (!branch.empty() && view.from.back() != branch.back()) ||
        view.from != branch)
      continue;
    const std::optional<Wait>& w = view.wait;
    if (w && w->position && w->of && *w->of >= 2 && w->on != "red" && w->on != "landing")
      return core::Turn{*w->position, *w->of, w->eta ? std::optional<uint64_t>(left(*w->eta)) : std::nullopt, true};
    break;
  }
  if (eta && eta->position >= 2)
    return core::Turn{eta->position, eta->of, eta->start ? std::optional<uint64_t>(left(*eta->start)) : std::nullopt,
                      false};
  return std::nullopt;
}

void add_turn_to_why(std::string& why, const std::optional<QueueEta>& eta, MoveView& view, uint64_t now) {
  if (!eta) return;
  if (!is_compute_wait(why)) return;
  why = fmt::format("{}; {}", why, queue_position_text(*eta, now));
  view.eta = eta_of(*eta);
}

}  // namespace halvorix::daemon
