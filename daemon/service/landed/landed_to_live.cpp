/*
 * Keeps a rolling list of how long landings took to go live, and works out from it the normal
 * wait, the oldest landing still waiting and the JSON of flow_view. landed_to_live_samples is the
 * centre: it reads the stored list, adds figures from `update.json` and from landings whose
 * release has run here, and stores the list again when one was new. pending_landing,
 * tenant_live_samples and flow_view all go through it, so asking for a view can write to the
 * store. For the samples and the pending landing, a landing counts only when it belongs to the
 * repo the update channel follows.
 */
#include "daemon/service/landed/landed_to_live.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/landed/live_since.hpp"
#include "daemon/service/landed/releases_view.hpp"
#include "core/clock.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/flow_step.hpp"
#include "daemon/service/train/target_stalls.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

namespace detail_landed_to_live {

constexpr std::string_view kLiveKey = "flow/live.json";
constexpr size_t kKeptSamples = 50;

// The list is stored as an array of [live_at, secs] pairs. A single pair of another shape, such as
// one with a negative or fractional number, gives up the whole list, and the next new sample then
// overwrites what was stored.
std::vector<LiveFigure> read_samples(const seam::TenantStore& store) {
  std::vector<LiveFigure> out;
  auto bytes = seam::store_read(store, kLiveKey);
  if (!bytes || !*bytes) return out;
  // With exceptions off, bad JSON parses to a discarded value, which is not an array and so ends
  // as an empty list.
  const auto list = nlohmann::json::parse(std::string_view(**bytes), nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned())
      return {};
    out.push_back({pair[0].get<uint64_t>(), pair[1].get<uint64_t>()});
  }
  return out;
}

// The running release's figure from `update.json`.
std::optional<LiveFigure> running_release_sample(const std::filesystem::path& home, uint64_t* landed_at) {
  auto text = base::read_file_if_exists(home / "update.json");
  if (!text || !*text) return std::nullopt;
  const auto record = nlohmann::json::parse(**text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  // Filled in before `live_at` is checked, so a caller gets the landing time even when no figure
  // is returned; pending_landing depends on that. Without a usable `landed_at` the target is left
  // untouched, so the caller must set it beforehand.
  if (auto at = record.find("landed_at"); landed_at && at != record.end() && at->is_number_unsigned())
    *landed_at = at->get<uint64_t>();
  auto live = record.find("live_at"), secs = record.find("landed_to_live_secs");
  if (live == record.end() || !live->is_number_unsigned() || secs == record.end() || !secs->is_number())
    return std::nullopt;
  // Fractions are cut off (12.9 gives 12). Zero and negative values give 0, because converting a
  // negative double to an unsigned integer is undefined.
  const double s = secs->get<double>();
  return LiveFigure{live->get<uint64_t>(), s > 0 ? static_cast<uint64_t>(std::trunc(s)) : 0};
}

// `seen` stays with the tip while `at` moves from the run's start to its end, so `seen` is the
// better start of the wait; `at` serves records where `seen` is 0.
uint64_t landing_time(const Landing& l) { return l.seen != 0 ? l.seen : l.at; }

// The repo the update channel follows when it names this tenant.
std::optional<std::string> channel_repo(TenantService& service) {
  auto channel = read_update_channel(service.home);
  // A channel that has a `url` or names another tenant follows none of this tenant's repos.
  // Without a repo no landing counts as live and none is pending.
  if (!channel || !*channel || (*channel)->url || (*channel)->tenant != service.tenant) return std::nullopt;
  return (*channel)->repo;
}

// When the release carrying the landing went live here. Only the landings of
// the repo whose releases the update channel follows for this tenant can be
// live: another repo's release step may publish the same version text.
std::optional<uint64_t> live_time(TenantService& service, const std::optional<std::string>& channel_repo,
                                  const Landing& l) {
  if (!channel_repo || l.repo != *channel_repo) return std::nullopt;
  return release_live_since(service.home, l);
}

}  // namespace detail_landed_to_live

