/*
 * Finds pushes by listing a repo's branch heads on the forge, comparing them with the heads last
 * seen and fetching the branches that matter into the mirror. pushes_loop runs pushes_round, which
 * calls watch_pushes for repos whose next poll is due; poke_refs calls it at once for one repo.
 * Each repo has a RefWatch record whose poll lock is held for a whole poll and whose state lock
 * only for short steps. poll_controller_step turns settings, activity and backoff into the wait
 * before the next poll, and push_seen_summary reports the measured lags.
 */
#include "core/text_helpers.hpp"
#include "daemon/record_readers.hpp"
#include "daemon/events/ref_watch.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <cctype>
#include <cmath>
#include <set>
#include <thread>
#include <tuple>

#include <sys/stat.h>
#include <ctime>

#include "base/json_read.hpp"
#include "bound/checked_lock.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "core/fact.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/give_up.hpp"
#include "forge/forge.hpp"
#include "seam/why.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon::events {

namespace detail_ref_watch {

uint64_t wall_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Appends to out. On a read error it returns false, and out may already hold part of the file.
bool read_file(const std::filesystem::path& p, std::string& out) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Rounds to `places` decimals, halves away from zero.
double round_to(double v, int places) {
  const double k = std::pow(10.0, places);
  return std::round(v * k) / k;
}

// The value at index round((n-1) * q) of sorted values; 0 when empty.
uint64_t quantile(const std::vector<uint64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  // With 10 values and q 0.95 the index is round(9 * 0.95) = round(8.55) = 9, the largest value.
  const auto i = static_cast<size_t>(std::llround(static_cast<double>(sorted.size() - 1) * q));
  return sorted[std::min(i, sorted.size() - 1)];
}

// 40 or 64 lower-case hexadecimal digits: what git prints for an object.
bool is_object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The commit time in ms, as `git log -1 --format=%ct` gives it; 0 when it
// cannot be read.
uint64_t commit_ms(const std::filesystem::path& mirror, const std::string& sha) {
  // The check also keeps text that git could read as an option out of the command line.
  if (!is_object_id(sha)) return 0;
  auto out = zazo::hardened_git_text(mirror, {"log", "-1", "--format=%ct", sha});
  if (!out) return 0;
  const uint64_t secs = zazo::read_commit_seconds(*out);
  // Larger values would overflow when multiplied by 1000.
  if (secs > UINT64_MAX / 1000) return 0;
  return secs * 1000;
}

// The branches whose fetch matters: targets, the config branch when branch
// files are read from it, move sources and wanted branches.
std::set<std::string> interesting_branches(TenantService& service, const Repo& repo) {
  std::set<std::string> out(repo.targets.begin(), repo.targets.end());
  if (repo.config != ConfigSource::target) out.insert(repo.config_branch);
  {
    // The block ends the read lock on the moves before the hook below is called.
    auto moves = service.moves.read();
    if (auto it = moves->find(repo.repo); it != moves->end())
      for (const auto& m : it->second) out.insert(m.from);
  }
  const auto hooks = events_hooks(service);
  if (hooks->wanted_branches) {
    if (auto wanted = hooks->wanted_branches(service, repo.repo)) out.insert(wanted->begin(), wanted->end());
  }
  return out;
}

bool has_moves_or_wanted(TenantService& service, const Repo& repo) {
  {
    auto moves = service.moves.read();
    if (auto it = moves->find(repo.repo); it != moves->end() && !it->second.empty()) return true;
  }
  const auto hooks = events_hooks(service);
  if (hooks->wanted_branches) {
    if (auto wanted = hooks->wanted_branches(service, repo.repo); wanted && !wanted->empty()) return true;
  }
  return false;
}

// With a backoff of 2 and a cap of 8, repeated calls take the factor from 1 to 2, 4 and 8, where
// it stays. poll_controller_step lets it sink back to 1 over time.
void stretch(PollController& c, const PollSettings& s) { c.stretch = std::min(c.stretch * s.backoff, s.backoff_cap); }

// Runs the controller and sets the next poll; under the state lock.
void schedule(RefWatchState& st, const PollSettings& s, double now) {
  st.next_poll = now + poll_controller_step(st.controller, s, now, st.busy);
}

}  // namespace detail_ref_watch

