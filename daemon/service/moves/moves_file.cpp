/*
 * Carries a repo's paused flag into the state of its moves held in the service, then stores the
 * resulting list as JSON under the repo's key. The table is changed inside one locked block, which
 * also takes copies of the list from before and after. The store write and the feed note work from
 * those copies once the lock on `service.moves` is released.
 */
#include "daemon/service/moves/moves_file.hpp"

#include <fmt/core.h>

#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/moves/stored_moves.hpp"

namespace halvorix::daemon {

std::string moves_key(std::string_view repo) { return fmt::format("state/moves/{}.json", repo_file_key(repo)); }

void save_repo_moves(TenantService& service, const Repo& repo, bool note_changes) {
  static constexpr std::string_view kPaused = "the repo is paused";
  static constexpr std::string_view kResumed = "resumed: planned again by the repo's next pass";
  MoveList before;
  MoveList after;
  {
    auto moves = service.moves.lock();
    auto it = moves->find(repo.repo);
    if (it == moves->end() || it->second.empty()) return;
    before = it->second;
    // Changed as a list of its own: `before` keeps the views as they were.
    MoveList changed_list = it->second;
    bool changed = false;
    for (MoveView& m : changed_list.edit()) {
      if (repo.paused) {
        // Skipping moves already paused keeps `changed` false when the flag is carried over a
        // second time, so no write follows.
        if (m.state == "paused") continue;
        m.state = "paused";
        m.why = std::string(kPaused);
        m.actions.clear();
        m.wait.reset();
        m.eta.reset();
        changed = true;
      } else if (m.state == "paused") {
        // Pausing dropped the actions, wait and expected turn, so nothing is restored here: the
        // move waits on "pass" until it is planned again.
        m.state = "waiting";
        m.why = std::string(kResumed);
        Wait w;
        w.on = "pass";
        w.detail = std::string(kResumed);
        m.wait = std::move(w);
        changed = true;
      }
    }
    if (!changed) return;
    // Copied into the table first, because the next line moves the list away.
    it->second = changed_list;
    after = std::move(changed_list);
  }
  // The file no longer holds what the pass last wrote (the pass's own
  // record of its file).
  service.written_moves.lock_output()->erase(repo.repo);
  (void)seam::store_write(service.tenant_store(), moves_key(repo.repo),
                          move_views_json(shown_views(after, service.now_secs())));
  if (note_changes) note_move_changes(service, before, after);
}

}  // namespace halvorix::daemon
