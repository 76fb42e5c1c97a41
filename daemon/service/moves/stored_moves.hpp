#pragma once
// The stored moves beyond their file's form (moves_file.hpp): what the pass
// and the operations tell others when a repo's moves change, the `move`
// facts of a pass, a registry record changed by an operation, and a stored
// moves file that no longer reads.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// After an operation stored a changed registry record (pause, resume,
// repo_add, set_budget): carries the record into the repo's moves, then marks
// the repo due with "mark".
void note_repo_changed(TenantService& service, const Repo& repo);

// Tells the tenant's feed of each move whose state or head changed between
// the two lists: "verdict" (green), "red", "landed", "pause" (once per
// pause) and "superseded"; other states make no event.
void note_move_changes(TenantService& service, const std::vector<MoveView>& before,
                       const std::vector<MoveView>& after);

// The `move` facts of a pass: every new move when there were no previous
// moves; otherwise each new move whose facts (state, head, target, change)
// differ from its previous move's, and each previous move gone from the
// list, noted as "gone".
void note_move_facts(TenantService& service, const std::vector<MoveView>& before,
                     const std::vector<MoveView>& after);

// What a wait fact tells of a move's earlier standing.
struct WaitSnapshot {
  std::string state;
  std::optional<std::string> head;
  std::string why;
  std::optional<Wait> wait;
};
WaitSnapshot wait_snapshot(const MoveView& move);

// Notes the move's "wait" fact at `now`: where it stands, what it waits on
// and how it stood before (`before`, none for a move first seen), with the
// time of its previous wait fact kept in `times` ((repo, branch) -> when; a
// move "gone" leaves it). The caller holds the lock of `times`.
void note_wait_fact(std::map<RepoBranch, uint64_t>& times, uint64_t now, TenantService& service, const MoveView& move,
                    const std::optional<WaitSnapshot>& before);

// The wait facts of a pass: each move that is new or whose state, head or
// wait's `on` differs from its previous move's, and each previous move gone
// from the list, noted as "gone". A move that stands as it stood notes none.
void note_wait_facts(TenantService& service, const std::vector<MoveView>& before, const std::vector<MoveView>& after,
                     uint64_t now);

// When the service holds no moves for the repo (or, with `held_too`, also
// when it holds them from elsewhere, such as a zazo journal a killed daemon
// left) but its stored moves file is there and does not read: keeps the
// bytes aside, records the failed heal "moves.unreadable" with the reader's
// error and gives true. The pass then rebuilds the file from the forge.
bool report_unreadable_moves(TenantService& service, std::string_view repo, bool held_too = false);

}  // namespace halvorix::daemon
