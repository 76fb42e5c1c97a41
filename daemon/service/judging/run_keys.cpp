/*
 * Gives the judging steps one spelling of the shared keys, labels and messages, so code that
 * writes under a key and code that reads it back agree. The functions keep no state:
 * start_wait_estimate alone reads the store, and fail_for_oversized_outputs alone changes its
 * caller's object.
 */
#include "daemon/service/judging/run_keys.hpp"

#include <fmt/core.h>

#include "core/red_check.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

std::string backend_run_key(std::string_view run_key, std::string_view backend) {
  return fmt::format("{}--on--{}", run_key, backend);
}

std::string start_wait_key(std::string_view backend) { return fmt::format("--start--on--{}", backend); }

std::string backend_label(std::string_view name, const config::Backend* entry) {
  if (name.empty()) return {};
  if (!name.starts_with("halvorix-")) return std::string(name);
  // A null entry, an absent size and an empty size all fall through to the plain label.
  if (entry && entry->size && !entry->size->empty()) return fmt::format("Halvorix compute ({})", *entry->size);
  return "Halvorix compute";
}

config::Backend start_wait_estimate(const seam::TenantStore& store, std::string_view backend,
                                    const config::Backend& entry) {
  config::Backend copy = entry;
  // Without recorded waits the copy keeps the latency the entry came with.
  if (auto median = store::median_recent_duration(store, start_wait_key(backend))) copy.start_latency_secs = *median;
  return copy;
}

core::Life life_undecided(std::string_view placement_note, core::Life life, bool decided) {
  if (decided) return life;
  life.undecided = placement_note == "named for this change" ? "named" : "no_brain";
  return life;
}

void fail_for_oversized_outputs(exec::RunResult& run, uint64_t packed_bytes) {
  // The run then reads as a plain exit 1; both resource flags are cleared so that neither stands
  // as a second cause beside the outputs.
  run.exited = true;
  run.code = 1;
  if (run.disk_full) run.disk_full = false;
  if (run.oom_killed) run.oom_killed = false;
  // Appended, so what the check itself printed stays in front.
  run.output += fmt::format("\nhalvorix: its outputs are {} bytes packed, over the {} a check keeps\n", packed_bytes,
                            kPackedOutputsCap);
}

std::string list_summary(std::span<const std::string> names) { return core::names_list(names); }

std::string own_check_fails_text(std::string_view check, std::string_view target, bool target_has_check) {
  // A check the target already has was changed by the move; otherwise the move adds it.
  if (target_has_check)
    return fmt::format(
        "this change's own version of `{}` fails on its own change; once merged, every later move into {} would be "
        "judged by it",
        check, target);
  return fmt::format(
      "the check this change adds fails on its own change; {} does not have it yet, and once merged it would turn "
      "every later change red",
      target);
}

Result<config::GlobSet> compile_globs(std::span<const std::string> patterns) {
  return config::GlobSet::compile(patterns);
}

}  // namespace halvorix::daemon