// Takes its own copy because it sorts. Ten values 10, 20 ... 100 give rank 9, so the 90th
// percentile is 90 and the result 180. Up to nine values the rank equals the count and the largest
// decides: 10, 20 and 400 give 800. Three values of 5 give 10, which is raised to 60.
uint64_t stall_threshold_secs(std::vector<uint64_t> secs) {
  if (secs.size() < 3) return 1800;
  std::sort(secs.begin(), secs.end());
  const size_t n = secs.size();
  const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n)));
  const uint64_t p90 = secs[std::min(n - 1, rank == 0 ? 0 : rank - 1)];
  // Doubling stops at the largest value; a wrapped product would turn a huge wait into a tiny
  // threshold.
  const uint64_t doubled = p90 > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : p90 * 2;
  return std::max<uint64_t>(doubled, 60);
}

std::vector<LiveFigure> landed_to_live_samples(TenantService& service) {
  using namespace detail_landed_to_live;
  const seam::TenantStore store = service.tenant_store();
  std::vector<LiveFigure> samples = read_samples(store);
  std::vector<LiveFigure> candidates;
  // This figure goes first, so when a landing has the same `live_at`, the one recorded in
  // `update.json` is kept and the landing's is passed over.
  if (auto own = running_release_sample(service.home, nullptr)) candidates.push_back(*own);
  const std::optional<std::string> repo = channel_repo(service);
  // A live time not later than the landing gives 0 seconds, since the unsigned difference would
  // wrap.
  for (const Landing& l : tenant_landings(service))
    if (auto t = live_time(service, repo, l)) candidates.push_back({*t, *t > landing_time(l) ? *t - landing_time(l) : 0});
  bool added = false;
  for (const LiveFigure& c : candidates) {
    // The search covers samples added earlier in this loop too, so two landings carried by one
    // release leave one sample, the first listed.
    if (std::any_of(samples.begin(), samples.end(), [&](const LiveFigure& s) { return s.live_at == c.live_at; }))
      continue;
    samples.push_back(c);
    added = true;
  }
  // Nothing is written when every candidate was known already, so repeated calls do not keep
  // rewriting the store.
  if (added) {
    // The list is in the order samples were added, not sorted by `live_at`; with 52 samples the
    // first two go.
    if (samples.size() > kKeptSamples) samples.erase(samples.begin(), samples.end() - kKeptSamples);
    nlohmann::json list = nlohmann::json::array();
    for (const LiveFigure& s : samples) list.push_back({s.live_at, s.secs});
    (void)seam::store_write(store, kLiveKey, list.dump());
  }
  return samples;
}

std::optional<LivePending> pending_landing(TenantService& service, uint64_t now) {
  using namespace detail_landed_to_live;
  const std::optional<std::string> repo = channel_repo(service);
  if (!repo) return std::nullopt;
  std::vector<uint64_t> secs;
  for (const LiveFigure& s : landed_to_live_samples(service)) secs.push_back(s.secs);
  const uint64_t normal = stall_threshold_secs(std::move(secs));
  // Stays 0 when `update.json` has no `landed_at`. With a floor of 500, landings from 400 and 500
  // are left out and one from 700 can be pending.
  uint64_t floor = 0;
  (void)running_release_sample(service.home, &floor);
  const std::vector<Landing> landings = tenant_landings(service);
  // Points into `landings`, so that vector must stay alive and unchanged until the result is
  // built.
  const Landing* oldest = nullptr;
  for (const Landing& l : landings) {
    // live_time comes last because it reads the swap log and update record again for each landing;
    // the cheaper tests spare most of that work for landings that cannot count.
    if (l.repo != *repo || l.tip.empty() || landing_time(l) <= floor || live_time(service, repo, l)) continue;
    if (!oldest || landing_time(l) < landing_time(*oldest)) oldest = &l;
  }
  if (!oldest) return std::nullopt;
  const uint64_t at = landing_time(*oldest);
  return LivePending{now > at ? now - at : 0, normal,
                        fmt::format("{}@{}", oldest->to, std::string_view(oldest->tip).substr(0, 10))};
}

std::vector<LiveSample> tenant_live_samples(TenantService& service, const std::vector<LandedGoal>& landed) {
  std::vector<FlowLanded> flow_landed;
  // Landings of all the tenant's repos go in here, without the channel's filter; only those
  // without a tip are left out.
  for (const Landing& l : tenant_landings(service))
    if (!l.tip.empty()) flow_landed.push_back({l.repo, l.tip});
  std::vector<FlowLive> flow_live;
  for (const LiveFigure& f : landed_to_live_samples(service)) flow_live.push_back({f.live_at, f.secs});
  return merged_to_live_samples(landed, flow_landed, read_live_swaps(service.home), flow_live);
}