// Seconds since the first call, on a clock that is never set back. The pushes loop and poke_refs
// both pass this as `now`, so next_poll, hot_until and hold_until must be on the same scale; the
// millisecond stamps of pushes are wall time instead.
double process_secs() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the bounds poll_controller_step relies on: max not below min and a non-negative i_clamp,
// as std::clamp needs its limits in order, and a decay of at least 1, as it is a divisor. The
// minimum is raised first, so min 5 with max 2 gives 5 for both.
PollSettings clamp_poll_settings(PollSettings s) {
  s.min = std::max(s.min, 0.01);
  s.max = std::max(s.max, s.min);
  s.hot = std::max(s.hot, 0.01);
  s.backoff = std::max(s.backoff, 1.0);
  s.backoff_cap = std::max(s.backoff_cap, 1.0);
  s.backoff_decay = std::max(s.backoff_decay, 1.0);
  s.i_clamp = std::isfinite(s.i_clamp) ? std::fabs(s.i_clamp) : 600;
  return s;
}

namespace detail_ref_watch {

// A settings file as it was last read: its stamp (none while it is missing)
// and the settings read from it.
struct KeptPollSettings {
  std::optional<std::tuple<ino_t, off_t, int64_t, int64_t>> stamp;
  PollSettings settings;
};

// The map is never deleted, so threads still running while the process exits can go on using it.
bound::Guarded<std::map<std::string, KeptPollSettings>>& kept_poll_settings() {
  static auto* kept = new bound::Guarded<std::map<std::string, KeptPollSettings>>(bound::leaf_lock_level);
  return *kept;
}

}  // namespace detail_ref_watch

