/*
 * Keeps what earlier facts told about changes, decisions, checks and backends, and turns it into
 * the numbers the trees read. The touch, decision and run notes write the state; history_row reads
 * it to describe one run, and row_vector spreads that row into a flat vector. A run's row must be
 * made before history_note_run is called for it, or the row would contain its own result.
 */
#include "brain/gbm_history.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/record_form.hpp"
#include "brain/seed.hpp"
#include "brain/tree_features.hpp"

namespace halvorix::brain {

namespace detail_gbm_history {

// The share a new value takes in a running average: a first 1 followed by two 0s gives 1, 0.9,
// 0.81.
constexpr double kWeight = 0.1;

// Remembers a value under a key: a new key goes to the back of the order,
// a known one keeps its place; then the oldest keys go while over the cap.
template <class V>
void remember(GbmRecent<V>& r, std::string_view key, V value, size_t cap) {
  auto it = r.map.find(std::string(key));
  if (it == r.map.end()) {
    r.map.emplace(std::string(key), std::move(value));
    r.order.emplace_back(key);
  } else {
    it->second = std::move(value);
  }
  // The map and the order must hold the same keys, so the front key leaves both together.
  while (r.order.size() > cap) {
    r.map.erase(r.order.front());
    r.order.pop_front();
  }
}

void fold(std::optional<double>& avg, double v) {
  if (!avg) avg = v;
  else *avg = *avg + (v - *avg) * kWeight;
}

// A feature through single precision; -1 when not finite.
double narrowed(double v) {
  if (!std::isfinite(v)) return -1.0;
  return static_cast<double>(static_cast<float>(v));
}

// The NUL keeps ("ab", "c") and ("a", "bc") apart. history_here_list searches by this layout, so
// the two must change together.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    out.append(p);
    first = false;
  }
  return out;
}

}  // namespace detail_gbm_history

void history_touch(GbmHistory& h, std::string_view change, std::vector<uint16_t> classes, uint64_t paths,
                   std::optional<uint64_t> hunks) {
  if (change.empty()) return;
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  detail_gbm_history::remember(h.touched, change, GbmTouch{paths, hunks, std::move(classes)}, kGbmTouchedCap);
}

void history_decided(GbmHistory& h, std::string_view decision, std::string change,
                     std::map<std::string, double> quotes) {
  if (decision.empty()) return;
  detail_gbm_history::remember(h.decided, decision, GbmDecided{std::move(change), std::move(quotes)},
                               kGbmDecidedCap);
}

GbmQuote history_quote(const GbmHistory& h, std::string_view decision, std::string_view backend) {
  GbmQuote out;
  auto it = h.decided.map.find(std::string(decision));
  if (it == h.decided.map.end()) return out;
  if (!it->second.change.empty()) out.change = it->second.change;
  if (auto q = it->second.quotes.find(std::string(backend)); q != it->second.quotes.end()) out.quote = q->second;
  return out;
}

void history_note_run(GbmHistory& h, const GbmRunNote& run) {
  using detail_gbm_history::fold;
  using detail_gbm_history::joined;
  GbmCheck& c = h.checks[joined({run.repo, run.check})];
  c.runs += 1;
  if (run.ln_secs) {
    c.timed += 1;
    c.sum += *run.ln_secs;
  }
  if (run.end != RunEnd::none) {
    const bool green = run.end == RunEnd::green;
    fold(c.green, green ? 1.0 : 0.0);
    if (!run.change.empty()) {
      const std::string key = joined({run.repo, run.check, run.change});
      // The last outcome on this change is compared before it is overwritten. Green then red sets
      // a new flake average to 1, and another red brings it to 0.9; a change's first outcome
      // leaves it alone.
      if (auto it = h.outcomes.map.find(key); it != h.outcomes.map.end()) fold(c.flake, it->second == green ? 0.0 : 1.0);
      detail_gbm_history::remember(h.outcomes, key, green, kGbmOutcomesCap);
    }
  }
  GbmHere& here = h.here[joined({run.repo, run.check, run.backend})];
  here.runs += 1;
  if (run.ln_secs) here.last = *run.ln_secs;
  fold(here.judged, run.judged ? 1.0 : 0.0);
  if (run.size) here.size = run.size;
}

