#pragma once
// The environment fingerprint: one SHA-256 hex digest that stands for a
// backend, configured one way, with its toolchains, for one job
// environment; two runs with equal fingerprints ran in the same
// environment. Its declared half comes from the configuration; its measured
// half from a short script run on the backend (cached 10 minutes in the
// process), or, on a backend of fresh machines, from the judged tree's files
// that choose toolchain versions. Also the line helpers of job output that
// the fingerprint and the capability probes share.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// A file of the judged tree that chooses a toolchain version: its path from
// the tree's top and its contents.
struct FingerprintFile {
  std::string path;
  std::string contents;
};

// The paths the measurement reads from the judged tree, in list order; the
// caller passes those that exist.
std::vector<std::string> fingerprint_files();
// The script that measures the environment with the files in place.
std::string measurement_script(const std::vector<FingerprintFile>& files);
// The rest of every "halvorix-env " line, joined by "\n".
std::string env_summary(std::string_view output);
// The line that reports a container image's id and digests.
std::string image_line(std::string_view image);

// The fingerprint of a run of `place` on the backend with the job's
// environment. Measured at most once in 10 minutes per backend, declaration
// and script; nothing runs on a backend of fresh machines.
Result<std::string> environment_fingerprint(ComputeBackend& backend, const RunRequest& place, std::string_view name,
                                            const config::Backend& entry, const std::vector<FingerprintFile>& files,
                                            const std::map<std::string, std::string>& job_env,
                                            std::chrono::nanoseconds limit);
// The same at `now` on the monotonic clock.
Result<std::string> environment_fingerprint_at(ComputeBackend& backend, const RunRequest& place, std::string_view name,
                                               const config::Backend& entry, const std::vector<FingerprintFile>& files,
                                               const std::map<std::string, std::string>& job_env,
                                               std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point now);

// ---- lines of job output (a trailing "\r" is not part of a line) ----------

// The rest of every line that begins "halvorix-env ".
std::vector<std::string_view> env_lines(std::string_view text);
// The last n lines, the last first.
std::vector<std::string_view> last_lines(std::string_view text, size_t n);
// For every line that, trimmed, begins with the keyword and one space: the
// rest, trimmed, when not empty.
std::vector<std::string_view> keyword_lines(std::string_view text, std::string_view keyword);
// The names that are not keys of the answers, in their order.
template <typename V>
std::vector<std::string> unanswered_names(const std::vector<std::string>& names, const std::map<std::string, V>& answers) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (!answers.contains(n)) out.push_back(n);
  return out;
}
// Every line whose trimmed text does not begin "halvorix-prepare-failed: ".
std::vector<std::string_view> lines_without_prepare_marker(std::string_view text);

}  // namespace halvorix::exec
