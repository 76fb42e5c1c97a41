// The brain object: its construction and installation, the tenant brains
// with their load from the state file, the decision operations around the
// decision host, and the bookkeeping of facts and swap notes.

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "seam/warn_once.hpp"
#include "brain/bayes.hpp"
#include "brain/board_fold.hpp"
#include "brain/board_text.hpp"
#include "brain/draws.hpp"
#include "brain/laws.hpp"
#include "brain/seed.hpp"
#include "brain/services.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "seam/unreadable.hpp"

namespace halvorix::daemon {

namespace detail_brain_object {

using json = nlohmann::json;

constexpr std::string_view kStateKey = "brain/state.json";
constexpr uint64_t kDaySecs = 86400;

std::string error_chain(const Error& e) { return e.to_string(); }

// The brain_model facts of an installation: one per answering model whose
// identity is not in `installed` (the board has folded its fact already).
std::vector<core::Fact> installation_facts(std::span<const brain::RegistryEntry> answering, uint64_t now,
                                           const std::set<std::string>& installed = {}) {
  std::vector<core::Fact> out;
  for (const brain::RegistryEntry& e : answering) {
    std::unique_ptr<brain::BrainModel> m = e.make();
    // The filter goes by the identity of a freshly made model. An empty set, as the default gives,
    // yields a fact for each entry.
    if (installed.contains(brain::identity_of(*m))) continue;
    core::Fact f = core::new_fact("brain_model", now);
    // The id holds the name and the version but no time, so every load builds the same id for the
    // same model: name `x` at version 2 gives brain_model:x:2 today and tomorrow. A fact already
    // in the log can therefore be recognised.
    f.id = fmt::format("brain_model:{}:{}", m->name(), m->semver());
    f.actor = "brain";
    f.data = json{{"model", std::string(m->name())}, {"semver", m->semver()}, {"event", "installed"}};
    out.push_back(std::move(f));
  }
  return out;
}

// Two hex digits stand for one byte, so 10 bytes keep the first 20 characters; a shorter digest is
// kept as it is.
std::string hex(std::string_view digest_hex, size_t bytes) { return std::string(digest_hex.substr(0, 2 * bytes)); }

// Why a state file that reads as a whole restored fewer models than it
// holds: the first model whose saved state, written by this very version
// (its identity is listed), it refuses. None when every listed state loads
// (the others were written by other versions).
std::optional<Error> refused_model_state(std::span<const brain::RegistryEntry> answering,
                                         std::span<const brain::RegistryEntry> learners, std::string_view bytes) {
  // A text that does not read gives no answer here, because load_tenant handles that case itself
  // before it asks this function.
  Result<brain::Kept> kept = brain::read_kept_text(bytes);
  if (!kept) return std::nullopt;
  const brain::Head& h = kept->head;
  for (std::span<const brain::RegistryEntry> list : {answering, learners})
    for (const brain::RegistryEntry& e : list) {
      // The trial runs on a model made for it alone, so neither the live state nor the replay is
      // touched by a load that fails halfway.
      std::unique_ptr<brain::BrainModel> m = e.make();
      const std::string id = brain::identity_of(*m);
      // The saved states are looked up by name, without the version. This check on the full
      // identity is what keeps a state of another version from being tried and reported as
      // refused.
      if (std::find(h.models.begin(), h.models.end(), id) == h.models.end() &&
          std::find(h.learners.begin(), h.learners.end(), id) == h.learners.end())
        continue;
      auto it = kept->models.find(std::string(m->name()));
      // A listed model without a saved state has refused nothing, so the search goes on.
      if (it == kept->models.end()) continue;
      if (Status st = m->load_state(it->second); !st)
        return std::move(st).error().context(fmt::format("the saved state of {}", m->name()));
    }
  return std::nullopt;
}

}  // namespace detail_brain_object

// A failure met again and again (a full disk) is said once, then counted.
void brain_warn(const std::string& text) { seam::say_counted(text, fmt::format("brain: {}", text)); }

SwapNote swap_note(const brain::Swap& s) {
  SwapNote n;
  n.question = std::string(brain::decision_type_word(s.question));
  n.from = s.from;
  n.to = s.to;
  n.reason = s.reason;
  n.at = s.at;
  n.evidence = brain::evidence_to_value(s.evidence);
  n.repo = s.repo;
  return n;
}

Brain::Brain(std::shared_ptr<seam::Store> store_in, std::function<uint64_t()> clock_in,
             std::span<const brain::RegistryEntry> answering_in, std::span<const brain::RegistryEntry> learners_in)
    : store(std::move(store_in)), clock(std::move(clock_in)), answering(answering_in), learners(learners_in) {}

// A tenant name that does not parse gets the install tenant's id with a null store. Every user
// tests `store` first, so such a tenant's brain works in memory and neither reads nor writes.
seam::TenantStore Brain::tenant_store(std::string_view tenant) const {
  Result<seam::TenantId> id = seam::parse_tenant_id(tenant);
  if (!id) return seam::TenantStore{seam::install_tenant(), nullptr};
  return seam::TenantStore{*id, store};
}

// The lock stays held through the load, so two first callers cannot both load a tenant and write
// its installation facts and swaps twice. The price is that a slow load holds up lookups of other
// tenants. load_tenant must not call back into this method, and it takes notes_mu_ inside this
// lock, so nothing may take the two in the opposite order.
std::shared_ptr<TenantBrain> Brain::tenant_brain(std::string_view tenant) {
  std::lock_guard lock(tenants_mu_);
  if (auto it = tenants_.find(tenant); it != tenants_.end()) return it->second;
  std::shared_ptr<TenantBrain> tb = load_tenant(tenant);
  tenants_.emplace(std::string(tenant), tb);
  return tb;
}

// Ends in one of three ways: a current saved state becomes `live`; a saved state that is not
// current becomes `live` with an empty `replay` beside it; and with nothing restored `live` starts
// fresh. Swaps and installation facts are written only after that choice, since both depend on the
// board.
std::shared_ptr<TenantBrain> Brain::load_tenant(std::string_view tenant) {
  using namespace detail_brain_object;
  auto tb = std::make_shared<TenantBrain>();
  const seam::TenantStore ts = tenant_store(tenant);
  // Stays empty when the tenant has no store, when the key holds nothing, when the read fails and
  // when the bytes do not restore; all of these lead to a fresh state below.
  std::optional<brain::Restored> restored;
  if (ts.store) {
    Result<std::optional<seam::Bytes>> bytes = seam::store_read(ts, kStateKey);
    if (bytes && *bytes) {
      restored = brain::restore_brain_state(answering, learners, **bytes);
      // A state that does not read, or one of whose models refuses its own
      // saved state, is kept aside before the next save writes over it, and
      // reported once.
      std::optional<Error> error;
      if (!restored) {
        // Read a second time only to learn the reason, as the restore returns no error. If this
        // reading succeeds after all, the general text stands in.
        Result<brain::Kept> why = brain::read_kept_text(**bytes);
        error = why ? Error("it does not read") : why.error();
      } else if (!restored->current) {
        // A state that is not current may merely come from other model versions. Then no error
        // comes back and nothing is set aside.
        error = refused_model_state(answering, learners, **bytes);
      }
      if (error) {
        if (seam::first_unreadable_sight(fmt::format("{}/{}", tenant, kStateKey), **bytes)) {
          Result<std::string> kept = seam::keep_unreadable(ts, kStateKey, **bytes);
          brain_warn(seam::unreadable_text(fmt::format("{}'s {}", tenant, kStateKey),
                                           "the brain learns again from the facts log", kept, *error));
        }
      }
    }
  }
  if (restored) {
    tb->live = std::move(restored->state);
    // The restored state goes on answering while the replay begins from nothing; learned_through
    // takes the replay's mark into account for as long as it exists.
    if (!restored->current) tb->replay = brain::fresh_brain_state(answering, learners);
  } else {
    tb->live = brain::fresh_brain_state(answering, learners);
  }
  // Copied ahead of the unseating below, so it shows the installed models as they were loaded.
  tb->installed_at_load = tb->live.board.installed;
  const uint64_t now = clock();
  std::vector<std::string> names;
  for (const brain::RegistryEntry& e : answering) names.emplace_back(e.name);
  // The caller still holds tenants_mu_, so these swaps are in the notes before anyone else can get
  // this brain.
  record_swaps(tenant, brain::unseat_missing(tb->live.board, names, now));
  // A model's installation is one fact in the log, however often the brain
  // loads: the models the board knows as installed are left out, and the
  // fact of one a load before this wrote but the brain has not learned yet
  // lies after the learned mark (or, with nothing learned, since yesterday),
  // where it is looked for.
  const std::vector<core::Fact> facts = installation_facts(answering, now, tb->live.board.installed);
  if (ts.store && !facts.empty()) {
    // The comparison keeps the unsigned subtraction from wrapping: at 100000 the search starts at
    // 13600, at 50000 it starts at 0.
    std::optional<uint64_t> since = now > kDaySecs ? now - kDaySecs : 0;
    // The earlier of the two times wins, so at least the last day is searched. With now at 100000,
    // a learned mark of 5000 gives 5000, and one of 90000 still gives 13600.
    if (const auto& learned = tb->live.head.learned) since = std::min(learned->at, *since);
    // A failure is only warned about, since the brain can answer without these facts.
    if (auto st = core::append_new_facts(ts, facts, since); !st)
      brain_warn(fmt::format("{}'s models' installation is not recorded ({})", tenant, error_chain(st.error())));
  }
  return tb;
}

// The caller gets no sign of failure: without a store the call does nothing, and a failed write
// ends in a counted warning.
void Brain::save_state(std::string_view tenant, const std::string& text) {
  const seam::TenantStore ts = tenant_store(tenant);
  if (!ts.store) return;
  if (Status st = seam::store_write(ts, detail_brain_object::kStateKey, text); !st)
    brain_warn(fmt::format("{}'s state is kept in memory only ({})", tenant, st.error().to_string()));
}

void Brain::append_brain_fact(std::string_view tenant, const core::Fact& fact) {
  const seam::TenantStore ts = tenant_store(tenant);
  if (!ts.store) return;
  if (Status st = core::append_fact(ts, fact); !st)
    brain_warn(fmt::format("a {} fact was not recorded ({})", fact.kind, st.error().to_string()));
}

// The facts go to the log in one append, then the notes are added even if that append failed, so
// take_swaps still reports the change. notes_mu_ is taken after the disk work so that a slow write
// does not hold up readers of the notes.
void Brain::record_swaps(std::string_view tenant, const std::vector<brain::Swap>& swaps) {
  if (swaps.empty()) return;
  std::vector<core::Fact> facts;
  for (const brain::Swap& s : swaps) facts.push_back(brain::swap_fact(s, tenant));
  const seam::TenantStore ts = tenant_store(tenant);
  if (ts.store)
    if (Status st = core::append_facts(ts, facts); !st)
      brain_warn(fmt::format("{}'s swaps are not recorded ({})", tenant, st.error().to_string()));
  std::lock_guard lock(notes_mu_);
  auto& list = notes_[std::string(tenant)];
  for (const brain::Swap& s : swaps) list.push_back(swap_note(s));
}

// Makes a key that differs for equal requests within one second. It hashes the request's four
// names, the second and a repeat count, and keeps 20 hex digits after `d-`. The first request in a
// second uses count 0, the next equal ones 1, 2 and so on. Both decide and quote draw on this
// counter, so a quote shifts the key of an equal decision later in the same second.
std::string Brain::decision_key(TenantBrain& tb, const brain::DecisionJob& r, uint64_t now) {
  auto key_for = [&](uint64_t count) {
    std::string text;
    for (std::string_view part : {std::string_view(r.tenant), std::string_view(r.repo), std::string_view(r.change),
                                  std::string_view(r.check)}) {
      text.append(part);
      // The zero byte closes each part, so that `ab` with `c` and `a` with `bc` do not hash the
      // same text.
      text.push_back('\0');
    }
    text += std::to_string(now);
    text.push_back('\0');
    text += std::to_string(count);
    text.push_back('\0');
    return "d-" + detail_brain_object::hex(base::sha256_hex(text), 10);
  };
  std::lock_guard lock(tb.recent_mu);
  const std::string base = key_for(0);
  uint64_t count = 0;
  // Counts matter only within a second, as the second is part of the hash. Clearing them here
  // keeps the map from growing with the brain's age.
  if (now != tb.key_second) {
    tb.repeats.clear();
    tb.key_second = now;
    tb.repeats[base] = 0;
  } else if (auto it = tb.repeats.find(base); it != tb.repeats.end()) {
    count = ++it->second;
  } else {
    tb.repeats[base] = 0;
  }
  return count == 0 ? base : key_for(count);
}

// Asks the brain for a decision and leaves its traces: broken models, latencies and a decision
// fact. Without offers the given pick is returned as it came, with no key and no fact. Failures to
// write facts are warned about and do not change the decision.
BrainDecision Brain::decide(const brain::DecisionJob& request, std::span<const brain::Offer> offers,
                            const BrainDecision& pick) {
  if (offers.empty()) return pick;
  // The clock is read once, so the key, the decision and the facts carry the same time.
  const uint64_t now = clock();
  std::shared_ptr<TenantBrain> tb = tenant_brain(request.tenant);
  const std::string key = decision_key(*tb, request, now);
  std::optional<std::string> pin_why;
  // Pins and share are read from the store at each decision, so a change counts from the next one
  // without a reload. Both reads come before state_mu is taken, to keep file work out of the lock.
  if (auto pin = find_pin(read_pins_file(*store), "place", request.tenant)) pin_why = pin->why;
  const double share = slice_share(*store);
  DecisionResult result;
  {
    std::lock_guard lock(tb->state_mu);
    tb->live.share = share;
    result = brain_decide(tb->live, request, offers, pick, pin_why, key, now);
  }
  if (!result.panicked.empty()) {
    {
      std::lock_guard lock(tb->state_mu);
      // A name put here makes duration pass the model over. The facts are appended after the lock
      // is released, so the disk does not hold up other decisions.
      for (const std::string& name : result.panicked) tb->live.broken.insert(name);
    }
    for (const std::string& name : result.panicked) {
      core::Fact f = core::new_fact("brain_model", now);
      f.actor = "brain";
      f.data = nlohmann::json{{"decision", key}, {"event", "broken"}, {"model", name}};
      append_brain_fact(request.tenant, f);
    }
  }
  {
    std::lock_guard lock(tb->recent_mu);
    for (const auto& [name, micros] : result.micros) {
      // Each model has its own ring, made at its first timing; the oldest timings leave at the
      // front once there are more than kLatencyRing.
      auto& ring = tb->latencies[name];
      ring.push_back(micros);
      while (ring.size() > kLatencyRing) ring.pop_front();
    }
  }
  {
    const core::Fact envelope = decision_fact_envelope(request, now);
    // Kept by the thread, so that a decision's line takes no new room.
    thread_local std::string data, line;
    decision_fact_line(request, offers, key, now, result, envelope, data, line);
    const seam::TenantStore ts = tenant_store(request.tenant);
    if (ts.store)
      if (Status st = core::append_fact_line(ts, envelope, line); !st)
        brain_warn(fmt::format("a brain_decision fact was not recorded ({})", st.error().to_string()));
  }
  BrainDecision out = result.decision;
  out.why += fmt::format(" [{}]", key);
  // The note holds the bare key, while `why` shows it in brackets for readers. A caller can pass
  // the note to record_outcome, which ties the outcome fact to this decision.
  out.note = key;
  return out;
}

// Orders the offers by the Bayes model alone, without asking for pins or share and without
// appending a decision fact.
BrainDecision Brain::quote(const brain::DecisionJob& request, std::span<const brain::Offer> offers) {
  const uint64_t now = clock();
  std::shared_ptr<TenantBrain> tb = tenant_brain(request.tenant);
  const std::string key = decision_key(*tb, request, now);
  // The draw's seed comes from the key, so it can be worked out again from the key alone.
  const uint64_t seed = brain::quote_seed(key);
  // Held to the end, because `bayes` may point into the live models.
  std::lock_guard lock(tb->state_mu);
  const brain::BayesModel* bayes = nullptr;
  for (const auto& m : tb->live.models)
    if (m->type_identity() == typeid(brain::BayesModel)) bayes = static_cast<const brain::BayesModel*>(m.get());
  // Stands in when the brain has no such model; declared at this level because the pointer must
  // not outlive it.
  brain::BayesModel fresh;
  if (!bayes) bayes = &fresh;
  const brain::PlaceQuestion q{request, now, std::vector<brain::Offer>(offers.begin(), offers.end())};
  const brain::BayesQuote bq = bayes->quote(q, bayes->offer_posteriors(q, q.offers), !request.release, seed);
  BrainDecision d;
  if (bq.pick) d.order.push_back(*bq.pick);
  // The pick goes first and the others follow in their given order: with four offers and pick 2
  // the order is 2, 0, 1, 3, and without a pick 0, 1, 2, 3. The laws are applied afterwards, to
  // the full order, so they have the last word.
  for (size_t i = 0; i < offers.size(); ++i)
    if (!bq.pick || i != *bq.pick) d.order.push_back(i);
  d.order = brain::laws_of_offers(request, offers, d.order);
  d.why = bq.text;
  return d;
}

void Brain::record_outcome(std::string_view key, const brain::DecisionJob& request, std::string_view backend,
                           const BrainOutcome& outcome) {
  core::Fact f = core::new_fact("brain_outcome", clock());
  f.repo = request.repo;
  f.actor = "brain";
  // An outcome without a `green` is stored as null, which keeps it apart from false. Seconds that
  // are infinite or not a number also become null, as JSON has no number for them.
  f.data = nlohmann::json{{"backend", std::string(backend)},
                          {"check", request.check},
                          {"decision", std::string(key)},
                          {"green", outcome.green ? nlohmann::json(*outcome.green) : nlohmann::json(nullptr)},
                          {"judged", outcome.judged},
                          {"secs", std::isfinite(outcome.secs) ? nlohmann::json(outcome.secs) : nlohmann::json(nullptr)}};
  append_brain_fact(request.tenant, f);
}

// This brain proposes no split, whatever the names given.
std::optional<std::vector<size_t>> Brain::split(std::span<const std::string>) { return std::nullopt; }

// Returns one need or, as a sign that there is no advice, an empty list. That happens without
// candidates, under a pin covering `place`, without a sizing model, or when the model has nothing
// to say.
std::vector<brain::Need> Brain::size(const brain::DecisionJob& request,
                                     std::span<const brain::SizeOption> candidates) {
  if (candidates.empty()) return {};
  if (find_pin(read_pins_file(*store), "place", request.tenant)) return {};
  std::shared_ptr<TenantBrain> tb = tenant_brain(request.tenant);
  std::optional<brain::SizeAdvice> advice;
  {
    std::lock_guard lock(tb->state_mu);
    const brain::BrainModel* m = brain::find_model(tb->live, brain::SizingModel::kName);
    // The model was found by name, so its type is checked before the cast.
    if (!m || m->type_identity() != typeid(brain::SizingModel)) return {};
    advice = static_cast<const brain::SizingModel*>(m)->size_advice(request.repo, request.check, candidates);
  }
  if (!advice) return {};
  const brain::Need main{advice->vcpus, advice->memory_floor};
  // Without a larger size to try, or for a request that must not be explored, the main advice is
  // the answer and no trial is used up.
  if (!advice->probe_vcpus || never_explored(request)) return {main};
  // A larger size worth a trial is offered once a process's lifetime for
  // each repo, check and size; after that the main advice stands.
  std::string key = request.repo;
  key.push_back('\0');
  key += request.check;
  key.push_back('\0');
  key += std::to_string(*advice->probe_vcpus);
  std::lock_guard lock(tb->recent_mu);
  // The insert succeeds only the first time. With main advice of 4 vcpus and a probe of 8, the
  // first call gives 8 and later ones 4, both with the same memory floor. The set belongs to the
  // tenant's brain, so tenants do not use up each other's trials.
  if (tb->sized.insert(std::move(key)).second) return {brain::Need{*advice->probe_vcpus, advice->memory_floor}};
  return {main};
}

// Asks the repo's champion first. If it is broken, absent or has no estimate, the first other
// model in list order that is not broken and has one answers.
std::optional<brain::Estimate> Brain::duration(std::string_view tenant, std::string_view repo, std::string_view check) {
  std::shared_ptr<TenantBrain> tb = tenant_brain(tenant);
  std::lock_guard lock(tb->state_mu);
  const brain::BrainState& s = tb->live;
  const std::string champion = brain::champion_of(s.board, brain::DecisionType::duration, repo);
  auto explain = [&](const brain::BrainModel& m) {
    // The seed is built from names and version with no clock in it, so repeating a question
    // repeats the seed.
    return m.estimate(repo, check, brain::explain_seed(tenant, repo, check, m.name(), m.semver()));
  };
  for (const auto& m : s.models)
    if (m->name() == champion && !s.broken.contains(champion))
      if (auto e = explain(*m)) {
        e->champion = true;
        return e;
      }
  for (const auto& m : s.models) {
    if (s.broken.contains(std::string(m->name()))) continue;
    // Here the champion mark is left as the model returned it; only the loop above sets it.
    if (auto e = explain(*m)) return e;
  }
  return std::nullopt;
}

std::optional<size_t> Brain::better_offer(const exec::Offer& now, std::span<const exec::Offer> later) {
  if (auto slot = exec::better_later_slot(now, later)) return slot->index;
  return std::nullopt;
}

// Hands the notes over and forgets them, so each is given out once; a second call returns nothing
// until another swap is recorded.
std::vector<SwapNote> Brain::take_swaps(std::string_view tenant) {
  std::lock_guard lock(notes_mu_);
  auto it = notes_.find(tenant);
  if (it == notes_.end()) return {};
  std::vector<SwapNote> out = std::move(it->second);
  notes_.erase(it);
  return out;
}

// The earliest time up to which a state still behind has learned, or nothing when none is behind.
// The live state counts while it is not caught up, a replay whenever there is one, and a state
// that has learned nothing counts as 0. Live at 900 and replay at 400 give 400.
std::optional<uint64_t> Brain::learned_through(std::string_view tenant) {
  std::shared_ptr<TenantBrain> tb = tenant_brain(tenant);
  std::lock_guard state(tb->state_mu);
  // state_mu comes before replay_mu; code that needs both must keep this order or risk a deadlock.
  std::lock_guard replay(tb->replay_mu);
  std::optional<uint64_t> least;
  auto note = [&](uint64_t t) { least = least ? std::min(*least, t) : t; };
  if (!tb->live.head.progress.caught_up) note(tb->live.head.learned ? tb->live.head.learned->at : 0);
  if (tb->replay) note(tb->replay->head.learned ? tb->replay->head.learned->at : 0);
  return least;
}

std::shared_ptr<BrainDriver> make_brain_driver(std::shared_ptr<seam::Store> store, std::function<uint64_t()> clock,
                                               std::span<const brain::RegistryEntry> answering,
                                               std::span<const brain::RegistryEntry> learners) {
  return std::make_shared<Brain>(std::move(store), std::move(clock), answering, learners);
}

void new_brain_driver(std::shared_ptr<seam::Store> store) {
  // The clock object moves into the lambda, so it lives as long as the brain that calls it.
  exec::install_brain(make_brain_driver(std::move(store), [clock = brain::BrainClock{}] { return clock.now(); },
                                        brain::board_models(), brain::side_models()));
}

// Null when no brain is installed or the installed one is not a BrainDriver, so callers must test
// the result.
std::shared_ptr<BrainDriver> current_brain_driver() {
  return std::dynamic_pointer_cast<BrainDriver>(exec::current_brain());
}

}  // namespace halvorix::daemon
