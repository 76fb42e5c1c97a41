/*
 * Folds one fact at a time into the brain's state. fold_fact first turns feedback into
 * observations and scores the models' guesses on them, then scores a placement from the guesses
 * logged with its decision, closes gathered units, does the bookkeeping and coverage, and lets the
 * models learn last. The order matters: guesses are made before a model has learned from the fact,
 * and scoring reads open decisions and start times that bookkeeping may remove. Later feedback
 * depends on what fold_bookkeeping kept from earlier facts, within the board's bounds.
 */
#include "brain/board_fold.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/cards.hpp"
#include "brain/check_end.hpp"
#include "brain/seed.hpp"

namespace halvorix::brain {

namespace detail_board_fold {

using json = nlohmann::json;

// A null pointer means the data is no object or lacks the key; a member whose value is JSON null
// still gives a pointer, so callers check the type themselves.
const json* data_member(const core::Fact& f, std::string_view key) {
  if (!f.data.is_object()) return nullptr;
  auto it = f.data.find(key);
  return it == f.data.end() ? nullptr : &*it;
}

bool data_bool(const core::Fact& f, std::string_view key, bool fallback) {
  const json* v = data_member(f, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// With duplicate backends the first offer wins. The result is a position in this list and has
// meaning only beside it.
std::optional<size_t> offer_index(std::span<const Offer> offers, std::string_view backend) {
  for (size_t i = 0; i < offers.size(); ++i)
    if (offers[i].backend == backend) return i;
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Matches substrings, so "wait" also hits "waiting". The text must already be lower case, as the
// word lists are.
bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The library keeps signed and unsigned integers apart, so both are accepted as long as the value
// is not negative. Text, -1 and 3.0 give nothing.
std::optional<uint64_t> json_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// One check_end can give two observations, one on duration and one on green, each on its own
// terms: a run with no usable duration may still count as red or green.
void check_end_observations(const Board& b, const core::Fact& f, std::vector<Observation>& out) {
  const std::string_view check = fact_text(f, "check");
  const std::string_view backend = fact_text(f, "backend");
  const std::string_view kind = fact_text(f, "kind");
  if (check.empty() || backend.empty() || f.repo.empty() || kind == "agent" || kind == "hit") return;
  RunQuestion q;
  q.repo = f.repo;
  q.check = std::string(check);
  q.backend = std::string(backend);
  q.head = f.change;
  bool placed = false;
  // The quote comes from the offer the decision saw for this backend. Without an open, unscored
  // decision that lists it, the run still counts, but as not placed and with no quote.
  if (auto open = b.open.find(std::string(fact_text(f, "decision"))); open != b.open.end() && !open->second.scored)
    if (auto i = offer_index(open->second.offers, backend)) {
      q.quote = open->second.offers[*i].run_secs;
      placed = true;
    }
  // The start was stored under the same key by a check_start with the id "usage-start:" plus key,
  // so "usage:r1" finds the start of "usage-start:r1".
  if (f.id.starts_with("usage:"))
    if (auto s = b.starts.find(f.id.substr(6)); s != b.starts.end()) q.started = s->second;
  q.size = size_from_word(fact_text(f, "size")).value_or(Size::medium);
  std::optional<std::string> change_key;
  if (const std::string_view move = fact_text(f, "move"); !move.empty()) change_key = std::string(move);
  const DurationSeen seen = check_duration_seen(f);
  std::optional<DurationOutcome> duration;
  if (const auto* e = std::get_if<DurationExact>(&seen)) {
    // The flag tells an exact length from a lower bound: a run that ended gives true, one cut off
    // after 90 seconds gives 90 and false, meaning at least 90.
    duration = DurationOutcome{e->secs, true};
  } else if (const auto* a = std::get_if<DurationAtLeast>(&seen)) {
    // Censored only when the run was superseded (fail-fast or not) or killed
    // at its limit; an error near its limit stops for another reason.
    const std::string_view stop = fact_text(f, "stop");
    if (a->reason == CensorReason::superseded || stop == "superseded" || stop == "killed_limit")
      duration = DurationOutcome{a->secs, false};
  }
  if (duration) out.push_back(Observation{DecisionType::duration, *duration, q, f.repo, change_key, placed, {}, std::nullopt});
  const std::optional<OutcomeClass> green = check_outcome_class(f);
  if (green == OutcomeClass::red || green == OutcomeClass::green)
    out.push_back(Observation{DecisionType::green, YesNoOutcome{*green == OutcomeClass::green}, q, f.repo,
                              change_key, placed, {}, std::nullopt});
}

// Feedback names only a signature, so the sample, class and repo come from the failure stored by
// an earlier signature fact. One that was never stored or has been dropped gives no observation.
void fix_feedback_observations(const Board& b, const core::Fact& f, std::vector<Observation>& out) {
  const std::string_view verdict = fact_text(f, "verdict");
  if (verdict != "right" && verdict != "wrong") return;
  auto sig = b.signatures.find(std::string(fact_text(f, "signature")));
  if (sig == b.signatures.end()) return;
  const Failure& fail = sig->second;
  FailureQuestion q{fail.sample, fail.rules};
  out.push_back(Observation{DecisionType::class_, ClassOutcome{fail.rules, verdict == "right"}, q, fail.repo,
                            std::nullopt, false, {}, std::nullopt});
}

// Reads a thumbs up or down as answers to whether time was worth its price, one for each other
// offer that was a real trade-off against the acted one.
void rating_observations(const Board& b, const core::Fact& f, std::vector<Observation>& out) {
  const std::string_view target = fact_text(f, "target");
  const Rated* rated = nullptr;
  // Searched from the newest end, so when an id was decided more than once the latest decision is
  // the one rated.
  for (auto it = b.rated.rbegin(); it != b.rated.rend(); ++it)
    if (it->id == target) {
      rated = &*it;
      break;
    }
  if (!rated || rated->acted.n >= rated->offers.size()) return;
  const bool up = data_bool(f, "up", false);
  const std::string note = ascii_lower(fact_text(f, "note"));
  const bool time = mentions(note, {"slow", "wait", "late", "long", "faster", "sooner"});
  const bool money = mentions(note, {"expensive", "cost", "price", "cheap", "money", "dear"});
  const Offer& a = rated->offers[rated->acted.n];
  const double ta = a.start_latency + a.run_secs;
  for (size_t i = 0; i < rated->offers.size(); ++i) {
    if (i == rated->acted.n) continue;
    const Offer& o = rated->offers[i];
    // dt is how much longer the other offer would have taken, dp how much more the acted one cost.
    // Equal signs mean one offer was faster and the other cheaper; otherwise one was better on
    // both and says nothing about price. The minimum gaps also keep dt from being zero below.
    const double dt = o.start_latency + o.run_secs - ta;
    const double dp = static_cast<double>(a.cost) - static_cast<double>(o.cost);
    if (std::fabs(dt) < 1 || std::fabs(dp) < 1 || (dt > 0) != (dp > 0)) continue;
    bool y = false;
    // Approval confirms the trade made: yes if the acted offer paid for speed, no if it saved
    // money by being slower.
    if (up) {
      y = dt > 0;
    } else if (dt > 0) {
      // A complaint about time cannot mean that too much was paid for speed, so it gives no answer
      // here.
      if (time) continue;
      y = false;
    } else {
      // Likewise a complaint about money does not show that a slower, cheaper choice should have
      // cost more.
      if (money) continue;
      y = true;
    }
    // Acted 100 s at 500000 against 1900 s at 200000 gives dt = 1800 and dp = 300000, so 0.3 over
    // half an hour, a price of 0.6 an hour. Both signs agree, so the price is positive.
    const double price = (dp / 1'000'000) / (dt / 3600);
    out.push_back(Observation{DecisionType::value, YesNoOutcome{y}, ValueQuestion{rated->project, f.repo, price},
                              f.repo, std::nullopt, false, rated->id, std::pair{rated->acted.n, i}});
  }
}

std::string model_key(std::string_view name, uint64_t semver) { return model_identity(name, semver); }

// Offers that cannot be read give an empty list, the same as offers that are absent.
std::vector<Offer> offers_of(const core::Fact& f) {
  const nlohmann::json* v = data_member(f, "offers");
  if (!v) return {};
  Result<std::vector<Offer>> offers = read_offers(*v);
  return offers ? std::move(*offers) : std::vector<Offer>{};
}

// The fact a FoldingFact holds open and its offers, once read.
struct Folding {
  const core::Fact* fact = nullptr;
  std::optional<std::vector<Offer>> offers;
};
thread_local Folding folding;

// The fact being folded, for the readers of its parts that every model and
// the board would read again (one at a time per thread; an inner one hides
// the outer until it closes).
class FoldingFact {
 public:
  // The cached offers are cleared along with the change of fact, so they cannot be taken for those
  // of the fact before.
  explicit FoldingFact(const core::Fact& f) : outer_(folding.fact) {
    folding.fact = &f;
    folding.offers.reset();
  }
  // Only the outer fact's pointer comes back, not its offers; they are read again when next asked
  // for.
  ~FoldingFact() {
    folding.fact = outer_;
    folding.offers.reset();
  }
  // A copy would restore the outer fact a second time, when its own scope ends.
  FoldingFact(const FoldingFact&) = delete;
  FoldingFact& operator=(const FoldingFact&) = delete;

 private:
  const core::Fact* outer_;
};

}  // namespace detail_board_fold

std::vector<Offer> read_fact_offers(const core::Fact& f) {
  using namespace detail_board_fold;
  // The fact is recognised by its address, so a copy of it is read afresh, and the held fact must
  // not change or go away while the guard lives.
  if (folding.fact != &f) return offers_of(f);
  // The optional tells offers not yet read from an empty list already read, so a fact without
  // offers is parsed only once too.
  if (!folding.offers) folding.offers = offers_of(f);
  return *folding.offers;
}

std::vector<Observation> fold_feedback(const Board& b, const core::Fact& f) {
  std::vector<Observation> out;
  if (f.kind == "check_end") detail_board_fold::check_end_observations(b, f, out);
  else if (f.kind == "fix_feedback") detail_board_fold::fix_feedback_observations(b, f, out);
  else if (f.kind == "rating") detail_board_fold::rating_observations(b, f, out);
  return out;
}

// Gives nothing when the model does not answer this type, fails, has no answer, throws or gives an
// answer that check_answer objects to. A throw here only loses the guess; it does not mark the
// model broken as a throw in learn does.
std::optional<ScoredGuess> observation_guess(const BrainModel& m, const Observation& o, std::string_view key) {
  if (!answers_type(m, o.question)) return std::nullopt;
  std::optional<Answer> answer;
  try {
    // The seed depends only on the key and the model's name and version, so refolding the same
    // fact seeds the guess alike.
    Result<std::optional<Answer>> g = m.guess(o.question, o.context, model_seed(key, m.name(), m.semver()));
    if (!g || !*g) return std::nullopt;
    answer = std::move(**g);
  } catch (...) {
    return std::nullopt;
  }
  if (check_answer(o.question, o.context, *answer)) return std::nullopt;
  return answer_loss({}, *answer, o.outcome);
}

void fold_bookkeeping(Board& b, const core::Fact& f) {
  using namespace detail_board_fold;
  if (f.kind == "signature") {
    const std::string fp(fact_text(f, "fingerprint"));
    if (fp.empty()) return;
    // Room is made by dropping the first fingerprint in sorted order, which need not be the
    // oldest, and only for a new one; repeating a known signature at the bound drops nothing.
    if (b.signatures.size() >= kBoardSignatures && !b.signatures.contains(fp)) b.signatures.erase(b.signatures.begin());
    // A class that is missing or not text is stored as "yours".
    const json* cls = data_member(f, "class");
    b.signatures[fp] = Failure{f.repo,
                               std::string(fact_text(f, "check")),
                               std::string(fact_text(f, "failure")),
                               fp,
                               std::string(fact_text(f, "sample")),
                               cls && cls->is_string() ? cls->get<std::string>() : std::string("yours")};
  } else if (f.kind == "check_end") {
    if (f.id.starts_with("usage:")) b.starts.erase(f.id.substr(6));
  } else if (f.kind == "check_start") {
    if (!f.id.starts_with("usage-start:")) return;
    const std::string key = f.id.substr(12);
    b.starts[key] = f.at;
    b.start_order.push_back(key);
    // The queue still lists keys whose start was removed by a check_end, so the bound counts those
    // too, and erasing such a key does nothing.
    while (b.start_order.size() > kBoardStarts) {
      b.starts.erase(b.start_order.front());
      b.start_order.pop_front();
    }
  } else if (f.kind == "brain_model") {
    if (fact_text(f, "event") != "installed") return;
    b.installed.insert(model_identity(fact_text(f, "model"), core::fact_data_u64(f, "semver").value_or(0)));
  } else if (f.kind == "brain_decision") {
    const std::vector<Offer> offers = read_fact_offers(f);
    const std::string id(fact_text(f, "decision"));
    const std::optional<size_t> acted = offer_index(offers, fact_text(f, "acted"));
    // Kept for rating even if the decision is not opened below; an acted backend that is not among
    // the offers has no index to rate.
    if (acted) {
      b.rated.push_back(Rated{id, std::string(fact_text(f, "project")), offers, *acted});
      while (b.rated.size() > kBoardRated) b.rated.pop_front();
    }
    std::string decider(fact_text(f, "decided_by"));
    if (decider.empty()) decider = fact_text(f, "champion");
    std::string reason(fact_text(f, "reason"));
    if (reason.empty()) reason = "champion";
    // Time is cut into whole weeks from zero, so 1300000 falls in week 2. The map is sorted by
    // week, so trimming drops the lowest week number, even if that is the one just added.
    b.weeks[f.at / 604800][decider + " " + reason] += 1;
    while (b.weeks.size() > kBoardWeeks) b.weeks.erase(b.weeks.begin());
    std::map<std::string, Usize> picks;
    std::map<std::string, std::vector<Guess>> guesses;
    if (const json* models = data_member(f, "models"); models && models->is_object()) {
      for (const auto& [name, entry] : models->items()) {
        if (!entry.is_object()) continue;
        uint64_t semver = 0;
        if (auto s = entry.find("semver"); s != entry.end())
          if (auto v = json_u64(*s)) semver = *v;
        const std::string key = model_key(name, semver);
        // A model's pick is the first entry of its order, kept only if it points into the offers:
        // with three offers, 2 is kept and 3 is not.
        if (auto o = entry.find("order"); o != entry.end() && o->is_array() && !o->empty())
          if (auto first = json_u64(o->front()); first && *first < offers.size()) picks[key] = *first;
        if (auto g = entry.find("guesses"); g != entry.end())
          if (Result<std::vector<Guess>> rows = read_guesses(*g); rows) guesses[key] = std::move(*rows);
      }
    }
    // Without an id no outcome could find the decision, and without picks it is not held open. The
    // rating record and the weekly count above have already been made.
    if (id.empty() || picks.empty()) return;
    Open open;
    open.repo = f.repo;
    open.offers = offers;
    open.decided_by = decider;
    open.guesses = std::move(guesses);
    if (acted) open.acted = *acted;
    if (const json* p = data_member(f, "propensity"); p && p->is_number()) {
      const double v = p->get<double>();
      if (std::isfinite(v)) open.propensity = v;
    }
    std::vector<Usize> allowed;
    bool listed = false;
    if (const json* explore = data_member(f, "explore"); explore && explore->is_object()) {
      if (auto e = explore->find("explored"); e != explore->end() && e->is_boolean()) open.slice = e->get<bool>();
      if (auto a = explore->find("allowed_at"); a != explore->end() && a->is_array()) {
        listed = true;
        for (const auto& x : *a)
          if (auto v = json_u64(x)) allowed.push_back(static_cast<size_t>(*v));
      }
    }
    // Only an absent list means that every offer was allowed, so three offers give 0, 1 and 2. A
    // list that is present but empty stays empty.
    if (!listed)
      for (size_t i = 0; i < offers.size(); ++i) allowed.push_back(i);
    open.allowed = std::move(allowed);
    open.picks = std::move(picks);
    // Asked before the insert, after which the id would always be found. A repeated id replaces
    // its decision but keeps its place in the queue, so it is not listed twice.
    const bool known = b.open.contains(id);
    b.open.insert_or_assign(id, std::move(open));
    if (!known) b.open_order.push_back(id);
    while (b.open_order.size() > kBoardOpen) {
      b.open.erase(b.open_order.front());
      b.open_order.pop_front();
    }
  }
}

std::vector<Swap> fold_fact(BrainState& s, const core::Fact& f) {
  using namespace detail_board_fold;
  std::vector<Swap> swaps;
  // A named object, so that the offers cache lasts for the whole fold; an unnamed one would close
  // at once.
  const FoldingFact folding_fact(f);
  // The models' versions and those replayed matter only to the kinds that
  // are scored.
  std::map<std::string, uint64_t> versions;
  std::set<std::string> replayed;
  // brain_outcome gives no observation in fold_feedback, but place_outcome below is handed the
  // versions as well.
  if (f.kind == "check_end" || f.kind == "brain_outcome" || f.kind == "fix_feedback" || f.kind == "rating") {
    for (const auto& m : s.models) versions[std::string(m->name())] = m->semver();
    for (const auto& [name, v] : versions)
      if (identity_not_installed(s.board.installed, versions, name)) replayed.insert(name);
  }
  auto append = [&](std::vector<Swap> more) {
    for (Swap& w : more) swaps.push_back(std::move(w));
  };

  for (const Observation& o : fold_feedback(s.board, f)) {
    std::map<std::string, ScoredGuess> guesses;
    // The type's word is part of the key, so the two observations of one check_end get different
    // seeds.
    std::string key = f.id;
    key.push_back('\0');
    key.append(decision_type_word(o.question));
    for (const auto& m : s.models) {
      if (s.broken.contains(std::string(m->name()))) continue;
      if (auto g = observation_guess(*m, o, key)) guesses.emplace(std::string(m->name()), *g);
    }
    append(score_outcome(s.board, o.question, o.repo, o.change_key, guesses, versions, replayed, f));
  }

  PlaceResult place = place_outcome(s.board, f, versions);
  // The guesses logged when the decision was made are scored, not new ones, and the flag keeps a
  // placement from being scored twice.
  if (place.context && !place.context->scored) {
    std::map<std::string, ScoredGuess> scored;
    for (const auto& [key, rows] : place.context->guesses) {
      OffersAnswer a{rows, std::nullopt};
      // Guesses are logged by model key but scored by name, so "m@3" is scored as "m".
      if (auto g = answer_loss(place.context->offers, Answer{std::move(a), {}}, place.context->outcome))
        scored[key.substr(0, key.find('@'))] = *g;
    }
    if (!scored.empty()) score_place(s.board, scored);
  }
  append(std::move(place.swaps));
  append(close_gathered(s.board, f));
  // Must come after fold_feedback, since on a check_end this erases the start time that the
  // observation reads.
  fold_bookkeeping(s.board, f);

  // The cards' rows of this fact's kind (coverage reads no other).
  thread_local std::vector<std::string_view> fields;
  // The buffer outlives the call to reuse its memory, so the last fact's fields have to be
  // cleared.
  fields.clear();
  for (const auto& m : s.models)
    for (const CardRow& r : m->card().data)
      if (r.kind == f.kind) fields.push_back(r.field);
  gather_coverage_fields(s.board.coverage, f, fields);

  for (auto* list : {&s.models, &s.learners})
    for (auto& m : *list) {
      const std::string name(m->name());
      if (s.broken.contains(name)) continue;
      try {
        m->learn(f);
      } catch (...) {
        // One failing model does not stop the fold for the others. While its name stays in the
        // set, it is asked neither to guess nor to learn.
        s.broken.insert(name);
      }
    }
  // Moved last, so a fold that throws part way leaves the mark at the fact before.
  s.head.learned = Mark{core::fact_known_time(f), f.id};
  return swaps;
}

}  // namespace halvorix::brain
