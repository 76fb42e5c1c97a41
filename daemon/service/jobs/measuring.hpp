#pragma once
// Measuring one check on demand: the check of a branch's hop run alone at
// the branch's pushed head, as one check job on the tenant's compute, its
// outcome kept as a measurement (measurements.hpp) that is shown and never
// booked as a check result. Here are the chain of hops a branch moves
// along, the start of a measurement, the body of its job, and the reading
// of the outputs it kept.
//
// Reads the repo's mirror and the tenant's store; starts jobs through the
// job table and admission. Called by the `measure` and `artifact` ops.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/jobs/measurements.hpp"

namespace halvorix::daemon {

struct TenantService;
struct BranchFileCache;

// One hop of a branch's chain: the branch moving, its target, the branch
// file it is judged by and that file's checks by name.
struct MeasureHop {
  std::string branch;
  std::string to;
  std::string file;  // ".ci/<stem>.yaml"
  std::string governing;  // the branch whose head holds the file
  std::vector<std::string> checks;
  std::vector<std::string> outputs_declared;  // checks that declare `outputs:`
};

struct MeasureChain {
  std::vector<MeasureHop> hops;  // the first is the branch's own move
  bool reaches_onto = false;
};

// One hop of `branch`: its branch file read where the repo keeps its rules
// (the config branch; else `target`, or the repo's first target, then the
// target that file names), with its target, path and checks. None when the
// branch has no file there; the error of a file that does not load.
Result<std::optional<MeasureHop>> chain_hop(const Repo& repo, const std::filesystem::path& mirror,
                                            std::string_view branch, const std::optional<std::string>& target,
                                            BranchFileCache& cache);

// The branch's chain of hops: its own move, then on from each target whose
// own branch file moves it further (a branch visited once). `to` is the
// target of the branch's open work item when it has one. Fails with "{}
// has no branch file to measure a check of" when the branch has none.
Result<MeasureChain> chain_to_onto(const Repo& repo, const std::filesystem::path& mirror, std::string_view branch,
                                  const std::optional<std::string>& to, const std::optional<std::string>& onto);

// What a measuring job is started with.
JobSpec build_measure_job(std::string_view key, std::string_view head, const MeasureHop& hop);

// The branch's measurements as the views answer them (`list_measurements`),
// a job counting as gone when the service's job table no longer holds it.
std::vector<Measured> branch_measurements(TenantService& service, const seam::TenantStore& store,
                                          std::string_view repo, std::string_view from);

// Starts the measurement of `check` on `from` (or answers the one kept for
// the head); the record as it stands. Its errors are the op's answers.
Result<Measured> measure_check(TenantService& service, const Repo& repo, std::string_view from,
                               std::string_view check, const std::optional<std::string>& onto, bool again,
                               std::string_view by);

// The state a check's outcome word gives a measurement: "green", "red", or
// none for a word that says neither.
std::optional<std::string> measured_state_of(std::string_view outcome_word);

// The conflict text of a judgement's output line: the rest of a line that
// begins "RED: " and holds " does not merge onto "; none for other lines.
std::optional<std::string> conflict_text_of(std::string_view line);

// The largest page of kept outputs one `artifact` answer carries.
inline constexpr uint64_t kArtifactPageBytes = 4194304;

// A measurement with its first kept outputs and their bytes.
struct MeasuredArtifact {
  Measured measured;
  KeptOutputs kept;
  std::string bytes;
};

// The kept outputs of a measurement, or the op's error: none measured
// (`not_found`), still measuring (`unavailable`), none kept (`not_found`),
// their bytes gone from the store (`gone`).
Result<MeasuredArtifact> find_measurement_artifact(TenantService& service, const Repo& repo, std::string_view from,
                                                   std::string_view check, const std::optional<std::string>& onto);

// One page of them, from `offset` (clamped to the size), as the `artifact`
// answer.
Result<nlohmann::json> measurement_page(TenantService& service, const Repo& repo, std::string_view from,
                                        std::string_view check, const std::optional<std::string>& onto,
                                        uint64_t offset);

}  // namespace halvorix::daemon
