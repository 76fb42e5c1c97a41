/*
 * Reads a backend's stored capability record and lays the latest runner observation over it,
 * adjusting how long the answers count as fresh. The merged record is returned to the caller and
 * not written back here.
 */
#include "exec/capabilities.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

#include <algorithm>

#include "base/json_read.hpp"
#include "exec/remote/runner_observations.hpp"
#include "store/series.hpp"

namespace halvorix::exec {

std::string capabilities_key(std::string_view backend) {
  return fmt::format("capabilities/{}.json", store::file_safe_name(backend));
}

Probed merge_observation(Probed record, const RunnerObservation& seen) {
  // An observation of the same second or older changes nothing, so merging one twice is harmless.
  if (seen.at <= record.at) return record;
  // A record without a window starts from one day. From 86400, a changed answer gives 43200, and
  // answers that held for the full day give 172800.
  uint64_t w = record.fresh_secs ? record.fresh_secs : 86400;
  if (!seen.tools.empty()) {
    bool both = false, differ = false;
    // Only names the record already knows can count as changed or held; a new name leaves the
    // window as it is.
    for (const auto& [name, present] : seen.tools)
      if (auto it = record.has.find(name); it != record.has.end()) {
        both = true;
        differ = differ || it->second != present;
      }
    // Answers that keep changing are trusted for shorter windows, answers
    // that hold for longer ones.
    if (differ)
      w = std::max<uint64_t>(w / 2, 3600);
    else if (record.at != 0 && both && seen.at - record.at >= w)
      w = std::min<uint64_t>(2 * w, 604800);
  }
  record.at = seen.at;
  record.fresh_secs = w;
  for (const auto& [name, present] : seen.tools) record.has.insert_or_assign(name, present);
  for (const auto& [name, text] : seen.facts) record.facts.insert_or_assign(name, text);
  return record;
}

Probed read_capabilities(const seam::TenantStore& store, std::string_view backend) {
  Probed record;
  auto bytes = seam::store_read(store, capabilities_key(backend));
  // A failed read, an absent file and text that does not parse all leave the empty record in
  // place.
  if (bytes && *bytes)
    if (auto read = base::from_json<Probed>(**bytes)) record = std::move(*read);
  if (auto seen = runner_observation(backend)) return merge_observation(std::move(record), *seen);
  return record;
}

std::string describe_platform(const Platform& p) {
  if (p.arch.empty()) return "unknown platform";
  std::vector<std::string> builds = p.targets;
  // The host triple counts as a build target even when the target list does not name it.
  if (!p.host.empty() && std::find(builds.begin(), builds.end(), p.host) == builds.end()) builds.push_back(p.host);
  std::string size;
  if (p.cores != 0 || p.mem_bytes != 0)
    size = fmt::format(", {} cores, {} GB", p.cores, std::llround(double(p.mem_bytes) / double(uint64_t(1) << 30)));
  std::string os = p.os;
  std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return fmt::format("{} {}{}, builds for {}", p.arch, os, size,
                     builds.empty() ? std::string("no Rust target") : fmt::format("{}", fmt::join(builds, ", ")));
}

}  // namespace halvorix::exec
