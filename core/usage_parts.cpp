/*
 * Builds the optional parts of a usage record so that a missing measurement stays unset rather
 * than turning into zero or empty text.
 */
#include "core/usage_parts.hpp"

#include <cmath>

namespace halvorix::core {

Life new_life(Stop stop, std::string_view detail) {
  Life life;
  life.stop = stop;
  // An empty detail stays unset, which the end fact shows as null.
  if (!detail.empty()) life.detail = std::string(detail);
  return life;
}

Life life_with_undecided(Life life, std::string_view undecided) {
  life.undecided = std::string(undecided);
  return life;
}

std::optional<Used> used_from(std::optional<uint32_t> vcpus, std::optional<uint64_t> memory_total,
                              std::optional<double> cpu_avg, std::optional<double> cpu_peak,
                              std::optional<uint64_t> rss_peak, std::optional<uint64_t> oom_kills) {
  // Only absence counts: a single reading of 0 still yields a Used.
  if (!vcpus && !memory_total && !cpu_avg && !cpu_peak && !rss_peak && !oom_kills)
    return std::nullopt;
  return Used{vcpus, memory_total, cpu_avg, cpu_peak, rss_peak, oom_kills};
}

DirUse new_dir_use(std::string_view adapter, std::string_view dir_class, CacheStart start,
                   std::optional<std::string> layer, double restore_secs) {
  DirUse d;
  d.adapter = std::string(adapter);
  d.class_ = std::string(dir_class);
  d.start = std::string(base::to_word(start));
  d.layer = std::move(layer);
  bool restored = start == CacheStart::hit || start == CacheStart::partial;
  // The finite test guards the cast, which is undefined for NaN or infinity. A hit with 12.5
  // stores 13, 0.4 stores 0, and a start that restored nothing leaves the field unset.
  if (restored && std::isfinite(restore_secs) && restore_secs > 0)
    d.restore_secs = static_cast<uint64_t>(std::round(restore_secs));
  return d;
}

}  // namespace halvorix::core
