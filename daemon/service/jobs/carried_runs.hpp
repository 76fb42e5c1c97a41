#pragma once
// The runs an earlier daemon of this home left under runs/: read back once
// per service on its loop's first pass. Following such a run and booking its
// result comes with the runs carried across an update; until then each run
// of this tenant that another daemon process started is given up (its
// processes were taken at start-up) and its move is judged again.

#include <string_view>

namespace halvorix::daemon {

struct TenantService;

// Once per service: gives up the tenant's runs another daemon left.
void read_back_carried_runs(TenantService& service);

// Gives a run up: the move's wait note says why, its next job's trail opens
// with the note, and the repo is passed again soon.
void note_uncarried_run(TenantService& service, std::string_view repo, std::string_view move, std::string_view text);

}  // namespace halvorix::daemon
