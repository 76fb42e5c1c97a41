#pragma once
// The canary of an infra incident: a tree known to be green, the target's
// last green tip, judged again on the one backend, every check there run
// afresh. Reds alike on unrelated changes stand as the backend's (an
// incident) only when the canary fails the same way, since a change that
// fails its own check on its own tree is red for its own reason; an open
// incident ends when its canary passes.
//
// The target's last green tip: the commit of its last landing, else the
// newest of its recent first-parent history whose tree a green verdict was
// judged on under the same rules. Called on the job worker's thread that
// judges a result; the canary's judgement is never booked.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/registry.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

struct CanaryAsk {
  std::string from;  // the move whose judging asks: its rules and its name for the run
  std::string to;    // the target whose tip is judged
  // The rules a green verdict of the tip was booked under; none: only the
  // target's last landing is known green.
  std::optional<std::string> config;
  std::optional<std::string> only;  // the one check to run; none: every check
  std::string backend;              // the backend under judgement
  // With no green tip known, the target's tip stands in (an open incident's
  // canary must judge some tree other than a red change's).
  bool tip_when_unknown = false;
};

struct CanaryRun {
  std::string commit;  // the tree judged
  bool green = false;
  std::optional<std::string> signature;  // a red's failure signature
};

// The target's last green tip in the mirror; none when none is known.
std::optional<std::string> known_green_tip(TenantService& service, const Repo& repo, std::string_view to,
                                           const std::optional<std::string>& config);

// The canary's judgement; none when no tree can be judged or its judging
// came to no result (a wait, a failure), which it says on `log`.
std::optional<CanaryRun> run_incident_canary(TenantService& service, const Repo& repo, const CanaryAsk& ask,
                                             const LogSink& log);

}  // namespace halvorix::daemon
