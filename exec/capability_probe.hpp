#pragma once
// Capability probes: what a backend can run, asked of the backend itself in
// one script (a shell condition per capability name, and the platform facts
// when a Rust target or Xcode is asked), and the answers kept per backend in
// the tenant's store ("capabilities/<name>.json", capabilities.hpp). A
// recorded presence stands until the backend's configuration changes; a
// recorded absence is probed again each time it is needed. A backend of
// fresh machines per job cannot be probed ahead: what it was not seen to
// lack it is taken to have, and the names go to the wanted set its jobs
// observe. Calls config/ for the entry; called by move placement.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/capabilities.hpp"
#include "exec/compute_backend.hpp"
#include "seam/store.hpp"

namespace halvorix::exec {

// The shell condition that holds exactly on a machine that has the
// capability.
std::string capability_probe(std::string_view name);

// The one script that answers every name ("halvorix-has {} yes|no"), led by
// the platform report ("halvorix-fact {} {}") when a Rust target or "xcode"
// is asked.
std::string capability_probe_script(const std::vector<std::string>& names);

struct ProbeAnswers {
  std::map<std::string, bool> has;
  std::optional<Platform> platform;  // when the platform report was asked
  friend bool operator==(const ProbeAnswers&, const ProbeAnswers&) = default;
};

// The answers in a probe run's output; "probing {}: no answer for {} (its
// output: {})" when a name got none.
Result<ProbeAnswers> read_probe_output(std::string_view backend, std::string_view output,
                                       const std::vector<std::string>& names);

// Runs the probe on the backend at `place` (its lease's dir) under the
// limit; a run that does not exit 0 is "probing {}: {}" with its output.
Result<ProbeAnswers> probe_capabilities(ComputeBackend& backend, RunRequest place,
                                        const std::vector<std::string>& names, uint64_t limit_secs);

// The declared half of a backend's environment (its configuration and the
// job's variables, but those named HALVORIX or HALVORIX_… and those a tool
// sets) and the digest of its configuration alone, which a capability
// record keeps as `env`.
std::string declared_environment(const config::Backend& entry, const std::map<std::string, std::string>& job_env = {});
std::string environment_digest(const config::Backend& entry);

// Puts the answers (and the platform, when given) into the backend's record
// at `now`; a record taken under another digest starts over. One
// read-modify-write at a time in this process.
Result<Probed> write_capabilities(const seam::TenantStore& store, std::string_view backend, std::string_view env,
                                  const ProbeAnswers& answers, uint64_t now);

// "git-history" present when it is needed (every backend gives a full
// checkout when asked).
Probed grant_git_history(Probed record, const std::vector<std::string>& names);

// A record as a backend of fresh machines is taken: every needed name not
// answered while the record is fresh is taken as present.
struct CapabilityView {
  Probed record;
  std::vector<std::string> unanswered;
};
CapabilityView capability_view(const Probed& record, const std::vector<std::string>& names, uint64_t now);

// The process-wide set of capabilities that jobs on fresh machines observe.
void want_capabilities(const std::vector<std::string>& names);
std::vector<std::string> wanted_capabilities();

// The script a job on a fresh machine runs to say what that machine has:
// per plain name a "halvorix-observed has {} yes|no" line (its probe, at
// most 10 s) and, when the command exists, "halvorix-observed fact {}
// version {}" (the first line of `--version`, at most 5 s); last the
// checkout's "halvorix-observed fact git-shallow true|false|unknown".
std::string observation_script(const std::vector<std::string>& names);

// The package installer a check's script calls itself under sudo (the
// first such line's, e.g. "apt-get install"), or none.
std::optional<std::string> install_command_in_script(std::string_view script);

// What the judging may take a backend to have for the needed names: its
// record (when taken under the backend's current digest, else an empty one),
// with "git-history" and the backend's own binaries counted present. On a
// persistent backend every needed name not held present is probed now
// through `probe` and written back; a failed probe is `probe_error`, and the
// record stands as last found.
struct BackendCapabilities {
  Probed view;
  std::optional<Error> probe_error;
};
using CapabilityProber = std::function<Result<ProbeAnswers>(const std::vector<std::string>& names)>;
BackendCapabilities capabilities_for_placement(const seam::TenantStore& store, std::string_view backend,
                                               const config::Backend& entry, bool ephemeral,
                                               const std::vector<std::string>& names, const CapabilityProber& probe,
                                               uint64_t now);

// Whether the view holds every name as present.
bool provides_all(const Probed& view, const std::vector<std::string>& names);

// One line of a record's platform: "unknown platform" without one (or
// without its machine name), else "{arch} {os}[, {cores} cores, {gb} GB],
// builds for {targets and the host, or no Rust target}".
std::string platform_summary(const std::optional<Platform>& platform);

// Placement by capabilities (also how an artifact is given a backend that
// can build it): the backends whose record or view holds every needed name,
// in name order; when none does (and some name is needed), none and the
// reason "placement: {} ({}); install it on a backend and Halvorix finds it
// by itself" with what no backend has and what each one lacks.
struct CapabilityPlacement {
  std::vector<std::string> backends;
  std::optional<std::string> reason;
};
CapabilityPlacement place_by_capabilities(const std::map<std::string, Probed>& records,
                                          const std::vector<std::string>& names);

}  // namespace halvorix::exec
