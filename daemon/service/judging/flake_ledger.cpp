/*
 * Keeps each test's failure history in the store and derives from it whether the test is
 * quarantined, how often it fails and how many re-runs a red deserves. The `record_` functions and
 * `update_flake_record` take the ledger lock, read the entry, change it and write it back whole;
 * the verdicts are computed from an entry and never stored. A lift only moves `lifted_at`, so
 * older sightings stop counting towards quarantine but still weigh in the failure rate.
 */
#include "daemon/service/judging/flake_ledger.hpp"
#include "core/context_texts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/checked_lock.hpp"
#include "core/name_helpers.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_flake_ledger {

// One lock for every tenant's ledger: a read-modify-write of an entry never
// loses another's update.
bound::CheckedMutex& ledger_lock() {
  // Allocated once and never freed, so a thread still recording while the process exits does not
  // meet a destroyed mutex.
  static bound::CheckedMutex* lock = new bound::CheckedMutex(bound::leaf_lock_level);
  return *lock;
}

FlakeEntry new_entry(std::string_view test) {
  FlakeEntry e;
  e.test = std::string(test);
  return e;
}

// The key earlier builds kept a test's entry under: every byte outside the
// kept set, rather than every character, made "_". It differs from the
// current key only for a name with characters beyond ASCII.
std::string bytewise_path(std::string_view test) {
  std::string name;
  for (char c : test) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    name += keep ? c : '_';
  }
  if (name.size() > 80) name.resize(80);
  return fmt::format("flakes/{}-{}.json", name, base::sha256_hex(test).substr(0, 8));
}

// Written under the current key; a copy under the earlier key goes, so the
// listing holds the test once.
Status write_entry(const seam::TenantStore& store, const FlakeEntry& entry) {
  // The write comes before the remove, so a write that fails leaves the earlier copy and its
  // history in place. A failed remove is let go: `read_flake_record` looks under the current key
  // first.
  const std::string key = flake_path(entry.test);
  HX_TRY(seam::store_write(store, key, base::to_json_pretty(entry)));
  if (const std::string older = bytewise_path(entry.test); older != key) (void)seam::store_remove(store, older);
  return ok();
}

FlakeEntry add_sighting(std::optional<FlakeEntry> entry, std::string_view test, std::string_view repo,
                        std::string_view head, bool flaked, uint64_t now) {
  FlakeEntry e = entry ? std::move(*entry) : detail_flake_ledger::new_entry(test);
  // Any failure, flaked or not, breaks the row of clean runs.
  e.clean = 0;
  e.seen.push_back(FlakeSeen{now, std::string(repo), std::string(head), flaked});
  // The oldest sightings go first. A flaked one pushed out this way no longer counts, so a long
  // run of plain failures can also end a quarantine.
  if (e.seen.size() > kFlakeSightings) e.seen.erase(e.seen.begin(), e.seen.end() - kFlakeSightings);
  return e;
}

}  // namespace detail_flake_ledger

std::string flake_path(std::string_view test) {
  std::string name = core::sanitize_name(test);
  if (name.size() > 80) name.resize(80);
  // The digest covers the whole name, which keeps apart two long tests whose first 80 bytes are
  // the same.
  return fmt::format("flakes/{}-{}.json", name, base::sha256_hex(test).substr(0, 8));
}

size_t flakes_since_lift(const FlakeEntry& entry) {
  return static_cast<size_t>(std::count_if(entry.seen.begin(), entry.seen.end(), [&](const FlakeSeen& s) {
    // The comparison is strict: a sighting stamped with the same time as the lift counts as before
    // it.
    return s.flaked && (!entry.lifted_at || s.at > *entry.lifted_at);
  }));
}

bool flaky_again(const FlakeEntry& entry) { return flakes_since_lift(entry) > 1; }

bool is_quarantined(const FlakeEntry& entry) { return flaky_again(entry); }

