// Fixed fact streams keep their bytes: folded into a whole brain (the board
// and every model), the saved state text at points along each stream and
// every answer asked on the way (place guesses and their draws, durations,
// chances, quotes and estimates) hash to the recorded value. A change of the
// models' arithmetic that moves a single bit of any of them shows here.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/bayes.hpp"
#include "brain/board_fold.hpp"
#include "brain/registry.hpp"
#include "brain/seed.hpp"
#include "brain/state.hpp"
#include "brain/tests/fact_stream.hpp"

namespace halvorix::brain {
namespace {

// Every double written with all its bits.
class Digest {
 public:
  void add(std::string_view s) {
    // This is the 64-bit FNV-1a step, with the product wrapping as unsigned arithmetic does.
    // Reading through unsigned char keeps bytes above 0x7f from being sign-extended into the high
    // bits on platforms where char is signed.
    for (unsigned char c : s) h_ = (h_ ^ c) * 0x100000001b3ULL;
    // A closing 0xff marks the end of each text, so "ab" then "c" hashes differently from "a" then
    // "bc". Valid UTF-8 has no such byte.
    h_ = (h_ ^ 0xff) * 0x100000001b3ULL;
  }
  // The hexadecimal form is exact, so neighbouring doubles give different texts, and minus zero
  // keeps its sign.
  void add(double v) { add(fmt::format("{:a}", v)); }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Errors and abstentions go in as words, so a model that starts or stops answering moves the
// digest just as a changed number does. The rewording of an error moves it too.
void add_answer(Digest& d, const Result<std::optional<Answer>>& r) {
  if (!r) return d.add("error " + r.error().to_string());
  if (!*r) return d.add("abstained");
  const Answer& a = **r;
  d.add(a.how);
  if (const auto* o = std::get_if<OffersAnswer>(&a.kind)) {
    for (const Guess& g : o->guesses) d.add(g.secs), d.add(g.cost), d.add(g.p_judges);
    // Drawn guesses are optional and follow the plain ones, in the order of the offers.
    if (o->drawn)
      for (const Guess& g : *o->drawn) d.add(g.secs), d.add(g.cost), d.add(g.p_judges);
  } else if (const auto* s = std::get_if<SpreadAnswer>(&a.kind)) {
    for (double q : {s->q.q10, s->q.q25, s->q.q50, s->q.q75, s->q.q90}) d.add(q);
  } else if (const auto* c = std::get_if<ChanceAnswer>(&a.kind)) {
    d.add(c->p);
  } else if (const auto* x = std::get_if<SecondsAnswer>(&a.kind)) {
    d.add(x->secs);
  } else if (const auto* k = std::get_if<ClassAnswer>(&a.kind)) {
    for (const auto& [word, p] : k->chances) d.add(word), d.add(p);
  }
}

PlaceQuestion place_question(std::string repo, std::string check) {
  PlaceQuestion q;
  q.job.repo = std::move(repo);
  q.job.check = std::move(check);
  q.job.script = "cargo test --workspace";
  // The offers differ in how they cost: no price given, a price per minute, and flat costs. The
  // backend new-one is in none of the runs that stopped_runs makes, so on that stream the models
  // are asked about a place they have not seen.
  q.offers = {Offer{.backend = "local", .size = Size::medium, .start_latency = 5, .run_secs = 90},
              Offer{.backend = "ec2-small", .size = Size::small, .start_latency = 90, .run_secs = 60,
                    .ephemeral = true, .price_per_min = 500},
              Offer{.backend = "host-a", .size = Size::large, .start_latency = 20, .run_secs = 70, .cost = 30000},
              Offer{.backend = "new-one", .size = Size::large, .start_latency = 1, .run_secs = 75, .cost = 100}};
  return q;
}

// Puts the same questions to each model for 15 pairs of repo and check. The state is taken as
// const, and the round only feeds the seeds, so later rounds ask the same things with other draws.
void ask_everything(Digest& d, const BrainState& s, uint64_t round) {
  static const std::array<std::string, 3> repos{"acme/web", "acme/api", "zeta/core"};
  static const std::array<std::string, 5> checks{"cargo test", "npm run lint", "make build", "pytest -q", "docs"};
  for (const auto& m : s.models) {
    d.add(m->name());
    for (const std::string& repo : repos)
      for (const std::string& check : checks) {
        // The seed depends only on the round, repo, check and the model's name and number, so a
        // rerun repeats the draws. Changing this text or a model's number changes the seed's
        // inputs.
        const ModelSeed seed = model_seed(fmt::format("{}/{}/{}", round, repo, check), m->name(), m->semver());
        const PlaceQuestion pq = place_question(repo, check);
        add_answer(d, m->guess(DecisionType::place, pq, seed));
        // The same question under a second seed brings in another set of draws.
        add_answer(d, m->guess(DecisionType::place, pq, seed + 1));
        // The backend nowhere is asked without a quote, the other two with 80 seconds.
        for (const std::string backend : {"local", "host-a", "nowhere"}) {
          const RunQuestion rq{repo, check, backend, "c1", Size::large,
                               backend == "nowhere" ? std::optional<double>() : std::optional<double>(80.0),
                               std::nullopt};
          add_answer(d, m->guess(DecisionType::duration, rq, seed));
          add_answer(d, m->guess(DecisionType::green, rq, seed));
        }
        // The commas keep all three calls inside the if. Split into separate statements, the last
        // two would read an empty estimate.
        if (auto e = m->estimate(repo, check, seed)) d.add(fmt::format("{} {} {}", e->why, e->backend.value_or("-"),
                                                                       e->confidence)),
            d.add(e->duration_secs), d.add(e->p_green);
        // Only this model has offer posteriors and a quote, so they are reached by a cast, which
        // gives null for the others. Both explore settings use the same seed, so they differ by
        // the setting alone.
        if (const auto* b = dynamic_cast<const BayesModel*>(m.get())) {
          for (bool explore : {false, true}) {
            const BayesQuote quote = b->quote(pq, b->offer_posteriors(pq, pq.offers), explore, seed);
            d.add(quote.text);
            for (const auto* v : {&quote.secs, &quote.costs, &quote.judges})
              for (double x : *v) d.add(x);
          }
        }
      }
  }
}

uint64_t stream_digest(const std::vector<core::Fact>& facts) {
  Digest d;
  // Each stream starts from a fresh brain, so its digest does not depend on the streams before it.
  BrainState s = fresh_brain_state(board_models(), side_models());
  for (size_t i = 0; i < facts.size(); ++i) {
    // Folding can return swaps, and these are hashed as they occur, so a swap that moves to
    // another fact shows as well.
    for (const Swap& w : fold_fact(s, facts[i])) d.add(fmt::format("swap {} {} {}", w.from, w.to, w.at));
    // True after each 400th fact, first at index 399: a stream of 4000 is questioned ten times,
    // one of 2400 six times. The state text is taken after the questions, so an answer that
    // altered the state would show in it.
    if (i % 400 == 399) {
      ask_everything(d, s, i);
      d.add(brain_state_text(s));
    }
  }
  // Covers the facts after the last checkpoint when the length is not a multiple of 400.
  d.add(brain_state_text(s));
  return d.value();
}

// Runs of one check on a few backends, many of them stopped: a cell's parts
// with long lists of lower bounds.
std::vector<core::Fact> stopped_runs(uint64_t seed, size_t n) {
  // The runs come from one seeded sequence, so the order and number of draws matter: one more draw
  // in a run shifts the values of those after it.
  SplitMix rng(seed);
  std::vector<core::Fact> out;
  uint64_t at = 1'700'000'000;
  for (size_t i = 0; i < n; ++i) {
    const size_t b = rng.next() % 3;
    // With a normal draw of 0 the three backends take 100, 140 and 180 seconds; the exponential
    // keeps the time above zero.
    const double secs = (100 + 40 * b) * std::exp(0.3 * rng.normal());
    nlohmann::json d = {{"check", "cargo test"}, {"backend", std::array{"local", "host-a", "ec2-small"}[b]}};
    const double u = rng.uniform();
    // One draw picks the ending: below 0.6 a full green run, up to 0.8 superseded partway, up to
    // 0.9 killed at 300 to 304 seconds, else cancelled without a stop field. Superseded runs keep
    // one decimal; green and cancelled ones are rounded to whole seconds.
    if (u < 0.6) d["outcome"] = "green", d["stop"] = "completed", d["seconds"] = std::round(secs);
    else if (u < 0.8) d["outcome"] = "superseded", d["stop"] = "superseded", d["seconds"] = std::round(secs * rng.uniform() * 10) / 10;
    else if (u < 0.9) d["outcome"] = "red", d["stop"] = "killed_limit", d["seconds"] = 300 + rng.next() % 5;
    else d["outcome"] = "cancelled", d["seconds"] = std::round(secs * rng.uniform());
    // Times rise by 40 per run and the ids are padded to six digits, so time order and text order
    // of the ids agree.
    out.push_back(testing::make_fact("check_end", at += 40, fmt::format("s-{:06}", i), "acme/web", std::move(d)));
  }
  return out;
}

TEST(KeptBytes, FixedStreamsGiveTheRecordedBytes) {
  const std::vector<std::pair<std::string, std::vector<core::Fact>>> streams{
      {"every shape 21", testing::FactStream(21).take(4000)},
      {"every shape 22", testing::FactStream(22).take(4000)},
      {"stopped runs", stopped_runs(23, 2400)}};
  std::string got;
  // The digests are gathered into one text and compared once, so a failure shows the new values of
  // all three streams together.
  for (const auto& [name, facts] : streams) got += fmt::format("{}: {:016x}\n", name, stream_digest(facts));
  // Recorded when the gradient-boosted trees model joined the board
  // (without it the bytes were those recorded with the value-of-time model:
  // 354e06b51d68821c, 9cec5cb13eb16b48 and d623a95a0d074ec9).
  EXPECT_EQ(got, "every shape 21: fb123a9d7a1bbc9a\n"
                 "every shape 22: 6d3dd14758f55317\n"
                 "stopped runs: 9a6b76601e541424\n");
}

}  // namespace
}  // namespace halvorix::brain
