#pragma once
// The tenant's moves as people, agents and samples see them: every move of
// every repo with its freshness, paused judging and a rough time to wait.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Each move waiting for compute names the backends its repo may use now
// (tripwire-paused ones left out), in its wait's `sizes`; each repo is
// looked up once. A repo no longer registered names none.
void fill_compute_backends(TenantService& service, std::vector<MoveView>& moves);

// Every move of every repo (repos by name, each repo's moves in stored
// order), annotated on copies: stale marks, the backends of compute waits.
// Never fails. Within a ShownMovesCall on this thread, the call's list.
std::shared_ptr<const std::vector<MoveView>> shown_moves(TenantService& service);
// A copy of shown_moves, for a caller that changes it.
std::vector<MoveView> open_work_items(TenantService& service);

// While one lasts, shown_moves of its service on this thread gives the one
// list made at its first ask, for as long as the moves table is not written
// (a write makes it again): the sections of one read answer show the same
// moves, annotated once, and none copies them. Made around a call that only
// reads; calls on other threads, and asks for another service than the
// innermost call's, make their own.
class [[nodiscard]] ShownMovesCall {
 public:
  explicit ShownMovesCall(TenantService& service);
  ~ShownMovesCall();
  ShownMovesCall(const ShownMovesCall&) = delete;
  ShownMovesCall& operator=(const ShownMovesCall&) = delete;

  TenantService* service;
  uint64_t writes = 0;
  std::shared_ptr<const std::vector<MoveView>> shown;

 private:
  ShownMovesCall* before_;
};
// The moves of the repo of that name alone, annotated the same way: what a
// view of one repo's move reads, without copying every repo's.
std::vector<MoveView> open_work_items_of(TenantService& service, std::string_view repo);

// "{} s" under 90 s, "{} min" under 5,400 s (rounded up), else "{} h"
// (rounded up).
std::string wait_estimate_text(uint64_t secs);

}  // namespace halvorix::daemon
