#pragma once
// The early red status: as soon as a check of a move's head is red, the
// forge shows a failing "ci" status for it, before the whole judgement ends.
// Job judging hands the hook to the move judge; the judge calls it with the
// commit, the check, its red rows and its result text. Every failure is
// silent: the statuses of the whole judgement follow through the move's
// actions anyway.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/judging/move_judge.hpp"

namespace halvorix::daemon {

struct TenantService;

// What job judging fixes when it builds the hook.
struct EarlyRedEnv {
  bool early_reds = false;  // wanted for this job
  Repo repo;
  bool fixed_target = false;  // the job was given its target commit
  std::string from;
  std::string on;
};

// The status description: "red: {check}" (with its red rows), where it ran,
// and the way to the logs, fitted into 140 characters.
std::string early_red_description(std::string_view check, const std::vector<std::string>& rows, std::string_view on,
                                  std::optional<uint64_t> change, std::string_view repo);

// Posts the failing status when the environment wants it (not a shadow
// repo, no fixed target commit), on the open change whose head is the commit
// when there is one, and notes it as said when the forge took it.
void early_red_status(TenantService& service, const EarlyRedEnv& env, std::string_view commit,
                      std::string_view check, const std::vector<std::string>& rows, std::string_view result);

// The hook as the move judge takes it; it holds the service by reference.
EarlyRedHook early_red_hook(TenantService& service, EarlyRedEnv env);

}  // namespace halvorix::daemon
