#pragma once
// The two forge-status jobs that steps hand to the width fan-out: posting
// one commit status (the status-posting step, one job per status) and
// reading the statuses of one commit (the repo step, one job per head whose
// state it does not know). Both run with `forge_work_pressure` on the repo's
// forge client as the fan-out's back-off test. Neither keeps state.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

struct Repo;

// One status to post: the commit, its state, the description and a link.
struct StatusRecord {
  std::string commit;
  forge::StatusState state = forge::StatusState::pending;
  std::string description;
  std::optional<std::string> link;
};

// The pauses between the attempts of a status post: three attempts in all.
inline const std::vector<std::chrono::milliseconds> kStatusPostPauses{std::chrono::milliseconds(250),
                                                                      std::chrono::milliseconds(1000)};

// Posts the status on `repo`, naming the calling thread's work "status" on
// the repo (its detail kept) while it runs; a failure is tried again after
// each pause, but a refusal (its text holds "422") is not. Gives the last
// outcome. The thread's earlier record is back when it returns.
Status post_status_job(forge::Forge& forge, std::string_view repo, const StatusRecord& status,
                       const std::vector<std::chrono::milliseconds>& pauses = kStatusPostPauses);

// The forge's combined status of the commit on the repo, error included.
Result<std::optional<forge::StatusState>> read_statuses_job(forge::Forge& forge, const Repo& repo,
                                                            std::string_view commit);

}  // namespace halvorix::daemon
