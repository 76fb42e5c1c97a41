#pragma once
// Judging a red check on the target: the check runs once more, on the same
// backend and in the same environment, on the target's commit, and the
// answer is whether that run was green and its log. A stored result of the
// target's run is taken instead whenever it may be; a red run on the target
// whose log names no test, while the move's own red log named tests, runs
// once more. The caller compares the two (the red check's judging).
//
// The steps that belong to other parts of the judgement (the result key,
// reading and fitting a stored result, the result registry, the backend's
// room and checkout, the secrets, the run itself with its job context,
// time limit, host state, redaction and finish) come in as operations, so
// the order, the waits and the texts here are this unit's alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

// The answer: green or not, and the run's log (empty for a stored result
// without one).
struct TargetAnswer {
  bool green = false;
  std::string log;
  friend bool operator==(const TargetAnswer&, const TargetAnswer&) = default;
};

enum class TargetClaim : uint8_t { granted, held };

struct RedOnTargetInput {
  std::string check;
  std::string target_commit;
  std::string target_shown;  // such as the branch name
  std::string backend;       // its plain name
  std::string backend_label; // as the tenant sees it
  bool timing = false;       // a timing check is always measured again
  std::vector<std::string> needs;  // capabilities the check needs
  // The capabilities probed on the backend; none without a probe record.
  std::optional<std::vector<std::string>> probed;
  bool secrets_withheld = false;  // until a .ci/ code owner approves
  bool move_log_named_tests = false;
};

using SecretValues = std::map<std::string, std::string>;

struct RedOnTargetOps {
  std::function<Result<std::string>(std::string_view commit)> result_key;
  // The stored result under the key when it may be taken (its engine
  // current for its colour and the stored-result fit); none otherwise.
  std::function<std::optional<TargetAnswer>(std::string_view key)> stored;
  // The tenant's result registry; both empty without one.
  std::function<Result<TargetClaim>(std::string_view key)> claim;
  std::function<void(std::string_view key)> release;
  // The secrets the check's environment names; empty without a source.
  std::function<Result<SecretValues>()> resolve_secrets;
  // Notes one use of a secret; false when it could not be noted.
  std::function<bool(std::string_view name)> note_secret_use;
  // Makes room in the workspace: nothing, or the reason it could not.
  std::function<Result<std::optional<std::string>>()> prune_disk;
  std::function<Status(std::string_view commit)> prepare_workspace;
  // Stages the check's tools; empty when it has none.
  std::function<Status()> stage_more;
  // The judgement's backend is no longer prepared for the move.
  std::function<void()> clear_prepared;
  // The run: its job context, time limit, script, host state, redaction of
  // the secrets and the finish step that stores its result.
  std::function<Result<TargetAnswer>(std::string_view commit, const SecretValues& secrets)> run;
  std::function<void(std::string_view)> note;
  // The pause before asking a held claim again.
  std::chrono::milliseconds claim_pause{200};
};

Result<TargetAnswer> judge_red_on_target(const RedOnTargetInput& in, const RedOnTargetOps& ops);

}  // namespace halvorix::daemon
