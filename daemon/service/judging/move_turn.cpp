#include "daemon/service/judging/move_turn.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/core.h>

#include "bound/guarded.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/train/train_keys.hpp"

namespace halvorix::daemon {

namespace detail_move_turn {

// Where the first view from `branch` is in `list` (its size when none is).
// Branches often differ only at their end: that is looked at first.
size_t first_view_at(const std::vector<MoveView>& list, std::string_view branch) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& from = list[i].from;
    if (from.size() == branch.size() && (branch.empty() || from.back() == branch.back()) && from == branch) return i;
  }
  return list.size();
}

}  // namespace detail_move_turn

Eta eta_of(const QueueEta& eta) {
  return Eta{eta.position, eta.of, eta.start_known ? std::optional<uint64_t>(eta.start) : std::nullopt,
             eta.verdict_known ? std::optional<uint64_t>(eta.verdict_at) : std::nullopt};
}

std::optional<core::Turn> expected_turn(const std::vector<MoveView>& previous, std::string_view branch,
                                        const std::optional<Eta>& eta, const core::Clock& clock) {
  const size_t at = detail_move_turn::first_view_at(previous, branch);
  return expected_turn(at == previous.size() ? nullptr : &previous[at], eta, clock);
}

std::optional<core::Turn> expected_turn(const MoveView* previous, const std::optional<Eta>& eta,
                                        const core::Clock& clock) {
  auto left = [&clock](uint64_t at) { return worded_secs_left(clock, at); };
  if (previous) {
    const std::optional<Wait>& w = previous->wait;
    if (w && w->position && w->of && *w->of >= 2 && w->on != "red" && w->on != "landing")
      return core::Turn{*w->position, *w->of, w->eta ? std::optional<uint64_t>(left(*w->eta)) : std::nullopt, true};
  }
  if (eta && eta->position >= 2)
    return core::Turn{eta->position, eta->of, eta->start ? std::optional<uint64_t>(left(*eta->start)) : std::nullopt,
                      false};
  return std::nullopt;
}

uint64_t worded_secs_left(const core::Clock& clock, uint64_t at) {
  // Fewer than 60 seconds left: now > at - 60.
  if (at < 60 || clock.reached(at - 59)) return 0;
  // Else m minutes (rounded up) are left while at - 60 m <= now < at - 60 (m - 1):
  // m is the least whose instant has come. Doubling finds a bound, halving
  // the least; the one not come yet that is asked last is where m drops.
  uint64_t lo = 1;
  uint64_t hi = 1;
  while (hi < at / 60 && !clock.reached(at - 60 * hi)) {
    lo = hi + 1;
    hi = std::min(hi * 2, at / 60);
  }
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (clock.reached(at - 60 * mid)) hi = mid;
    else lo = mid + 1;
  }
  return 60 * lo;
}

std::optional<core::Turn> expected_turn(const MoveView* previous, const std::optional<QueueEta>& line,
                                        const core::Clock& clock) {
  if (!line || line->started < 2) return expected_turn(previous, line ? std::optional<Eta>(eta_of(*line)) : std::nullopt, clock);
  // The previous view's wait, when it tells the turn, stands first.
  if (auto told = expected_turn(previous, std::optional<Eta>(), clock); told || line->position < 2) return told;
  const LineEstimate l = line_of(*line);
  // The start follows the clock: its words are worked out at now, and the
  // instant they (or whether the start is known) come out otherwise is
  // noted as the turn.
  const uint64_t now = clock.unnoted_secs();
  const LineTimes t = line_times(l, now);
  uint64_t turn = line_known_turn(l, now);
  if (t.start_known) turn = std::min(turn, line_words_turn(l, now));
  if (turn != std::numeric_limits<uint64_t>::max()) clock.reached(turn);
  return core::Turn{line->position, line->of,
                    t.start_known ? std::optional<uint64_t>(worded_left(t.start, now)) : std::nullopt, false};
}

CountDown queue_place(const QueueEta& eta) {
  if (eta.started >= 2) return line_place(line_of(eta));
  const std::optional<uint64_t> start = eta.start_known ? std::optional<uint64_t>(eta.start) : std::nullopt;
  const std::optional<uint64_t> verdict = eta.verdict_known ? std::optional<uint64_t>(eta.verdict_at) : std::nullopt;
  return place_count_down(eta.position, eta.of, start, verdict,
                          eta.since ? std::optional<uint64_t>(eta.since) : std::nullopt);
}

struct ViewLookupRound::Index {
  const TenantService* service = nullptr;
  std::string repo;
  // The list indexed and the take of the service's views it stands at (none
  // made yet: no list).
  const std::vector<MoveView>* list = nullptr;
  uint64_t take = 0;
  size_t size = 0;
  std::unordered_map<std::string, size_t> first;  // branch -> its first view's place
};

namespace detail_move_turn {

thread_local ViewLookupRound::Index* round_index = nullptr;

// The round's index for the repo's list, when one lives on this thread.
ViewLookupRound::Index* round_of(const TenantService& service, std::string_view repo) {
  ViewLookupRound::Index* ix = round_index;
  return ix && ix->service == &service && ix->repo == repo ? ix : nullptr;
}

}  // namespace detail_move_turn

ViewLookupRound::ViewLookupRound(const TenantService& service, std::string repo) {
  if (detail_move_turn::round_index) return;
  index_ = std::make_unique<Index>();
  index_->service = &service;
  index_->repo = std::move(repo);
  detail_move_turn::round_index = index_.get();
}

ViewLookupRound::~ViewLookupRound() {
  if (index_) detail_move_turn::round_index = nullptr;
}

size_t view_at(const TenantService& service, std::string_view repo, const std::vector<MoveView>& list,
               uint64_t take, std::string_view branch) {
  using namespace detail_move_turn;
  ViewLookupRound::Index* ix = round_of(service, repo);
  if (!ix) return first_view_at(list, branch);
  if (ix->list != &list || !bound::follows_take(ix->take, take) || ix->size != list.size()) {
    ix->list = &list;
    ix->size = list.size();
    ix->first.clear();
    for (size_t i = 0; i < list.size(); ++i) ix->first.try_emplace(list[i].from, i);
  }
  ix->take = take;
  auto it = ix->first.find(std::string(branch));
  return it == ix->first.end() ? list.size() : it->second;
}

void view_appended(const TenantService& service, std::string_view repo, const std::vector<MoveView>& list,
                   uint64_t take) {
  ViewLookupRound::Index* ix = detail_move_turn::round_of(service, repo);
  if (!ix || ix->list != &list || ix->take != take || ix->size + 1 != list.size()) return;
  ix->size = list.size();
  ix->first.try_emplace(list.back().from, list.size() - 1);
}

void add_turn_to_why(std::string& why, const std::optional<QueueEta>& eta, MoveView& view) {
  if (!eta) return;
  if (!is_compute_wait(why)) return;
  CountDown place = queue_place(*eta);
  why = fmt::format("{}; {}", why, place.neutral);
  view.eta = eta_of(*eta);
  keep_count_down(view, std::move(place));
}

}  // namespace halvorix::daemon
