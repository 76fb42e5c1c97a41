#pragma once
// Per-key data of a tenant's store: stored check results with their logs and
// confirmation marks, and short numeric series (one number a line) from which
// medians, peaks and a 90th percentile of the recent values are read.
//
// Capped series are cut back to their newest 20 lines whenever they pass 40;
// every reduction looks at the last 20 values only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "seam/store.hpp"
#include "store/outcome.hpp"

namespace halvorix::store {

using seam::TenantStore;

inline constexpr size_t kSeriesRecent = 20;
inline constexpr size_t kSeriesCap = 40;

// ASCII letters, digits and - kept; every other character becomes one _.
std::string file_safe_name(std::string_view key);

// Number texts of the series files.
std::string format_decimal(double v);
std::optional<double> parse_decimal(std::string_view text);
std::optional<uint64_t> parse_whole(std::string_view text);

// Appends a line, then cuts the file back to its newest 20 lines once it
// holds more than 40 (under one process-wide lock).
Status append_capped(const TenantStore& s, std::string_view key, std::string_view line);

// The bytes a capped series holds after one more line: the line on a line
// of its own, then the newest 20 lines kept once there are more than 40.
std::string capped_append(std::string_view current, std::string_view line);
// "durations/<file-safe key>.jsonl" and the line one duration is written as.
std::string durations_key(std::string_view key);

// Series by full store key (tenant-relative).
std::vector<double> read_decimal_series(const TenantStore& s, std::string_view key);
std::vector<uint64_t> read_whole_series(const TenantStore& s, std::string_view key);

// Writers.
Status record_duration(const TenantStore& s, std::string_view key, double secs);
Status record_count(const TenantStore& s, std::string_view key, uint64_t n);
Status record_cpu_sample(const TenantStore& s, std::string_view key, double v);
Status record_quiet_sample(const TenantStore& s, std::string_view key, double v);
Status record_disk_samples(const TenantStore& s, std::string_view key, std::string_view repo_key, uint64_t v);
Status record_memory_samples(const TenantStore& s, std::string_view key, std::string_view repo_key, uint64_t v);
Status record_flip(const TenantStore& s, std::string_view key, double v);

// Readers; none fails.
std::vector<double> read_durations(const TenantStore& s, std::string_view key);
std::optional<double> median_recent_duration(const TenantStore& s, std::string_view key);
std::optional<uint64_t> latest_count(const TenantStore& s, std::string_view key);
std::optional<double> read_cpu_samples(const TenantStore& s, std::string_view key);
std::optional<double> typical_cpu(const TenantStore& s);
std::optional<uint64_t> read_disk_samples(const TenantStore& s, std::string_view key);
std::optional<uint64_t> disk_repo_peak(const TenantStore& s, std::string_view repo_key);
std::optional<uint64_t> read_memory_samples(const TenantStore& s, std::string_view key);
std::optional<uint64_t> memory_repo_peak(const TenantStore& s, std::string_view repo_key);
std::vector<double> read_flips(const TenantStore& s, std::string_view key);
std::optional<double> read_quiet_samples(const TenantStore& s, std::string_view key);

// Reductions of the last 20 values (sorted by the IEEE total order).
std::optional<double> median_of_recent(std::span<const double> values);
std::optional<double> p90_of_recent(std::span<const double> values);
std::optional<uint64_t> peak_of_recent(const TenantStore& s, std::string_view key);

// Stored results: results/<key>.json, logs/<key>.log, confirmed/<key>.
Status write_result(const TenantStore& s, std::string_view key, const Outcome& outcome, std::string_view log);
std::optional<Outcome> read_result(const TenantStore& s, std::string_view key);
std::optional<std::string> read_run_log(const TenantStore& s, std::string_view key);
bool has_run_log(const TenantStore& s, std::string_view key);
Status confirm_result(const TenantStore& s, std::string_view key);
bool is_confirmed(const TenantStore& s, std::string_view key);
// Whether the result file existed before.
Result<bool> forget_result(const TenantStore& s, std::string_view key);
// Removes results judged before the cutoff (Unix seconds) and broken ones;
// gives how many were removed.
Result<size_t> prune_results(const TenantStore& s, uint64_t cutoff);
// Forgets every red result whose log holds the text; gives their keys.
Result<std::vector<std::string>> forget_failed_results(const TenantStore& s, std::string_view text);

// How long results are kept by the pass's pruning.
inline constexpr uint64_t kResultKeepSecs = 2'592'000;
inline uint64_t result_prune_cutoff(uint64_t now) { return now > kResultKeepSecs ? now - kResultKeepSecs : 0; }

}  // namespace halvorix::store
