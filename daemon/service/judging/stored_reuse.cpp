/*
 * Decides whether a stored check result can be taken instead of running the check.
 * reusable_stored_result goes through the evidence in order and returns at the first proof: a
 * green with its artifacts, the registry, a confirmation, a configuration error in the log, and
 * last the target's own red. Falling through means the check must run. red_repeats_stored works
 * after a run instead, and tells whether a new red fails the same tests as the stored one.
 */
#include "daemon/service/judging/stored_reuse.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/check_output.hpp"
#include "core/engine_stamp.hpp"
#include "core/text_helpers.hpp"
#include "exec/check_outputs.hpp"
#include "exec/output_cap.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_stored_reuse {

// A log that names failing tests and was not cut.
bool names_tests_whole(const std::optional<std::string>& log) {
  // A cut log may have lost test names, so comparing sets parsed from it could give a wrong
  // answer.
  return log && !core::parse_test_output(*log).empty() && !exec::cut_marker_in_log(*log);
}

}  // namespace detail_stored_reuse

bool stale_result(const store::Outcome& stored) { return !core::engine_is_current(stored.stamp.engine, stored.green); }

bool stored_red_explained(const store::Outcome& stored, std::string_view log, bool compare_config,
                          std::string_view inputs_text, std::string_view config_text) {
  // A configuration error seen under other inputs says nothing about the present ones, so the
  // inputs text must match exactly; the configuration text is compared only on request.
  if (stored.green || stored.stamp.inputs != inputs_text) return false;
  if (compare_config && stored.stamp.config != config_text) return false;
  for (std::string_view line : core::output_lines(log, true))
    if (base::trim_unicode_space(line).starts_with("halvorix: config: ")) return true;
  return false;
}

bool stored_result_fits(const store::Outcome& stored, std::string_view log, bool registry_holds,
                        std::string_view inputs_text, std::string_view config_text) {
  if (stored.green || registry_holds) return true;
  if (detail_stored_reuse::names_tests_whole(std::string(log))) return true;
  return stored_red_explained(stored, log, true, inputs_text, config_text);
}

Result<std::optional<store::Outcome>> reusable_stored_result(const ReuseContext& ctx, std::string_view key) {
  using detail_stored_reuse::names_tests_whole;
  using Taken = std::optional<store::Outcome>;
  std::optional<store::Outcome> stored = store::read_result(ctx.store, key);
  // A result that is missing and one from an engine no longer current are treated alike, before
  // any evidence is looked at.
  if (!stored || stale_result(*stored)) return Taken();
  const config::Check* check = ctx.check;
  if (stored->green) {
    if (!check || check->outputs.empty()) return stored;
    // A green whose artifact record is missing is not taken here. It goes on to the registry
    // questions; the confirmation and configuration steps accept reds only.
    HX_ASSIGN(std::optional<exec::Manifest> artifacts, exec::read_artifacts_record(ctx.store, key));
    if (artifacts) return stored;
  }
  if (ctx.registry_holds && ctx.registry_holds(key)) return stored;
  if (ctx.registry_has_entry && ctx.registry_has_entry(key)) return stored;
  if (!stored->green && store::is_confirmed(ctx.store, key)) return stored;
  const std::optional<std::string> log = store::read_run_log(ctx.store, key);
  if (stored_red_explained(*stored, log.value_or(""), ctx.compare_config, ctx.inputs_text, ctx.config_text))
    return stored;

  // The red stands when the target fails every test it fails.
  if (!check || check->timing || !ctx.compare_with_target || !ctx.target_key) return Taken();
  // A check kept out of the comparison is still compared when its own baseline is set to the
  // target.
  const bool kept_out = std::find(ctx.kept_from_target.begin(), ctx.kept_from_target.end(), ctx.check_name) !=
                        ctx.kept_from_target.end();
  if (kept_out && check->baseline != config::Baseline::target) return Taken();
  HX_ASSIGN(std::string target_key, ctx.target_key());
  std::optional<store::Outcome> target = store::read_result(ctx.store, target_key);
  // The target must hold a current red of its own; without one there is nothing to measure this
  // red against.
  if (!target || stale_result(*target) || target->green) return Taken();
  const std::optional<std::string> target_log = store::read_run_log(ctx.store, target_key);
  if (!names_tests_whole(log) || !names_tests_whole(target_log)) return Taken();
  const std::set<std::string> ours = core::parse_test_output(*log);
  const std::set<std::string> theirs = core::parse_test_output(*target_log);
  // Ours must be a subset of theirs: {a, b} against {a, b, c} is taken, {a, d} is not, since d
  // fails only here. std::includes needs sorted ranges, which std::set provides.
  if (std::includes(theirs.begin(), theirs.end(), ours.begin(), ours.end())) return stored;
  return Taken();
}

bool tests_parsed_and_uncut(std::string_view output) {
  return !core::parse_test_output(output).empty() && !exec::cut_marker_in_log(output);
}

bool red_repeats_stored(const seam::TenantStore& store, std::string_view key, std::string_view inputs_text,
                        std::string_view log) {
  // The new log is tested first, so a run that cannot be compared costs no store read.
  if (!tests_parsed_and_uncut(log)) return false;
  const std::optional<store::Outcome> stored = store::read_result(store, key);
  if (!stored || stored->green || stale_result(*stored) || stored->stamp.inputs != inputs_text) return false;
  const std::optional<std::string> stored_log = store::read_run_log(store, key);
  if (!stored_log || !tests_parsed_and_uncut(*stored_log)) return false;
  // The sets must be equal, not nested: a new {a} does not repeat a stored {a, b}.
  return core::parse_test_output(*stored_log) == core::parse_test_output(log);
}

}  // namespace halvorix::daemon