std::string flake_note_of(const FlakeEntry& entry) {
  const size_t flips = flakes_since_lift(entry);
  const double seen = static_cast<double>(entry.seen.size());
  const double kept = static_cast<double>(
      std::count_if(entry.seen.begin(), entry.seen.end(), [](const FlakeSeen& s) { return !s.flaked; }));
  // Each sighting stands for two runs, the failure in the suite and the run after it, which was
  // red too unless the test flaked. The added 1 and 2 keep an empty entry at 50% instead of
  // dividing by zero. With 4 sightings, 1 of them not flaked, and 1 of 2 re-runs red, it is
  // (4+1+1+1)/(8+2+2) = 7/12, shown as 58%.
  const double rate = (seen + kept + entry.rerun_fails + 1.0) / (2.0 * seen + entry.reruns + 2.0) * 100.0;
  return fmt::format("{}: {} flip(s) in its last {} failures, {} re-run(s) red again, fails about {:.0f}% of runs{}",
                     entry.test, flips, entry.seen.size(), entry.rerun_fails, rate,
                     flips >= 2 ? "; quarantined: it runs and reports, never blocks, until its fix merges" : "");
}

std::optional<std::string> flake_note(const seam::TenantStore& store, std::string_view test) {
  auto entry = read_flake_record(store, test);
  if (!entry || !*entry) return std::nullopt;
  return flake_note_of(**entry);
}

Result<std::optional<FlakeEntry>> read_flake_record(const seam::TenantStore& store, std::string_view test) {
  std::string key = flake_path(test);
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  if (!bytes) {
    // An entry an earlier build kept under its own key.
    std::string older = detail_flake_ledger::bytewise_path(test);
    if (older == key) return std::optional<FlakeEntry>{};
    HX_ASSIGN(bytes, seam::store_read(store, older));
    if (!bytes) return std::optional<FlakeEntry>{};
    // A parse error below must name the file that was really read.
    key = std::move(older);
  }
  auto entry = base::from_json_bytes<FlakeEntry>(*bytes);
  if (!entry)
    return fail(std::move(entry.error()).context(core::flake_entry_context(test, key)));
  return std::optional<FlakeEntry>(std::move(*entry));
}

