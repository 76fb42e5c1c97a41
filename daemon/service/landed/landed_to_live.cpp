#include "daemon/service/landed/landed_to_live.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/landed/releases_view.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "daemon/service/service.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

namespace detail_landed_to_live {

constexpr std::string_view kLiveKey = "flow/live.json";
constexpr size_t kKeptSamples = 50;

std::vector<LiveFigure> read_samples(const seam::TenantStore& store) {
  std::vector<LiveFigure> out;
  auto bytes = seam::store_read(store, kLiveKey);
  if (!bytes || !*bytes) return out;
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
  if (auto at = record.find("landed_at"); landed_at && at != record.end() && at->is_number_unsigned())
    *landed_at = at->get<uint64_t>();
  auto live = record.find("live_at"), secs = record.find("landed_to_live_secs");
  if (live == record.end() || !live->is_number_unsigned() || secs == record.end() || !secs->is_number())
    return std::nullopt;
  const double s = secs->get<double>();
  return LiveFigure{live->get<uint64_t>(), s > 0 ? static_cast<uint64_t>(std::trunc(s)) : 0};
}

// Whether the update channel names this tenant.
bool channel_names(TenantService& service) {
  auto channel = read_update_channel(service.home);
  return channel && *channel && !(*channel)->url && (*channel)->tenant == service.tenant;
}

uint64_t landing_time(const Landing& l) { return l.seen != 0 ? l.seen : l.at; }

// The earliest live time of the landing's tip, none while it is not live.
std::optional<uint64_t> live_time(const Landing& l, const std::vector<LiveRecord>& lives) {
  std::optional<uint64_t> out;
  for (const LiveRecord& r : lives)
    if (r.repo == l.repo && r.to == l.to && r.commit == l.tip && (!out || r.live < *out)) out = r.live;
  return out;
}

}  // namespace detail_landed_to_live

uint64_t stall_threshold_secs(std::vector<uint64_t> secs) {
  if (secs.size() < 3) return 1800;
  std::sort(secs.begin(), secs.end());
  const size_t n = secs.size();
  const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n)));
  const uint64_t p90 = secs[std::min(n - 1, rank == 0 ? 0 : rank - 1)];
  const uint64_t doubled = p90 > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : p90 * 2;
  return std::max<uint64_t>(doubled, 60);
}

std::vector<LiveFigure> landed_to_live_samples(TenantService& service) {
  using namespace detail_landed_to_live;
  const seam::TenantStore store = service.tenant_store();
  std::vector<LiveFigure> samples = read_samples(store);
  std::vector<LiveFigure> candidates;
  if (auto own = running_release_sample(service.home, nullptr)) candidates.push_back(*own);
  const std::vector<Landing> landings = tenant_landings(service);
  const std::vector<LiveRecord> lives = landed_live_times(service, landings, {});
  for (const Landing& l : landings)
    if (auto t = live_time(l, lives)) candidates.push_back({*t, *t > landing_time(l) ? *t - landing_time(l) : 0});
  bool added = false;
  for (const LiveFigure& c : candidates) {
    if (std::any_of(samples.begin(), samples.end(), [&](const LiveFigure& s) { return s.live_at == c.live_at; }))
      continue;
    samples.push_back(c);
    added = true;
  }
  if (added) {
    if (samples.size() > kKeptSamples) samples.erase(samples.begin(), samples.end() - kKeptSamples);
    nlohmann::json list = nlohmann::json::array();
    for (const LiveFigure& s : samples) list.push_back({s.live_at, s.secs});
    (void)seam::store_write(store, kLiveKey, list.dump());
  }
  return samples;
}

std::optional<LivePending> pending_landing(TenantService& service, uint64_t now) {
  using namespace detail_landed_to_live;
  if (!channel_names(service)) return std::nullopt;
  auto channel = read_update_channel(service.home);
  const std::string repo = (*channel)->repo;
  std::vector<uint64_t> secs;
  for (const LiveFigure& s : landed_to_live_samples(service)) secs.push_back(s.secs);
  const uint64_t normal = stall_threshold_secs(std::move(secs));
  uint64_t floor = 0;
  (void)running_release_sample(service.home, &floor);
  const std::vector<Landing> landings = tenant_landings(service);
  const std::vector<LiveRecord> lives = landed_live_times(service, landings, {});
  const Landing* oldest = nullptr;
  for (const Landing& l : landings) {
    if (l.repo != repo || l.tip.empty() || landing_time(l) <= floor || live_time(l, lives)) continue;
    if (!oldest || landing_time(l) < landing_time(*oldest)) oldest = &l;
  }
  if (!oldest) return std::nullopt;
  const uint64_t at = landing_time(*oldest);
  return LivePending{now > at ? now - at : 0, normal,
                        fmt::format("{}@{}", oldest->to, std::string_view(oldest->tip).substr(0, 10))};
}

}  // namespace halvorix::daemon