nlohmann::json flow_view(TenantService& service, uint64_t now) {
  using nlohmann::json;
  // 1. Landed to live.
  const std::vector<LiveFigure> samples = landed_to_live_samples(service);
  std::vector<uint64_t> secs;
  for (const LiveFigure& s : samples) secs.push_back(s.secs);
  const std::optional<LivePending> pending = pending_landing(service, now);
  // `last_secs` is the sample added last, which need not have the greatest `live_at`. `secs` is
  // moved away here and must not be used afterwards.
  json landed{{"last_secs", samples.empty() ? json(nullptr) : json(samples.back().secs)},
              {"pending_secs", pending ? json(pending->secs) : json(nullptr)},
              {"pending", pending ? json(pending->what) : json(nullptr)},
              {"normal_secs", stall_threshold_secs(std::move(secs))}};

  // 2. The moves (shared) and the lags (copied under its lock).
  const std::shared_ptr<const MovesByRepo> moves_kept = service.moves.snapshot();
  const MovesByRepo& moves = *moves_kept;
  // The lock is held only for this statement, so the slower calls below run on a copy without
  // blocking others.
  const auto lags = *service.promotion_lags.lock();
  const std::vector<Tip> tips = list_tips(service);

  // 3. Each repo in name order.
  json lag_rows = json::array(), intake = json::array();
  for (const auto& [repo, list] : moves) {
    const auto promotes = [&](const MoveView& m) { return promotion_has(service, repo, m.from); };
    const auto repo_lags = lags.find(repo);
    for (const MoveView& m : list) {
      if (!promotes(m)) continue;
      // Stays 0 when the repo or branch has no entry, the entry holds no time, or the time lies
      // ahead of `now`.
      uint64_t lag = 0;
      if (repo_lags != lags.end())
        if (auto it = repo_lags->second.find(m.from); it != repo_lags->second.end() && it->second && *it->second <= now)
          lag = now - *it->second;
      lag_rows.push_back({{"repo", m.repo},
                          {"from", m.from},
                          {"to", m.to},
                          {"state", m.state},
                          {"lag_secs", lag},
                          {"why", shown_why(m, now)}});
    }
    const std::vector<TargetStall> stalls = stalled_targets(service, repo, list, tips, now);
    for (const Tip& tip : tips) {
      if (tip.repo != repo) continue;
      uint64_t waiting = 0;
      for (const MoveView& m : list)
        if (m.to == tip.branch && move_waits_on(m.state, promotes(m))) ++waiting;
      // A stall starts at the later of the last advance and the time work began to wait. With
      // `since` 100, `waiting` 400 and `now` 1000, the stall is 600 seconds though the last
      // advance was 900 ago. Without a waiting time the start is at least `now`, which gives 0.
      const uint64_t start = std::max(tip.since, tip.waiting.value_or(now));
      const auto stall = std::find_if(stalls.begin(), stalls.end(), [&](const TargetStall& s) { return s.branch == tip.branch; });
      // `normal_secs` here comes from the tip's own gaps, not from the landed-to-live samples.
      intake.push_back({{"repo", repo},
                        {"target", tip.branch},
                        {"waiting", waiting},
                        {"since_advance_secs", now > tip.since ? now - tip.since : 0},
                        {"stall_secs", waiting > 0 && now > start ? now - start : 0},
                        {"normal_secs", stall_threshold_secs(tip.gaps)},
                        {"stalled", stall != stalls.end() ? json(stall_text(*stall, tip.branch)) : json(nullptr)},
                        {"stall", stall != stalls.end() ? stall_json(*stall) : json(nullptr)}});
    }
  }
  return json{{"landed_to_live", std::move(landed)}, {"promotion_lag", std::move(lag_rows)}, {"intake", std::move(intake)}};
}

nlohmann::json flow_view(TenantService& service) { return flow_view(service, core::now_unix_secs()); }

}  // namespace halvorix::daemon
