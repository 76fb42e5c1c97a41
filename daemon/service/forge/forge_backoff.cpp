/*
 * Decides how long a failed forge write must wait and remembers it per repo and write name. A
 * failure is recorded through note_failed_write_at, which takes the wait from the error text or
 * doubles it; the queries then compare the entry's end with the service's clock. An entry whose
 * time has passed stays in the table with its attempt count, so the next failure waits longer
 * until the entry is cleared.
 */
#include "daemon/service/forge/forge_backoff.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

uint64_t forge_backoff_wait(std::string_view error, uint32_t prior) {
  constexpr std::string_view marker = "backing off ";
  if (const size_t at = error.find(marker); at != std::string_view::npos) {
    std::string_view word = error.substr(at + marker.size());
    word.remove_prefix(std::min(word.find_first_not_of(" \t\r\n"), word.size()));
    word = word.substr(0, std::min(word.find_first_of(" \t\r\n"), word.size()));
    // from_chars does not accept a leading plus sign, so one is taken off first.
    if (word.starts_with('+')) word.remove_prefix(1);
    uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), secs);
    // The whole word must be a number that fits: `backing off 42 s` gives 42, while `42s` or an
    // overflowing number falls through to the doubling. A wait named by the error is not held to
    // the 300 s limit.
    if (!word.empty() && ec == std::errc{} && end == word.data() + word.size()) return secs;
  }
  return forge_backoff_doubling(prior);
}

uint64_t forge_backoff_doubling(uint32_t prior) {
  // Prior counts 0, 1 and 2 give 5, 10 and 20 s; 6 gives 320, cut to 300. Capping the shift at 6
  // keeps a long run of failures from shifting the bits out.
  return std::min<uint64_t>(uint64_t{5} << std::min<uint32_t>(prior, 6), kForgeBackoffMostSecs);
}

std::pair<uint32_t, uint64_t> note_failed_write_at(ForgeBackoff& table, std::string_view repo, std::string_view what,
                                                   std::string_view error, uint64_t now) {
  auto [it, fresh] = table.try_emplace({std::string(repo), std::string(what)});
  ForgeBackoffEntry& entry = it->second;
  // A first failure at 1000 sets the end to 1005. Another at 1002 returns attempt 1 with 3 s left;
  // one at 1005 is past the end and becomes attempt 2 with a 10 s wait.
  if (!fresh && entry.until > now) return {std::max<uint32_t>(entry.attempt, 1), entry.until - now};
  const uint32_t prior = fresh ? 0 : entry.attempt;
  const uint64_t wait = forge_backoff_wait(error, prior);
  entry = ForgeBackoffEntry{now + wait, prior + 1, std::string(error)};
  return {prior + 1, wait};
}

bool forge_backing_off(TenantService& service, std::string_view repo, std::string_view what) {
  auto table = repo_tables(service).forge_backoff.read();
  auto it = table->find({std::string(repo), std::string(what)});
  return it != table->end() && !service.reached(it->second.until);
}

std::optional<ForgeBackoffEntry> backoff_entry(TenantService& service, std::string_view repo, std::string_view what) {
  std::optional<ForgeBackoffEntry> entry;
  {
    auto table = repo_tables(service).forge_backoff.read();
    auto it = table->find({std::string(repo), std::string(what)});
    if (it == table->end()) return std::nullopt;
    // Copied so that the entry outlives the read lock, which is released before the clock is
    // asked.
    entry = it->second;
  }
  if (service.clock->reached(entry->until)) return std::nullopt;
  return entry;
}

CountDown backoff_count_down(const ForgeBackoffEntry& entry) {
  CountDown retry;
  retry.slot = CountDown::Slot::retry;
  const std::string rest = fmt::format(" (attempt {}): {}", entry.attempt, entry.error);
  retry.neutral = "retrying a forge write soon" + rest;
  retry.pieces = {text_piece("retrying a forge write in "),
                  clock_piece(CountDown::Piece::Kind::secs_until, entry.until), text_piece(" s" + rest)};
  return retry;
}

std::pair<uint32_t, uint64_t> note_forge_write_failed(TenantService& service, std::string_view repo,
                                                      std::string_view what, std::string_view error) {
  const uint64_t now = service.now_secs();
  return note_failed_write_at(*repo_tables(service).forge_backoff.lock(), repo, what, error, now);
}

void clear_forge_backoff(TenantService& service, std::string_view repo, std::string_view what) {
  const std::pair<std::string, std::string> key{std::string(repo), std::string(what)};
  // The usual case of no entry needs only the read lock. That lock ends with the condition, before
  // the write lock is taken, and erasing a key that went away in between does nothing.
  if (repo_tables(service).forge_backoff.read()->contains(key)) repo_tables(service).forge_backoff.lock()->erase(key);
}

}  // namespace halvorix::daemon
