#pragma once
// The culprit search: after a red, the first-parent history of the move's
// branch between a good and a bad commit is bisected by judging the one red
// check at probed commits; the first commit at which it is red is named, and
// a regression work item is filed for it once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

struct Culprit {
  std::string commit;  // its full id
  std::string text;    // "{check} broke at {commit10}{change mark}: {subject}"
  friend bool operator==(const Culprit&, const Culprit&) = default;
};

// How a probe classes the check: good, red, or telling nothing (with why).
struct ProbeClass {
  enum class Kind : uint8_t { good, red, nothing } kind = Kind::nothing;
  std::string text;
};
ProbeClass probe_outcome(const Judgement& judgement, std::string_view check);

// Whether a check's result at a commit can be used, from a judgement's
// (check, outcome word) results: none when it counts; "judged nothing"
// tells nothing; "blocked by target" and "config" give "{check} {word}", a
// check missing from the results "{check} was not judged".
struct NotJudged {
  bool nothing_judged = false;  // else `reason` says why
  std::string reason;
  friend bool operator==(const NotJudged&, const NotJudged&) = default;
};
std::optional<NotJudged> check_not_judged_reason(const std::vector<std::pair<std::string, std::string>>& results,
                                                 std::string_view check);

// ⌈log₂ n⌉ + 1: the most probes a search over n candidates makes.
uint64_t bisect_cap(uint64_t n);
// " (#123)" from a subject whose first "#" is followed by digits; else "".
std::string change_mark(std::string_view subject);

// What a probe's judging (a step of the search, an incident's canary) is
// judged with: the repo's budget today, its forge login, the install's
// lists, and the backends given.
Result<JudgeResources> probe_resources(TenantService& service, const Repo& repo, BackendsInForce backends,
                                       const std::shared_ptr<const JobHandle>& job);

// A probe's move: `from` into `to` of the repo, judged from `git_dir` under
// the repo's identity (its commits and checks are the caller's).
JudgedMove probe_move(const TenantService& service, const Repo& repo, const std::filesystem::path& git_dir,
                      std::string_view from, std::string_view to);

// Searches; nothing when no culprit is named (too few merges in the range,
// a probe that tells nothing, the cap reached).
Result<std::optional<Culprit>> find_culprit(TenantService& service, const Repo& repo, std::string_view from,
                                            std::string_view to, std::string_view check,
                                            const std::filesystem::path& mirror, std::string_view good,
                                            std::string_view bad, const std::shared_ptr<const JobHandle>& job,
                                            const LogSink& log);

}  // namespace halvorix::daemon
