#pragma once
// How the build-cache steps of a judging reach its backend: one script run
// with an environment and a time limit (the judging routes it through its
// one road for scripts on the backend, with its slot gate and cancel), the
// backend's offer to carry script parts before and after a check's own
// script, and the note sink the steps report to. Also the container
// wrapping of a probe for checks that name an image.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "exec/compute_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::exec {

// What a script run gave: its exit code (none when it did not exit), its
// output, its seconds.
struct ScriptRun {
  std::optional<int32_t> code;
  std::string output;
  double secs = 0;
};

// Runs one script on the backend; an error when the backend could not run
// it (lost, cancelled), never for a script that ran and failed.
using RunScript = std::function<Result<ScriptRun>(std::string_view script, const EnvPairs& env, uint64_t limit_secs)>;
// Adds script parts before and after the check's own script; two empty
// texts clear them. Answers whether the backend carries them. The part
// before is a script of its own (it ends with `exit 0`): the backend runs it
// in a shell of its own ahead of the check, then the part after with `rc`
// holding the check's status and HALVORIX_STARTED the restore's start word;
// the store credential (HALVORIX_CACHE_CRED) goes to the parts, not the check.
using AnnotateRun = std::function<bool(std::string_view before, std::string_view after)>;
// A note line for the judging (lines beginning "~ " are kept with its verdict).
using CacheNote = std::function<void(std::string_view line)>;

struct CacheBackend {
  RunScript run;
  AnnotateRun annotate;
};

// The cache's own scripts run within the check's time limit, and at most:
inline constexpr uint64_t kCacheRootCheckCapSecs = 120;  // a layer root's check
inline constexpr uint64_t kCacheProbeCapSecs = 600;      // a toolchain probe
inline constexpr uint64_t kCacheLayerCapSecs = 1800;     // a layer's restore, save or promotion
// The check's limit, at most the cap.
uint64_t cache_script_secs(uint64_t limit_secs, uint64_t cap_secs);

// The backend reached directly: each script runs as `place` (its run name,
// tenant and checkout directory) with the cancel flag; the parts go to the
// backend's per-job cache texts under the run's name.
CacheBackend cache_backend_on(ComputeBackend& backend, RunRequest place, seam::Cancel cancel);

// `script` wrapped to run in a container of `image` (container_script.hpp).
std::string wrap_in_container(std::string_view image, std::string_view script, const EnvPairs& env);
// A shell line that prints the image's id and repo digests after "halvorix-image ".
std::string image_identity_line(std::string_view image);

}  // namespace halvorix::exec