GbmRow history_row(const GbmHistory& h, const GbmRunAsk& run) {
  using detail_gbm_history::joined;
  using detail_gbm_history::narrowed;
  const std::string check_key = joined({run.repo, run.check});
  const GbmCheck* c = nullptr;
  const GbmHere* here = nullptr;
  const GbmTouch* touch = nullptr;
  if (auto it = h.checks.find(check_key); it != h.checks.end()) c = &it->second;
  if (auto it = h.here.find(joined({run.repo, run.check, run.backend})); it != h.here.end()) here = &it->second;
  if (auto it = h.touched.map.find(std::string(run.change)); it != h.touched.map.end()) touch = &it->second;

  GbmRow row;
  // -1 marks a feature as unknown, while a known count of 0 gives ln(0 + 1) = 0. Stored rows hold
  // their values by position, so the column numbers must not be reordered.
  row.num.assign(kGbmNumeric, -1.0);
  auto& n = row.num;
  // With start in seconds since the Unix epoch, a Thursday, adding 4 makes Sunday 0. A start of
  // 1,000,000 is hour 13 of day 11, and (11 + 4) % 7 = 1 is Monday.
  n[0] = static_cast<double>((run.start % 86400) / 3600);
  n[1] = static_cast<double>((run.start / 86400 + 4) % 7);
  if (touch) {
    n[2] = narrowed(std::log(static_cast<double>(touch->paths) + 1));
    if (touch->hunks) n[3] = narrowed(std::log(static_cast<double>(*touch->hunks) + 1));
  }
  if (run.size) n[4] = static_cast<double>(run.size.value());
  else if (here && here->size) n[4] = static_cast<double>(here->size.value());
  if (h.queue) n[5] = narrowed(std::log(static_cast<double>(*h.queue) + 1));
  if (run.quote && *run.quote > 0) n[6] = narrowed(std::log(*run.quote));
  if (c) {
    n[7] = narrowed(std::log(static_cast<double>(c->runs) + 1));
    if (c->timed != 0) n[8] = narrowed(c->sum / static_cast<double>(c->timed));
    if (c->green) n[10] = narrowed(*c->green);
    if (c->flake) n[11] = narrowed(*c->flake);
  }
  if (here) {
    if (here->last) n[9] = narrowed(*here->last);
    if (here->judged) n[12] = narrowed(*here->judged);
    n[13] = narrowed(std::log(static_cast<double>(here->runs) + 1));
  } else {
    // A backend without an entry has a known run count of zero, so this is ln(0 + 1) and not the
    // unknown mark.
    n[13] = 0;
  }

  // The check takes indicators 0 to 15, the repo 16 to 23, the backend 24 to 31 and path buckets
  // 32 upwards. Different names can hash to the same slot.
  row.on.push_back(static_cast<uint16_t>(fnv1a64(check_key) & 15));
  row.on.push_back(static_cast<uint16_t>(16 + (fnv1a64(run.repo) & 7)));
  row.on.push_back(static_cast<uint16_t>(24 + (fnv1a64(run.backend) & 7)));
  // The bound keeps 32 + k within 16 bits: 65503 gives 65535, but 65504 would wrap to 0 and pass
  // for a check's slot.
  if (touch)
    for (uint16_t k : touch->on)
      if (k <= 65535 - 32) row.on.push_back(static_cast<uint16_t>(32 + k));
  std::sort(row.on.begin(), row.on.end());
  row.on.erase(std::unique(row.on.begin(), row.on.end()), row.on.end());
  return row;
}

std::vector<double> row_vector(const GbmRow& row) {
  std::vector<double> x(kGbmFeatures, 0.0);
  // The length is limited on both sides because a loaded row may hold more or fewer numbers; those
  // it lacks stay 0.
  std::copy_n(row.num.begin(), std::min(row.num.size(), kGbmNumeric), x.begin());
  for (uint16_t i : row.on)
    if (i < kGbmIndicators) x[kGbmNumeric + i] = 1.0;
  return x;
}

std::vector<std::pair<std::string, const GbmHere*>> history_here_list(const GbmHistory& h, std::string_view repo,
                                                                     std::string_view check) {
  // The closing NUL keeps the check "test" from matching "test2". The pointers lead into h.here
  // and last only as long as its entries.
  return keys_under_prefix(h.here, {repo, std::string_view("\0", 1), check, std::string_view("\0", 1)});
}

nlohmann::json json_from_history(const GbmHistory& h) { return form::to_value(h); }
nlohmann::json json_from_row(const GbmRow& r) { return form::to_value(r); }

Result<GbmHistory> read_history(nlohmann::json v) { return form::read_value<GbmHistory>(std::move(v)); }
Result<GbmRecent<GbmTouch>> read_recent_touches(nlohmann::json v) {
  return form::read_value<GbmRecent<GbmTouch>>(std::move(v));
}
Result<GbmRecent<GbmDecided>> read_recent_decisions(nlohmann::json v) {
  return form::read_value<GbmRecent<GbmDecided>>(std::move(v));
}
Result<GbmRecent<bool>> read_recent_outcomes(nlohmann::json v) {
  return form::read_value<GbmRecent<bool>>(std::move(v));
}
Result<GbmTouch> read_touch(nlohmann::json v) { return form::read_value<GbmTouch>(std::move(v)); }
Result<GbmDecided> read_history_decided(nlohmann::json v) { return form::read_value<GbmDecided>(std::move(v)); }
Result<GbmCheck> read_history_check(nlohmann::json v) { return form::read_value<GbmCheck>(std::move(v)); }
Result<GbmHere> read_here(nlohmann::json v) { return form::read_value<GbmHere>(std::move(v)); }
Result<GbmRow> read_row(nlohmann::json v) { return form::read_value<GbmRow>(std::move(v)); }

}  // namespace halvorix::brain