PollSettings read_poll_settings(const std::filesystem::path& home) {
  using namespace detail_ref_watch;
  // The pushes thread asks four times a second: the file is read again only
  // when it appeared, went or its stamp moved.
  const std::string path = (home / "poll.json").string();
  struct stat st {};
  // Inode, size and modification time together: a file replaced by a rename shows up by its inode
  // even when size and time agree. A missing file has no stamp, and that is remembered too, so it
  // is not opened again on each call.
  std::optional<std::tuple<ino_t, off_t, int64_t, int64_t>> stamp;
  if (::stat(path.c_str(), &st) == 0)
    stamp = std::tuple{st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
  {
    auto kept = kept_poll_settings().lock();
    if (auto it = kept->find(path); it != kept->end() && it->second.stamp == stamp) return it->second.settings;
  }
  std::string text;
  // A missing, unreadable or unparsable file leaves the defaults, which are clamped like read
  // values.
  PollSettings s;
  if (read_file(path, text)) {
    if (auto read = gains_from_json(text)) s = *read;
  }
  s = clamp_poll_settings(s);
  // A file still being written within the stamp's clock tick is read again
  // next time.
  const bool settled = !stamp || std::get<2>(*stamp) + 2 < int64_t(::time(nullptr));
  auto kept = kept_poll_settings().lock();
  if (settled) (*kept)[path] = KeptPollSettings{stamp, s};
  else kept->erase(path);
  return s;
}

// Moves the interval towards min when busy and max when idle, and returns the seconds to wait. The
// caller must hold the state lock if the controller is shared, because each step changes it.
double poll_controller_step(PollController& c, const PollSettings& s, double now, bool busy) {
  double dt = 1;
  if (!c.started) {
    c.started = true;
  } else {
    // The floor keeps the division by dt below finite when two steps have the same time.
    dt = std::max(now - c.last_step, 0.001);
  }
  c.last_step = now;
  // The part above 1 decays exponentially: a stretch of 5 with a decay of 60 is 4 * exp(-1) + 1,
  // about 2.47, after 60 seconds. Close to 1 it snaps to exactly 1.
  c.stretch = (c.stretch - 1) * std::exp(-dt / s.backoff_decay) + 1;
  if (c.stretch < 1.001) c.stretch = 1;
  const double target = busy ? s.min : s.max;
  const double error = target - c.interval;
  c.integral = std::clamp(c.integral + dt * error, -s.i_clamp, s.i_clamp);
  // Speeding up takes a fixed share of the gap at once: interval 60, min 5 and attack 0.5 give 60
  // - 27.5 = 32.5. The integral is emptied so that earlier idle time does not push against it.
  // Slowing down goes through the proportional, integral and derivative terms.
  if (error < 0) {
    c.integral = 0;
    c.interval += error * s.attack;
  } else {
    c.interval += error * s.kp + c.integral * s.ki + ((error - c.last_error) / dt) * s.kd;
  }
  c.last_error = error;
  c.interval = std::clamp(c.interval, s.min, s.max);
  // The hot interval replaces the controlled one only in the returned wait, so the stored interval
  // is intact when the hot time ends. The stretch applies to both, and hold_until sets a lower
  // limit: stretch 2 with a hot interval of 1 waits 2 seconds, or 10 if the hold ends in 10.
  const double u = now < c.hot_until ? s.hot : c.interval;
  return std::max({c.stretch * u, c.hold_until - now, 0.0});
}

bool looks_rate_limited(std::string_view text) {
  // Lowered first: "FAILED: " cuts the text as " failed: " does.
  std::string lower(text);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // Cuts the text up to the first " failed: ", so a command line naming a branch such as
  // "rate-limit" does not count. The 9 is the length of that marker.
  if (auto at = lower.find(" failed: "); at != std::string::npos) lower.erase(0, at + 9);
  // Drop quoted parts whose opening quote begins the text or follows white
  // space; each becomes one blank.
  std::string kept;
  for (size_t i = 0; i < lower.size();) {
    // The apostrophe in "can't" follows a letter and opens nothing. A quote that is never closed
    // drops the rest of the text.
    const bool opens = lower[i] == '\'' && (i == 0 || std::isspace(static_cast<unsigned char>(lower[i - 1])));
    if (opens) {
      const size_t close = lower.find('\'', i + 1);
      kept += ' ';
      i = close == std::string::npos ? lower.size() : close + 1;
      continue;
    }
    kept += lower[i++];
  }
  // Runs of white space become one blank, so "HTTP", a line break and "429" still match "http
  // 429".
  std::string joined;
  size_t i = 0;
  while (i < kept.size()) {
    while (i < kept.size() && std::isspace(static_cast<unsigned char>(kept[i]))) ++i;
    size_t j = i;
    while (j < kept.size() && !std::isspace(static_cast<unsigned char>(kept[j]))) ++j;
    if (j > i) {
      if (!joined.empty()) joined += ' ';
      joined.append(kept, i, j - i);
    }
    i = j;
  }
  for (std::string_view needle : {"http 429", "error: 429", " 429 too many", "too many requests", "rate limit",
                                  "rate-limit", "abuse detection"})
    if (joined.find(needle) != std::string::npos) return true;
  return false;
}

// The service's one rule, so that the narrow fetch refuses what the mirror
// sync refuses (a trailing "/" included).
bool is_safe_ref_name(std::string_view name) { return ::halvorix::daemon::is_safe_ref_name(name); }

std::string config_ref(const Repo& repo, std::string_view target) {
  return fmt::format("refs/heads/{}", repo.config == ConfigSource::target ? target : repo.config_branch);
}

// The settings matter only for a new record, which starts at the slowest interval. The shared
// pointer lets callers use the record after the map lock is released.
std::shared_ptr<RefWatch> watch_record_for(TenantService& service, std::string_view repo,
                                           const PollSettings& settings) {
  auto watches = events_of(service).watches.lock();
  auto& slot = (*watches)[std::string(repo)];
  if (!slot) slot = std::make_shared<RefWatch>(settings.max);
  return slot;
}

Result<WatchResult> watch_pushes(TenantService& service, const Repo& repo, const std::optional<std::string>& branch,
                                 bool poke, double now) {
  using namespace detail_ref_watch;
  const PollSettings s = read_poll_settings(service.home);
  const auto watch = watch_record_for(service, repo.repo, s);
  // Held until the function returns, so a poke and the loop cannot poll the same repo at once. The
  // state lock is never held across the listing or the fetch, so the summary and the round do not
  // wait for them.
  bound::CheckedGuard poll_lock = watch->poll.lock();

  const std::filesystem::path mirror = mirror_path_of(service, repo);
  std::error_code ec;
  // Without a mirror there is nothing to fetch into; the poll is put off by the minimum interval
  // and reported as not asked.
  if (!std::filesystem::exists(mirror / "HEAD", ec)) {
    watch->state.lock()->next_poll = now + s.min;
    return WatchResult{};
  }

  auto conn = forge_client_of(service, repo, repo.shadow);
  if (!conn || !conn->forge) {
    // A failure sets the next poll too; otherwise the repo would stay due and be tried in each
    // round.
    schedule(*watch->state.lock(), s, now);
    if (!conn) return fail(std::move(conn).error());
    return fail("{}: no forge client", repo.repo);
  }

  // Done before the forge is asked, so the quick polling after a poke holds even if this poll
  // fails. hot_until is what makes the later schedule calls use the hot interval.
  if (poke) {
    auto st = watch->state.lock();
    st->controller.interval = s.min;
    st->controller.integral = 0;
    st->controller.last_error = 0;
    st->controller.hot_until = now + s.hot_for;
    st->next_poll = now + s.hot;
  }

  // The forge asked for a pause, so no listing is made and the wait grows.
  if (conn->forge->cooldown_left()) {
    auto st = watch->state.lock();
    stretch(st->controller, s);
    schedule(*st, s, now);
    return WatchResult{};
  }

  // Taken before the listing: a head that this listing does not show must have been pushed later,
  // so the time serves as a lower limit for the next push.
  const uint64_t listing_ms = wall_ms();
  // The forge's branches as the mirror's sync lists them: over HTTP the
  // daemon's own listing, which starts no git.
  auto listing = list_forge_heads(mirror, conn->forge->clone_url(repo.repo), conn->git_env);
  if (!listing) {
    const std::string text = listing.error().to_string();
    {
      auto st = watch->state.lock();
      if (looks_rate_limited(text)) stretch(st->controller, s);
      schedule(*st, s, now);
    }
    return fail(std::move(listing).error().context(fmt::format("listing {}'s refs", repo.repo)));
  }

  std::map<std::string, std::string> listed;
  for (auto& [name, sha] : listing->branches)
    if (!branch || name == *branch) listed.emplace(name, std::move(sha));

  // `previous` is the head to put back if the fetch fails. `lower` is the earliest time, in ms, at
  // which the push can have happened, when one is known.
  struct Changed {
    std::string branch;
    std::string sha;
    std::optional<std::string> previous;
    std::optional<uint64_t> lower;
  };
  std::vector<Changed> changed;
  bool first_listing = false;
  {
    auto st = watch->state.lock();
    // A first listing has nothing to compare with. It only records the heads, and `changed` is
    // emptied below so that old branches are not taken for pushes.
    first_listing = !st->heads.has_value();
    if (first_listing) st->heads.emplace();
    auto& heads = *st->heads;
    for (const auto& [name, sha] : listed) {
      auto it = heads.find(name);
      if (it != heads.end() && it->second == sha) continue;
      Changed c{name, sha, std::nullopt, std::nullopt};
      if (it != heads.end()) c.previous = it->second;
      heads[name] = sha;
      // The branch's own last listing is the closest limit. A branch without one was absent from
      // the last full listing, so it came after that.
      if (auto at = st->listed_at.find(name); at != st->listed_at.end()) c.lower = at->second;
      else if (st->last_full_listing) c.lower = *st->last_full_listing;
      changed.push_back(std::move(c));
    }
    // Only a full listing proves that other branches are gone; a poke for one branch may drop that
    // branch alone.
    if (!branch) {
      for (auto it = heads.begin(); it != heads.end();) {
        if (!listed.contains(it->first)) it = heads.erase(it);
        else ++it;
      }
    } else if (!listed.contains(*branch)) {
      heads.erase(*branch);
    }
  }
  if (first_listing) changed.clear();

  const std::set<std::string> interesting = interesting_branches(service, repo);
  // Branches outside this selection still appear in the result's `changed`, but they are not
  // fetched and make no push record.
  std::vector<const Changed*> to_fetch;
  for (const auto& c : changed)
    if (interesting.contains(c.branch) && is_safe_ref_name(c.branch)) to_fetch.push_back(&c);

  bool fetched = false;
  bool fetch_failed = false;
  bool fetch_rate_limited = false;
  uint64_t seen = 0;
  if (!to_fetch.empty()) {
    std::vector<std::string> fetch_args{"fetch", "-q", "origin"};
    std::vector<std::string_view> branches;
    for (const Changed* c : to_fetch) branches.push_back(c->branch);
    std::vector<std::string> refspecs = mirror_refspecs(branches);
    std::move(refspecs.begin(), refspecs.end(), std::back_inserter(fetch_args));
    // One fetch takes all the branches, so a failure counts for each of them.
    auto fetch = zazo::hardened_git_text(mirror, fetch_args, conn->git_env);
    if (!fetch) {
      fetch_failed = true;
      fetch_rate_limited = looks_rate_limited(fetch.error().to_string());
    } else {
      fetched = true;
      seen = wall_ms();
      const std::string via = poke ? "poke" : "watch";
      for (const Changed* c : to_fetch) {
        uint64_t pushed = commit_ms(mirror, c->sha);
        // The commit time is moved into the range from `lower` to `seen`. A commit at 1000 with
        // lower 5000 and seen 9000 counts as pushed at 5000, a lag of 4000; a commit dated 12000
        // counts as 9000, a lag of 0. The upper limit also keeps the unsigned subtraction from
        // wrapping.
        if (c->lower) pushed = std::max(pushed, *c->lower);
        pushed = std::min(pushed, seen);
        PushSeen p{repo.repo, c->branch, c->sha, pushed, seen, seen - pushed, via};
        {
          auto ring = events_of(service).pushes.lock();
          ring->push_back(p);
          while (ring->size() > kPushRingCapacity) ring->pop_front();
        }
        core::Fact f = core::new_fact("push", seen / 1000);
        // The id is built from repo, branch and commit alone, so seeing the same push again gives
        // the same id.
        f.id = fmt::format("push-seen:{}:{}:{}", repo.repo, c->branch, c->sha);
        f.repo = repo.repo;
        f.change = c->sha;
        f.actor = "engine";
        f.source = "live";
        f.confidence = "inferred";
        f.data = nlohmann::json{{"branch", c->branch}, {"pushed", pushed / 1000}, {"pushed_at_ms", pushed},
                                {"seen_at_ms", seen},  {"ms", seen - pushed},   {"via", via}};
        note_events_fact(service, std::move(f));
      }
    }
  }

  {
    auto st = watch->state.lock();
    std::set<std::string> failed;
    if (fetched) {
      st->last_push_seen = seen;
      st->controller.interval = s.min;
      st->controller.integral = 0;
      st->controller.last_error = 0;
    }
    if (fetch_failed) {
      if (fetch_rate_limited) stretch(st->controller, s);
      // The heads were updated before the fetch. Putting the old ones back makes the next listing
      // find the same difference and try again.
      for (const Changed* c : to_fetch) {
        failed.insert(c->branch);
        if (c->previous) (*st->heads)[c->branch] = *c->previous;
        else st->heads->erase(c->branch);
      }
    }
    if (!branch) {
      st->last_full_listing = listing_ms;
      st->listed_at.clear();
    }
    for (const auto& [name, sha] : listed)
      if (!failed.contains(name)) st->listed_at[name] = listing_ms;
    if (branch && !listed.contains(*branch)) st->listed_at.erase(*branch);
    // A failed branch keeps its earlier limit. If it was last listed at 1000 and this listing ran
    // at 5000, the retry must still count from 1000, as the push came before 5000.
    for (const Changed* c : to_fetch)
      if (failed.contains(c->branch) && c->lower) st->listed_at[c->branch] = *c->lower;
  }

  bool busy = false;
  {
    const uint64_t last = watch->state.lock()->last_push_seen;
    const uint64_t now_ms = wall_ms();
    // Zero means no push has been seen yet. The order check guards the unsigned subtraction
    // against a wall clock that was set back; busy_for is in seconds.
    busy = last != 0 && now_ms >= last && static_cast<double>(now_ms - last) < s.busy_for * 1000;
  }
  if (!busy) busy = has_moves_or_wanted(service, repo);
  {
    auto st = watch->state.lock();
    st->busy = busy;
    schedule(*st, s, now);
  }

  // Depends on what was to be fetched, not on success: a failed fetch marks the repo due as well.
  if (!to_fetch.empty()) {
    note_push_seen(service, repo.repo);
    mark_repo_due(service, repo.repo, "push");
  }

  WatchResult result;
  result.asked = true;
  for (const auto& c : changed) result.changed.push_back(c.branch);
  return result;
}

void pushes_round(TenantService& service, const std::vector<Repo>& repos, double now) {
  const PollSettings s = read_poll_settings(service.home);
  if (!s.enabled) return;
  // The hooks are read, and the live webhooks asked for, once a round.
  const auto hooks = events_hooks(service);
  std::optional<std::vector<std::string>> live_repos;
  if (hooks->webhook_live_repos) live_repos = hooks->webhook_live_repos(service);
  const auto live = [&](const std::string& repo) {
    // A binary search needs the hook's list in ascending order; an unsorted list could hide a live
    // repo and have it polled.
    if (live_repos) return std::binary_search(live_repos->begin(), live_repos->end(), repo);
    return hooks->webhook_live && hooks->webhook_live(service, repo);
  };
  for (const Repo& repo : repos) {
    if (repo.shadow || repo.paused || live(repo.repo)) continue;
    const auto watch = watch_record_for(service, repo.repo, s);
    // watch_pushes moves next_poll on each of its return paths, failures included, so its result
    // can be ignored here.
    if (now < watch->state.lock()->next_poll) continue;
    bound::ThreadLabelScope label(fmt::format("{} {}", service.tenant, repo.repo));
    auto why = seam::push_why("refs", repo.repo, "");
    (void)watch_pushes(service, repo, std::nullopt, false, now);
    seam::put_why(why);
  }
}

void pushes_loop(std::shared_ptr<TenantService> service) {
  TenantService& svc = *service;
  std::shared_ptr<const std::vector<Repo>> cached;
  std::chrono::steady_clock::time_point read_at{};
  while (!event_threads_stopping(svc)) {
    nap_unless_stopping(svc, event_timings(svc).pushes_every);
    // Checked again because the stop may have come during the nap.
    if (event_threads_stopping(svc)) return;
    const auto t = std::chrono::steady_clock::now();
    if (!cached || t - read_at > event_timings(svc).repos_reread) {
      auto repos = load_shared_repos(svc.tenant_store());
      // When the repos cannot be read, this round is skipped. The old list and its read time stay,
      // so the next pass tries again.
      if (!repos) continue;
      cached = std::move(*repos);
      read_at = t;
    }
    if (cached->empty()) continue;
    pushes_round(svc, *cached, process_secs());
  }
}

// Fails for an unknown or guest repo. An answer whose `asked` is false means the forge was not
// listed, because the mirror is missing or the forge is cooling down.
Result<PokeAnswer> poke_refs(TenantService& service, std::string_view repo, const std::optional<std::string>& branch) {
  HX_ASSIGN(auto found, find_repo(service.tenant_store(), repo));
  if (!found) return fail("{} is not registered", repo);
  if (found->shadow) return fail("{} is a guest repo: it is not watched", repo);
  HX_ASSIGN(WatchResult r, watch_pushes(service, *found, branch, true, process_secs()));
  return PokeAnswer{found->repo, branch, std::move(r.changed), r.asked};
}

PushSeenSummary push_seen_summary(TenantService& service) {
  TenantEvents& ev = events_of(service);
  PushSeenSummary out;
  std::vector<uint64_t> lags;
  {
    auto ring = ev.pushes.lock();
    out.pushes = ring->size();
    for (const auto& p : *ring) lags.push_back(p.ms);
    // Walks from the back, so the ten most recent pushes come newest first.
    for (auto it = ring->rbegin(); it != ring->rend() && out.recent.size() < 10; ++it) out.recent.push_back(*it);
  }
  std::sort(lags.begin(), lags.end());
  out.p50_ms = detail_ref_watch::quantile(lags, 0.5);
  out.p95_ms = detail_ref_watch::quantile(lags, 0.95);
  out.max_ms = lags.empty() ? 0 : lags.back();

  // The records are copied out so that the map lock is released before any state lock is taken.
  std::vector<std::pair<std::string, std::shared_ptr<RefWatch>>> watches;
  {
    auto map = ev.watches.lock();
    watches.assign(map->begin(), map->end());
  }
  for (const auto& [repo, watch] : watches) {
    auto st = watch->state.lock();
    // The reported interval includes the backoff: 20 seconds with a stretch of 1.5 shows as 30.
    out.polling[repo] = RepoPolling{detail_ref_watch::round_to(st->controller.interval * st->controller.stretch, 1),
                                    st->busy, detail_ref_watch::round_to(st->controller.stretch, 2)};
  }
  return out;
}

}  // namespace halvorix::daemon::events
