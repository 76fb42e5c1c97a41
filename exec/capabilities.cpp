#include "exec/capabilities.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "base/json_read.hpp"
#include "exec/remote/runner_observations.hpp"
#include "store/series.hpp"

namespace halvorix::exec {

std::string capabilities_key(std::string_view backend) {
  return fmt::format("capabilities/{}.json", store::file_safe_name(backend));
}

Probed merge_observation(Probed record, const RunnerObservation& seen) {
  if (seen.at <= record.at) return record;
  uint64_t w = record.fresh_secs ? record.fresh_secs : 86400;
  if (!seen.tools.empty()) {
    bool both = false, differ = false;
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
  if (bytes && *bytes)
    if (auto read = base::from_json<Probed>(**bytes)) record = std::move(*read);
  if (auto seen = runner_observation(backend)) return merge_observation(std::move(record), *seen);
  return record;
}

}  // namespace halvorix::exec