Result<std::vector<FlakeEntry>> read_flake_records(const seam::TenantStore& store) {
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, "flakes/"));
  std::vector<FlakeEntry> out;
  for (const std::string& key : keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
    if (!bytes) continue;
    auto entry = base::from_json_bytes<FlakeEntry>(*bytes);
    if (!entry) {
      std::fputs(fmt::format("flakes {}: {} does not parse, left as it is: {}\n", store.tenant.str(), key,
                             entry.error().to_string())
                     .c_str(),
                 stderr);
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::set<std::string>> quarantined_tests(const seam::TenantStore& store) {
  HX_ASSIGN(std::vector<FlakeEntry> entries, read_flake_records(store));
  std::set<std::string> out;
  for (const FlakeEntry& e : entries)
    if (is_quarantined(e)) out.insert(e.test);
  return out;
}

Result<FlakeEntry> record_suite_failure(const seam::TenantStore& store, std::string_view test,
                                        std::string_view repo, std::string_view head, bool flaked, uint64_t now) {
  auto held = detail_flake_ledger::ledger_lock().lock();
  HX_ASSIGN(std::optional<FlakeEntry> entry, read_flake_record(store, test));
  FlakeEntry e = detail_flake_ledger::add_sighting(std::move(entry), test, repo, head, flaked, now);
  HX_TRY(detail_flake_ledger::write_entry(store, e));
  return e;
}

Result<bool> record_clean_run(const seam::TenantStore& store, std::string_view test, uint64_t now) {
  auto held = detail_flake_ledger::ledger_lock().lock();
  HX_ASSIGN(std::optional<FlakeEntry> entry, read_flake_record(store, test));
  // A clean run opens no entry, so a test that never failed costs no file.
  if (!entry) return false;
  entry->clean += 1;
  bool lifted = false;
  // Without a quarantine the count simply runs on past 20, until a sighting resets it. With flakes
  // at 100 and 200 and the twentieth clean run at 900, `lifted_at` becomes 900, no flake counts
  // any more, and it takes two new ones to quarantine the test again.
  if (!entry->seen.empty() && entry->clean >= kCleanRunsToLift && flaky_again(*entry)) {
    entry->clean = 0;
    entry->lifted_at = now;
    lifted = true;
  }
  // Written even when nothing was lifted, since the count itself has to last between runs.
  HX_TRY(detail_flake_ledger::write_entry(store, *entry));
  return lifted;
}

Result<FlakeEntry> record_rerun_outcome(const seam::TenantStore& store, std::string_view test,
                                        std::string_view repo, std::string_view head, bool passed, uint64_t now) {
  auto held = detail_flake_ledger::ledger_lock().lock();
  HX_ASSIGN(std::optional<FlakeEntry> entry, read_flake_record(store, test));
  FlakeEntry e;
  // A pass on a re-run proves a flake, so it becomes a sighting that counts towards quarantine and
  // resets `clean`. A red re-run adds no sighting and only raises the failure rate.
  if (passed) {
    e = detail_flake_ledger::add_sighting(std::move(entry), test, repo, head, true, now);
  } else {
    e = entry ? std::move(*entry) : detail_flake_ledger::new_entry(test);
    e.reruns += 1;
    e.rerun_fails += 1;
  }
  HX_TRY(detail_flake_ledger::write_entry(store, e));
  return e;
}

Result<bool> update_flake_record(const seam::TenantStore& store, std::string_view test, uint64_t now) {
  auto held = detail_flake_ledger::ledger_lock().lock();
  HX_ASSIGN(std::optional<FlakeEntry> entry, read_flake_record(store, test));
  if (!entry) return false;
  entry->lifted_at = now;
  HX_TRY(detail_flake_ledger::write_entry(store, *entry));
  return true;
}

std::optional<Alarm> flake_quarantine_alarm(const std::vector<FlakeEntry>& entries, std::string_view tenant) {
  // The set names a test once and gives the byte order. The number in the text counts all of them,
  // though the list stops at five.
  std::set<std::string> names;
  for (const FlakeEntry& e : entries)
    if (is_quarantined(e)) names.insert(e.test);
  if (names.empty()) return std::nullopt;
  std::string first;
  size_t shown = 0;
  for (const std::string& name : names) {
    if (shown++ == 5) break;
    first += (first.empty() ? "" : ", ") + name;
  }
  return Alarm{"flake.quarantine", std::string(tenant), fmt::format("{} quarantined: {}", names.size(), first)};
}

uint32_t rerun_budget(const std::vector<std::optional<FlakeEntry>>& entries, bool same_tree_passed) {
  const uint32_t fallback = same_tree_passed ? 7 : 1;
  if (entries.empty()) return fallback;
  uint32_t most = 0;
  for (const std::optional<FlakeEntry>& entry : entries) {
    uint32_t count = fallback;
    if (entry) {
      const bool any_flaked =
          std::any_of(entry->seen.begin(), entry->seen.end(), [](const FlakeSeen& s) { return s.flaked; });
      // A test that was never seen to flake, on a tree that never passed, is probably a real red:
      // one re-run is enough.
      if (!any_flaked && !same_tree_passed) {
        count = 1;
      } else {
        const double m = static_cast<double>(entry->seen.size());
        const double g = static_cast<double>(
            std::count_if(entry->seen.begin(), entry->seen.end(), [](const FlakeSeen& s) { return !s.flaked; }));
        double p = (m + g + entry->rerun_fails + 1) / (2 * m + entry->reruns + 2);
        p = std::clamp(p, 0.000001, 0.999999);
        // The smallest count n with p^n at most 1%, so a flaky test rarely stays red through all
        // its re-runs by chance. Two flaked sightings and no re-runs give p = 3/6 = 0.5, and
        // 4.605/0.693 = 6.6 rounds up to 7. The clamp above keeps the logarithm finite and away
        // from zero.
        count = std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(-4.605170185988091 / std::log(p))));
      }
    }
    // The largest need wins rather than the sum, because the tests share the granted re-runs.
    most = std::max(most, count);
  }
  return most;
}

}  // namespace halvorix::daemon
