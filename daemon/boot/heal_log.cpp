/*
 * Keeps a tenant's record of self-repairs in two places, the stored log and a cache that is filled
 * from that log on first use and then updated in step with it. A service call stamps the heal with
 * the current time and passes it on with the tenant's store; a success goes to both places, a
 * failure to the cache alone. The readers answer from copies of the cache taken under its lock.
 * Counts cover the whole log, while the recent list holds only its tail. The backup target's
 * reader at the end shares nothing with the heals.
 */
#include "daemon/boot/heal_log.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/service/service.hpp"
#include "seam/warn_once.hpp"

namespace halvorix::daemon {

Result<Heal> heal_from_json(std::string_view line) { return base::from_json<Heal>(line); }

namespace detail_heal_log {

void push_recent(HealCache& cache, const Heal& heal) {
  cache.recent.push_back(heal);
  while (cache.recent.size() > kRecentHeals) cache.recent.pop_front();
}

// Replays the whole log from its start, so the counts take in every readable line while `recent`
// ends up with the last 20. A log that is missing or fails to read gives an empty cache, and
// `failed` starts empty because failures are never in the log.
HealCache load_cache(const seam::TenantStore& store) {
  HealCache cache;
  std::string text;
  if (auto read = seam::store_read(store, kHealLogKey); read && *read) text = base::utf8_lossy(**read);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still read, since `rest` then becomes empty and ends the
    // loop after it.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto heal = heal_from_json(line);
    // A line that does not parse, such as one cut short or blank, is passed over so that the rest
    // of the log still counts.
    if (!heal) continue;
    cache.counts[heal->kind] += 1;
    push_recent(cache, *heal);
  }
  return cache;
}

// The reference points into the guarded slot, so it may be used only while the caller holds the
// lock.
HealCache& loaded(std::optional<HealCache>& slot, const seam::TenantStore& store) {
  if (!slot) slot = load_cache(store);
  return *slot;
}

void print_line(std::string text) {
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace detail_heal_log

std::string heal_line(const Heal& heal) { return base::to_json(heal); }

void append_heal(HealLog& log, const seam::TenantStore& store, const Heal& heal) {
  detail_heal_log::print_line(
      fmt::format("heal {}: {} {}: {}", store.tenant.str(), heal.kind, heal.subject, heal.detail));
  {
    // The cache has to be loaded before the append. Loaded after it, the new line would be read
    // from the log and then counted again below: a log of 4 heals of a kind would give 6 instead
    // of 5.
    auto cache = log.cache.lock();
    detail_heal_log::loaded(*cache, store);
  }
  // The file is written with the lock released: a slow store never holds up
  // the readers of the cache.
  Status appended = seam::store_append(store, kHealLogKey, heal_line(heal));
  auto cache = log.cache.lock();
  HealCache& c = detail_heal_log::loaded(*cache, store);
  // Counted even if the append failed, because the repair itself was done; such a heal is gone
  // from the counts once the cache is loaded anew.
  c.counts[heal.kind] += 1;
  if (!appended) {
    Heal kept = heal;
    // The error's text goes into the detail, where `failed_heals` looks for the full-disk wording
    // to tell when this entry may go.
    kept.detail = fmt::format("{} (the record could not be kept: {})", heal.detail, appended.error().to_string());
    c.failed.push_back(std::move(kept));
  }
  detail_heal_log::push_recent(c, heal);
}

void keep_failed_heal(HealLog& log, const seam::TenantStore& store, const Heal& heal) {
  // A heal that fails the same way pass after pass is said once, counted.
  seam::say_counted(fmt::format("heal {} {} {}", store.tenant.str(), heal.kind, heal.subject),
                    fmt::format("heal {} FAILED: {} {}: {}", store.tenant.str(), heal.kind, heal.subject, heal.detail));
  auto cache = log.cache.lock();
  detail_heal_log::loaded(*cache, store).failed.push_back(heal);
}

std::vector<Heal> recent_heals(HealLog& log, const seam::TenantStore& store) {
  auto cache = log.cache.lock();
  const HealCache& c = detail_heal_log::loaded(*cache, store);
  return {c.recent.begin(), c.recent.end()};
}

std::map<std::string, uint64_t> heal_counts(HealLog& log, const seam::TenantStore& store) {
  auto cache = log.cache.lock();
  return detail_heal_log::loaded(*cache, store).counts;
}

// Age counts as 0 when the heal's stamp lies ahead of `now`, which keeps the unsigned subtraction
// from wrapping. A heal stamped 1000 is still given at 87399 and dropped at 87400.
std::vector<Heal> failed_heals(HealLog& log, const seam::TenantStore& store, uint64_t now) {
  const auto disk_full = [](const Heal& h) { return h.detail.find(kDiskFullText) != std::string::npos; };
  {
    auto cache = log.cache.lock();
    HealCache& c = detail_heal_log::loaded(*cache, store);
    std::erase_if(c.failed, [&](const Heal& h) { return (now > h.at ? now - h.at : 0) >= kFailedHealSecs; });
    // Without a full-disk failure the answer is ready here, so an ordinary read costs no write to
    // the store.
    if (std::none_of(c.failed.begin(), c.failed.end(), disk_full)) return c.failed;
  }
  // Those a full disk failed go once the store takes a write again: the
  // disk has room, and what failed is done again on its next turn. The
  // write is made with the lock released, as the log's own.
  const bool room = seam::store_write(store, kRoomProbeKey, "room\n").has_value();
  // The list may have changed while the lock was free, so it is taken afresh instead of from the
  // first look.
  auto cache = log.cache.lock();
  HealCache& c = detail_heal_log::loaded(*cache, store);
  if (room) std::erase_if(c.failed, disk_full);
  return c.failed;
}

namespace detail_heal_log {

Heal stamped(std::string_view kind, std::string_view subject, std::string_view detail) {
  return Heal{core::now_unix_secs(), std::string(kind), std::string(subject), std::string(detail)};
}

}  // namespace detail_heal_log

void record_heal(TenantService& service, std::string_view kind, std::string_view subject, std::string_view detail) {
  const seam::TenantStore store = service.tenant_store();
  Heal heal = detail_heal_log::stamped(kind, subject, detail);
  if (service.heals) {
    append_heal(*service.heals, store, heal);
    return;
  }
  // A service built without its cache still prints and keeps the line.
  HealLog scratch;
  // The scratch cache loads the log for this one call and is then dropped; what lasts is the
  // printed line and the appended one.
  append_heal(scratch, store, heal);
}

void record_failed_heal(TenantService& service, std::string_view kind, std::string_view subject,
                        std::string_view detail) {
  const seam::TenantStore store = service.tenant_store();
  Heal heal = detail_heal_log::stamped(kind, subject, detail);
  if (service.heals) {
    keep_failed_heal(*service.heals, store, heal);
    return;
  }
  HealLog scratch;
  // A failure is not written to the store, so here only the printed line outlasts the call.
  keep_failed_heal(scratch, store, heal);
}

Result<BackupConfig> backup_config_from_json(std::string_view bytes) { return base::from_json_bytes<BackupConfig>(bytes); }

Result<std::optional<BackupConfig>> read_backup_config(const std::filesystem::path& dir) {
  HX_ASSIGN(std::optional<std::string> text, read_home_file(dir / "backup.json"));
  // Only an absent file means that no backup is set up; an empty text still goes to the reader.
  if (!text) return std::optional<BackupConfig>{};
  auto config = backup_config_from_json(*text);
  if (!config) return fail(std::move(config.error()).context("backup.json"));
  return std::optional<BackupConfig>(std::move(*config));
}

}  // namespace halvorix::daemon
