#pragma once
// Small pieces the judging shares: the keys under which a check's durations
// and start waits are kept, the name under which a backend is shown, and the
// fixed texts and rules several steps print or apply. The run key itself,
// `hashed_run_key`, lives with the judging's small operations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/glob.hpp"
#include "core/usage_parts.hpp"
#include "exec/check_outputs.hpp"
#include "exec/compute_backend.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The packed outputs a check keeps: 256 MiB.
inline constexpr uint64_t kPackedOutputsCap = exec::kPackedOutputsLimit;

// "{run key}--on--{backend}": the same check's durations kept per backend.
std::string backend_run_key(std::string_view run_key, std::string_view backend);
// "--start--on--{backend}": how long jobs waited before they started there.
std::string start_wait_key(std::string_view backend);

// How a backend is named to people: a name beginning "halvorix-" is the
// install's own compute, "Halvorix compute", with " ({size})" when its entry
// gives a size; any other name is its own label; an empty name an empty one.
std::string backend_label(std::string_view name, const config::Backend* entry = nullptr);

// A copy of the entry whose start latency is the median of the backend's
// last 20 recorded start waits, when there are any.
config::Backend start_wait_estimate(const seam::TenantStore& store, std::string_view backend,
                                    const config::Backend& entry);

// The usage record's life with its undecided reason set ("named" when the
// placement note is exactly "named for this change", else "no_brain"),
// unless the record already holds a model's decision.
core::Life life_undecided(std::string_view placement_note, core::Life life, bool decided);

// Marks a run whose packed outputs are over the cap as failed (exit 1) and
// says why in its output.
void fail_for_oversized_outputs(exec::RunResult& run, uint64_t packed_bytes);

// The first 20 names joined with ", ", then " … and {} more" when there are
// more (core::names_list).
std::string list_summary(std::span<const std::string> names);

// The message of a check the change adds or changes that fails on the change
// itself.
std::string own_check_fails_text(std::string_view check, std::string_view target, bool target_has_check);

// The patterns as one matcher (a path matches when any pattern does); the
// first pattern that does not compile is the error.
Result<config::GlobSet> compile_globs(std::span<const std::string> patterns);

}  // namespace halvorix::daemon
