#pragma once
// Heals: what the daemon repaired by itself, on what, and why. Each heal is
// printed on standard error ("heal {tenant}: {kind} {subject}: {detail}"),
// appended to the tenant's `heals/log.jsonl` and kept in the tenant's
// in-memory cache, which the health and alarm reports read. A heal that was
// tried and failed is printed ("heal {tenant} FAILED: ...") and kept in
// memory for a day, never written to the log.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "bound/guarded.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// One heal, as a line of the log: {at, kind, subject, detail}.
struct Heal {
  uint64_t at = 0;
  std::string kind;
  std::string subject;
  std::string detail;
  friend bool operator==(const Heal&, const Heal&) = default;
};

inline constexpr std::string_view kHealLogKey = "heals/log.jsonl";
inline constexpr size_t kRecentHeals = 20;
inline constexpr uint64_t kFailedHealSecs = 86400;

// The cache as loaded from the log and followed since.
struct HealCache {
  std::deque<Heal> recent;  // oldest first, at most 20
  std::vector<Heal> failed;  // in the order added
  std::map<std::string, uint64_t> counts;
};

// A tenant's heals in memory; absent until the first operation loads it.
struct HealLog {
  bound::Guarded<std::optional<HealCache>> cache{bound::leaf_lock_level};
};

// The compact line of a heal (members in the order at, kind, subject, detail).
std::string heal_line(const Heal& heal);

// Records a heal that was carried out. Never fails.
void append_heal(HealLog& log, const seam::TenantStore& store, const Heal& heal);
// Records a heal that failed. Never fails; nothing reaches the file.
void keep_failed_heal(HealLog& log, const seam::TenantStore& store, const Heal& heal);
// One line of the heal log read whole: the heal, or the first reading error.
Result<Heal> heal_from_json(std::string_view line);
// At most the last 20, oldest first.
std::vector<Heal> recent_heals(HealLog& log, const seam::TenantStore& store);
std::map<std::string, uint64_t> heal_counts(HealLog& log, const seam::TenantStore& store);
// What a write on a full disk fails with, as the system says it.
inline constexpr std::string_view kDiskFullText = "No space left on device";
// The record a small write tells the disk's room again by.
inline constexpr std::string_view kRoomProbeKey = "heals/room.txt";
// Drops the failed heals a day old or more at `now`, and those a full disk
// failed once the store takes a write again; gives the rest in order.
std::vector<Heal> failed_heals(HealLog& log, const seam::TenantStore& store, uint64_t now);

// The service's entry points: the heal stamped now, on the service's cache
// and its tenant's store.
void record_heal(TenantService& service, std::string_view kind, std::string_view subject, std::string_view detail);
void record_failed_heal(TenantService& service, std::string_view kind, std::string_view subject,
                        std::string_view detail);

// The install's backup target, `backup.json` in a folder.
// `every`: seconds between backups, 3600 when absent; an unknown field
// makes the file unreadable.
struct BackupConfig {
  std::string url;
  uint64_t every = 3600;
  friend bool operator==(const BackupConfig&, const BackupConfig&) = default;
};

// The record of a whole document; an unknown key is refused.
Result<BackupConfig> backup_config_from_json(std::string_view bytes);
// None when the file is missing; a file that is not the record is an error
// in the context "backup.json".
Result<std::optional<BackupConfig>> read_backup_config(const std::filesystem::path& dir);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Heal> {
  using T = daemon::Heal;
  static constexpr std::string_view name = "Heal";
  static constexpr auto keys = KeyList{key("at", &T::at, must), key("kind", &T::kind, must),
                                          key("subject", &T::subject, must), key("detail", &T::detail, must)};
};

template <>
struct Shape<daemon::BackupConfig> {
  using T = daemon::BackupConfig;
  static constexpr std::string_view name = "Config";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("url", &T::url, must), key("every", &T::every)};
};

}  // namespace halvorix::base
