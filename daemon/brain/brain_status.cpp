// What the brain shows of a tenant: the champion, a row per model and
// learner, the board per decision type, the swaps, the weekly deciders, how
// far it has learned, the replay under way, the pins and the slice.

#include <algorithm>

#include "brain/board_status.hpp"
#include "brain/board_text.hpp"
#include "brain/cards.hpp"
#include "brain/laws.hpp"
#include "daemon/brain/tenant_brain.hpp"

namespace halvorix::daemon {

namespace detail_brain_status {

using json = nlohmann::json;

// A missing mark becomes JSON null instead of being dropped, so the keys built from it, such as
// `learned_through` and `watermark`, are present in every answer.
json mark_value(const std::optional<brain::Mark>& m) {
  if (!m) return json(nullptr);
  return json{{"at", m->at}, {"id", m->id}};
}

// `through` is the one optional member here and turns into null when unset; the two day counts are
// unwrapped to their plain numbers through `.n`.
json progress_value(const brain::Progress& p) {
  json o = json::object();
  o["caught_up"] = p.caught_up;
  o["through"] = p.through ? json(*p.through) : json(nullptr);
  o["days_done"] = p.days_done.n;
  o["days_total"] = p.days_total.n;
  return o;
}

// Sorts a copy of the model's recorded latencies and takes the element at 99 * n / 100. With 200
// samples that is index 198, the second largest; with fewer than 100 it is index n - 1, the
// largest. No entry or an empty queue gives none, which the row shows as null.
std::optional<uint64_t> guess_p99_micros(const std::map<std::string, std::deque<uint64_t>>& latencies,
                                         const std::string& name) {
  auto it = latencies.find(name);
  if (it == latencies.end() || it->second.empty()) return std::nullopt;
  std::vector<uint64_t> v(it->second.begin(), it->second.end());
  brain::sort_counts(v);
  const size_t n = v.size();
  return v[std::min(n - 1, 99 * n / 100)];
}

// Callers go on to write members by key, and nlohmann's `operator[]` with a key throws on an array
// or a scalar. Whatever is not an object is therefore replaced by an empty one.
json object_or_empty(json v) { return v.is_object() ? std::move(v) : json::object(); }

// Starts from the model's own `status()` and writes the common members over it, so a model that
// reports a key such as `name` or `health` itself has it replaced here.
json model_status_row(const brain::BrainModel& m, const brain::BrainState& s, const std::string& place_champion,
               const std::map<std::string, std::deque<uint64_t>>& latencies) {
  const std::string name(m.name());
  json row = object_or_empty(m.status());
  json answers = json::array();
  for (brain::DecisionType t : m.answers()) answers.push_back(std::string(brain::decision_type_word(t)));
  // Broken wins over replaying: a broken model shows "broken" even while the tenant is still
  // catching up.
  const char* health = s.broken.contains(name) ? "broken" : !s.head.progress.caught_up ? "replaying" : "ok";
  json scores = json::object();
  for (brain::DecisionType t : m.answers()) {
    const brain::Seat* seat = brain::seat_of(s.board, t);
    // Types without a seat, and seats where this model has no score yet, are left out of `scores`
    // rather than shown as zero.
    if (!seat) continue;
    auto it = seat->scores.find(name);
    if (it == seat->scores.end()) continue;
    const brain::Score& sc = it->second;
    // The zero keeps a score with no units from dividing by zero. It is not what gets shown:
    // `mean_loss` is null when n is 0 or the mean is not finite.
    const double mean = sc.n == 0 ? 0 : sc.sum / static_cast<double>(sc.n);
    scores[std::string(brain::decision_type_word(t))] =
        json{{"units", sc.n},
             {"mean_loss", sc.n == 0 || !std::isfinite(mean) ? json(nullptr) : json(mean)},
             {"fallback", sc.fallback}};
  }
  const std::optional<uint64_t> latency = guess_p99_micros(latencies, name);
  row["name"] = name;
  row["semver"] = m.semver();
  row["answers"] = std::move(answers);
  row["role"] = name == place_champion ? "champion" : "challenger";
  row["champion_of"] = brain::questions_held_by(brain::kDecisionTypes, s.board, name);
  row["installed"] = s.board.installed.contains(brain::identity_of(m));
  row["health"] = health;
  row["learned_through"] = mark_value(s.head.learned);
  row["state"] = brain::progress_text(s.head.progress);
  row["p99_micros"] = latency ? json(*latency) : json(nullptr);
  row["card"] = brain::card_to_json(m.card(), s.board.coverage);
  row["scores"] = std::move(scores);
  return row;
}

// Learners answer no decision type in this view, so their row has the identity and role but no
// scores, health or latency beyond what their own `status()` reports.
json learner_status_row(const brain::BrainModel& m) {
  json row = object_or_empty(m.status());
  row["name"] = std::string(m.name());
  row["semver"] = m.semver();
  row["role"] = "learner";
  return row;
}

}  // namespace detail_brain_status

// Builds the answer from two separate snapshots. The replay is copied out under `replay_mu`, which
// is released before the live state is read under `recent_mu` and `state_mu`, so the `rebuild`
// part may be slightly older than the rest.
nlohmann::json Brain::status(std::string_view tenant) {
  using namespace detail_brain_status;
  std::shared_ptr<TenantBrain> tb = tenant_brain(tenant);
  // The install's files are read before any of the tenant brain's locks.
  const std::vector<brain::Pin> pins = read_pins_file(*store);
  json slice = slice_view(*store);
  // Stays null unless a replay is under way, so a reader can tell "no replay" from a replay with
  // no progress.
  json rebuild = nullptr;
  {
    std::lock_guard replay(tb->replay_mu);
    if (tb->replay) {
      rebuild = json::object();
      rebuild["learned_through"] = mark_value(tb->replay->head.learned);
      rebuild["models"] = tb->replay->head.models;
      rebuild["progress"] = progress_value(tb->replay->head.progress);
      rebuild["state"] = brain::progress_text(tb->replay->head.progress);
    }
  }
  // Both locks are held until the return because the rows read the latencies and the live state
  // together. Code that takes both must take `recent_mu` first as well, or two threads could wait
  // on each other.
  std::lock_guard recent(tb->recent_mu);
  std::lock_guard state(tb->state_mu);
  // A reference, not a copy: it may be used only while `state_mu` is held.
  const brain::BrainState& s = tb->live;
  const std::string champion = brain::champion_of(s.board, brain::DecisionType::place, "");
  json out = json::object();
  out["champion"] = champion;
  json models = json::array();
  for (const auto& m : s.models) models.push_back(model_status_row(*m, s, champion, tb->latencies));
  out["models"] = std::move(models);
  json learners = json::array();
  for (const auto& m : s.learners) learners.push_back(learner_status_row(*m));
  out["learners"] = std::move(learners);
  json shown = json::array();
  // A pin for "all" tenants is shown beside those for this tenant, in the order of the file.
  for (const brain::Pin& p : pins)
    if (p.tenant == "all" || p.tenant == tenant) shown.push_back(brain::pin_to_value(p));
  out["pins"] = std::move(shown);
  out["progress"] = progress_value(s.head.progress);
  out["questions"] = brain::board_status(s.board);
  out["rebuild"] = std::move(rebuild);
  out["slice"] = slice.is_null() ? json(nullptr) : std::move(slice);
  out["state"] = brain::progress_text(s.head.progress);
  out["swaps"] = brain::swaps_status(s.board);
  out["tenant"] = std::string(tenant);
  out["watermark"] = mark_value(s.head.learned);
  out["weeks"] = brain::weeks_status(s.board);
  return out;
}

}  // namespace halvorix::daemon
