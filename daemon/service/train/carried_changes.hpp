#pragma once
// The open changes a landing carried: the changes of the landed batch and
// those whose heads the landed commit holds need no more checks and no
// landing of their own. Each gets a moot record of `how` "landed", its
// running check jobs are stopped, and a change that an open change had
// already superseded is closed on the forge with a comment naming its
// superseder and the landed commit. Called by landing (landing.hpp) once
// per landing that put something on the target.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/jobs/give_up.hpp"
#include "daemon/service/moves/moot.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Settles the open changes the landing of `landed` into `target` carried.
// `what` is the landing's label ("batch #1, #2", or the head branch of a
// change that landed alone). Never fails.
void moot_landed(TenantService& service, const Repo& repo, std::string_view target, std::string_view landed,
                 std::string_view what);

// The one-line note of a moot change: "superseded by {}: its head contains
// this one; tested and merged with it", "... it carries every change of this
// one; ..." or "merged with {}", the superseder named "#" and its number (or
// its `by_from` when the number is 0); cut to 140 characters.
std::string superseded_reason(const Moot& moot);

// The moot record of (repo, head branch) when it was made for that head.
std::optional<Moot> moot_record_for(TenantService& service, std::string_view repo, std::string_view from,
                                    std::string_view head);

// What stopping a moot change's work did: the jobs stopped and whether its
// queued work was dropped.
struct MootStop {
  std::vector<std::string> killed;
  bool dropped = false;
};
// Why a moot change's jobs stop, for their usage records: the text ("{}
// into {} at {}" for a landing) and whether a landing carried the change.
struct MootWhy {
  std::string text;
  bool from_landing = false;
};
// Stops the live check jobs of (repo, head branch) as moot with the reason
// (`settle_moot_jobs`), and drops its work queued for a machine. The jobs
// keep the why (as what superseded them) and `at` as the moment they were
// stopped; with a carrier, a job with a check the carrier still needs
// finishes it for the carrier. Gives the jobs cancelled. Takes the job
// table's lock (1400) and the queue's (1150), no lock of the caller's.
MootStop moot_running_jobs(TenantService& service, std::string_view repo, std::string_view from,
                           std::string_view reason, const std::optional<MootWhy>& why,
                           std::chrono::system_clock::time_point at,
                           const std::optional<MootCarrier>& carrier = std::nullopt);

}  // namespace halvorix::daemon
