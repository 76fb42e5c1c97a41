/*
 * Answers how a check that is red on a move does on the target, from a stored result or by running
 * it there. Control goes from the result key through the claim, the backend's capabilities and the
 * secrets to at most two runs. A claim, once granted, is held until the function returns, whether
 * with an answer, a wait or an error.
 */
#include "daemon/service/judging/red_on_target.hpp"

#include <algorithm>
#include <thread>

#include <fmt/core.h>

#include "core/check_output.hpp"
#include "core/text_helpers.hpp"
#include "core/error_records.hpp"
#include "daemon/service/jobs/backends.hpp"

namespace halvorix::daemon {

namespace detail_red_on_target {

// Releases a granted claim however the run ends.
struct ClaimHold {
  const RedOnTargetOps& ops;
  std::optional<std::string> key;
  // The key is set only once the claim is granted, so leaving while still waiting releases nothing
  // that another judgement holds.
  ~ClaimHold() {
    if (key && ops.release) ops.release(*key);
  }
};

}  // namespace detail_red_on_target

Result<TargetAnswer> judge_red_on_target(const RedOnTargetInput& in, const RedOnTargetOps& ops) {
  const bool own_compute = is_own_compute_name(in.backend);

  // 1, 2. The key and a stored result.
  HX_ASSIGN(std::string key, ops.result_key(in.target_commit));
  // A timing check skips stored results, as its figures must be measured beside this run.
  if (!in.timing)
    if (auto stored = ops.stored(key)) return *stored;

  // 3. The claim: one judgement runs the key; the others wait for its result.
  detail_red_on_target::ClaimHold hold{ops, std::nullopt};
  if (ops.claim) {
    for (;;) {
      HX_ASSIGN(TargetClaim answer, ops.claim(key));
      if (answer == TargetClaim::granted) {
        hold.key = key;
        break;
      }
      // Looked up on each round, so a waiting judgement can take the holder's result without ever
      // being granted the claim.
      if (!in.timing)
        if (auto stored = ops.stored(key)) return *stored;
      std::this_thread::sleep_for(ops.claim_pause);
    }
  }

  // 4. Capabilities the backend lacks.
  std::vector<std::string> lacking;
  // A backend that was not probed counts as lacking every need.
  for (const std::string& need : in.needs)
    if (!in.probed || std::find(in.probed->begin(), in.probed->end(), need) == in.probed->end())
      lacking.push_back(need);
  if (!lacking.empty()) {
    constexpr std::string_view text = "waiting on compute: {} is red, and judging it on {} too needs {}, which {} lacks";
    std::string why = fmt::format(fmt::runtime(text), in.check, in.target_shown, core::joined(lacking, ", "), in.backend);
    // For own compute the shown text carries the backend's label in place of its name.
    std::string shown = own_compute ? fmt::format(fmt::runtime(text), in.check, in.target_shown, core::joined(lacking, ", "),
                                                  in.backend_label)
                                    : why;
    return core::fail_with(core::Waiting{std::move(why), std::move(shown), {}});
  }

  // 5. Secrets, unless withheld.
  SecretValues secrets;
  if (ops.resolve_secrets && !in.secrets_withheld) {
    HX_ASSIGN(SecretValues resolved, ops.resolve_secrets());
    secrets = std::move(resolved);
  }

  // 6. At most two attempts.
  for (int attempt = 1;; ++attempt) {
    if (attempt == 1)
      ops.note(fmt::format("\u2026 {}: red here, running it on {} to compare", in.check, in.target_shown));
    else
      ops.note(fmt::format("\u2026 {}: {} named nothing; running {} again", in.check, in.target_shown,
                           in.target_shown));
    // Room is made before the workspace is prepared, and both are done again for a second attempt.
    HX_ASSIGN(std::optional<std::string> no_room, ops.prune_disk());
    if (no_room) {
      std::string shown = own_compute ? fmt::format("{}: making room for it", in.backend_label) : *no_room;
      return core::fail_with(core::Waiting{*no_room, std::move(shown), {}});
    }
    HX_TRY(ops.prepare_workspace(in.target_commit));
    if (ops.stage_more) HX_TRY(ops.stage_more());
    if (ops.clear_prepared) ops.clear_prepared();
    for (const auto& [name, value] : secrets)
      if (ops.note_secret_use && !ops.note_secret_use(name))
        ops.note(fmt::format("~ {}: could not note the use of secret {}", in.check, name));
    HX_ASSIGN(TargetAnswer answer, ops.run(in.target_commit, secrets));
    // Only a first red run that names no test, passed or failed, is repeated, and only if the
    // move's log did name some. The second answer is returned whatever it holds, which ends the
    // loop.
    const bool again = attempt == 1 && !answer.green && in.move_log_named_tests &&
                       core::parse_test_output(answer.log).empty() && core::passed_test_names(answer.log).empty();
    if (!again) return answer;
  }
}

}  // namespace halvorix::daemon
