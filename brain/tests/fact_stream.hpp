/*
 * Builds made-up facts from a single random generator, so adding, removing or reordering a draw
 * changes what follows it for a given seed. Each step moves a clock forward, draws a kind of fact
 * and hands over to the builder for that kind. The builders share the clock, the id counter and a
 * short list of recent decision ids. Decisions fill that list, and run ends and ratings pick from
 * it, so they can name only decisions that came earlier in the stream.
 */
#pragma once
// Seeded streams of facts for the models' tests: run ends of every shape
// (exact, to the minute, stopped, cancelled, agents' runs), placement
// decisions with their offers and recorded guesses, ratings, put-first
// requests and facts the models do not read. The same seed gives the same
// stream.

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/decision.hpp"
#include "brain/seed.hpp"
#include "core/fact.hpp"

namespace halvorix::brain::testing {

// Sets only what the kinds here have in common; change, actor and known_at are left for the
// builders that use them.
inline core::Fact make_fact(std::string kind, uint64_t at, std::string id, std::string repo, nlohmann::json data) {
  core::Fact f;
  f.kind = std::move(kind);
  f.at = at;
  f.id = std::move(id);
  f.repo = std::move(repo);
  f.data = std::move(data);
  return f;
}

inline nlohmann::json offer_json(const std::string& backend, const std::string& size, double start, double run_secs,
                                 uint64_t cost, uint64_t price_per_min = 0, bool ephemeral = false) {
  Offer o;
  o.backend = backend;
  // A size word that is not recognised becomes medium instead of failing.
  o.size = size_from_word(size).value_or(Size::medium);
  o.start_latency = start;
  o.run_secs = run_secs;
  o.cost = cost;
  o.price_per_min = price_per_min;
  o.ephemeral = ephemeral;
  return offer_to_value(o);
}

class FactStream {
 public:
  explicit FactStream(uint64_t seed) : rng_(seed) {}

  // Carries on from where the last call stopped: three facts and then two are the same five that
  // one call would give.
  std::vector<core::Fact> take(size_t n) {
    std::vector<core::Fact> out;
    out.reserve(n);
    while (out.size() < n) out.push_back(next());
    return out;
  }

  core::Fact next() {
    // A step is 30 to 629 seconds, so times strictly increase and no two facts share one.
    at_ += 30 + rng_.next() % 600;
    const double u = rng_.uniform();
    // The bounds are cumulative: 0.55 to 0.72 makes 17% of the facts decisions, and the final 10%
    // are verdicts.
    if (u < 0.55) return check_end();
    if (u < 0.72) return decision();
    if (u < 0.78) return rating();
    if (u < 0.83) return put_first();
    if (u < 0.90) return other("push");
    return other("verdict");
  }

 private:
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[rng_.next() % N];
  }

  // Zero padding makes ids sort as text in the order they were made, up to 99,999,999 of them.
  std::string id() { return fmt::format("f-{:08}", ++serial_); }

  core::Fact check_end() {
    static const std::array<std::string, 3> repos{"acme/web", "acme/api", "zeta/core"};
    static const std::array<std::string, 5> checks{"cargo test", "npm run lint", "make build", "pytest -q", "docs"};
    static const std::array<std::string, 3> backends{"local", "ec2-small", "host-a"};
    static const std::array<std::string, 5> sizes{"small", "medium", "large", "xlarge", "huge"};
    const size_t ci = rng_.next() % checks.size();
    const size_t bi = rng_.next() % backends.size();
    // The typical time depends on check and backend, so there is something to learn: "pytest -q"
    // has index 3, hence 120 seconds, or 72 on ec2-small. The noise multiplies it, and one
    // deviation up turns 120 into about 162.
    const double base = 30.0 * static_cast<double>(ci + 1) * (bi == 1 ? 0.6 : 1.0);
    const double secs = base * std::exp(0.3 * rng_.normal());
    nlohmann::json d = nlohmann::json::object();
    d["check"] = checks[ci];
    d["backend"] = backends[bi];
    d["size"] = pick(sizes);
    const double v = rng_.uniform();
    if (v < 0.03) d["kind"] = rng_.next() % 2 ? "agent" : "hit";
    const double o = rng_.uniform();
    // Some branches leave out stop, and one gives only a limit just above the run's time, so
    // readers meet incomplete records too.
    if (o < 0.6) {
      d["outcome"] = "green";
      d["stop"] = "completed";
    } else if (o < 0.75) {
      d["outcome"] = "red";
      d["stop"] = "completed";
    } else if (o < 0.8) {
      d["outcome"] = "error";
      d["limit"] = secs * 1.01;
    } else if (o < 0.85) {
      d["outcome"] = "cancelled";
    } else if (o < 0.88) {
      d["outcome"] = "superseded";
      d["stop"] = "superseded";
      if (rng_.next() % 2) d["stop_detail"] = "fail_fast";
    } else if (o < 0.92) {
      d["outcome"] = "red";
      d["stop"] = "killed_limit";
    } else if (o < 0.95) {
      d["outcome"] = "error";
      d["stop"] = rng_.next() % 2 ? "killed_hung" : "infra";
    } else {
      d["outcome"] = "green";
    }
    // 72.34 seconds is written as 72, as 72.3 or as 2 minutes; the last 5% of runs carry no time
    // at all.
    const double form = rng_.uniform();
    if (form < 0.5) d["seconds"] = static_cast<uint64_t>(std::round(secs));
    else if (form < 0.8) d["seconds"] = std::round(secs * 10) / 10;
    else if (form < 0.95) d["minutes"] = std::ceil(secs / 60);
    // The empty check comes first because a remainder by 0 is undefined. The decision is picked
    // without regard to its check or backend, so these may differ from the run's.
    if (!decisions_.empty() && rng_.uniform() < 0.5) d["decision"] = decisions_[rng_.next() % decisions_.size()];
    core::Fact f = make_fact("check_end", at_, id(), repos[rng_.next() % repos.size()], std::move(d));
    f.change = fmt::format("c{}", rng_.next() % 40);
    if (rng_.uniform() < 0.1) f.known_at = at_ + rng_.next() % 100;
    return f;
  }

  core::Fact decision() {
    const std::string did = fmt::format("d-{}", ++decisions_made_);
    decisions_.push_back(did);
    // Only the newest 30 can be named by later facts.
    if (decisions_.size() > 30) decisions_.erase(decisions_.begin());
    nlohmann::json d = nlohmann::json::object();
    d["decision"] = did;
    d["check"] = rng_.next() % 2 ? "cargo test" : "make build";
    d["project"] = rng_.next() % 2 ? "p1" : "p2";
    nlohmann::json offers = nlohmann::json::array();
    // The three offers differ in how they charge: nothing, by the minute with a cost of 0, and a
    // fixed cost of 20,000 to 69,999.
    offers.push_back(offer_json("local", "medium", 5, 60 + rng_.next() % 100, 0));
    offers.push_back(offer_json("ec2-small", "small", 90, 40 + rng_.next() % 60, 0, 100 + rng_.next() % 900, true));
    offers.push_back(offer_json("host-a", "large", 20, 50 + rng_.next() % 80, 20000 + rng_.next() % 50000));
    d["offers"] = offers;
    d["acted"] = offers[rng_.next() % 3]["backend"];
    d["description"] = {{"kind", rng_.next() % 2 ? "test" : "build"}, {"family", "rust"}, {"input", 2}, {"secs", 6}};
    nlohmann::json guesses = nlohmann::json::array();
    // One guess for each of the three offers. They are drawn even when the next step leaves them
    // out, so both cases use up the same number of draws.
    for (int i = 0; i < 3; ++i)
      guesses.push_back({{"secs", 30 + rng_.next() % 200}, {"cost", rng_.next() % 100000}, {"p_judges", 0.9}});
    if (rng_.uniform() < 0.7) d["models"] = {{"bayes", {{"guesses", guesses}}}};
    return make_fact("brain_decision", at_, id(), "acme/web", std::move(d));
  }

  core::Fact rating() {
    static const std::array<std::string, 4> notes{"too slow", "Expensive!", "fine", ""};
    nlohmann::json d = nlohmann::json::object();
    if (!decisions_.empty()) d["target"] = decisions_[rng_.next() % decisions_.size()];
    d["up"] = rng_.uniform() < 0.6;
    // The note is drawn apart from up, so a good rating may still say "too slow".
    d["note"] = pick(notes);
    core::Fact f = make_fact("rating", at_, id(), "acme/web", std::move(d));
    f.actor = rng_.next() % 2 ? "ann" : "bob";
    return f;
  }

  core::Fact put_first() {
    core::Fact f = make_fact("put_first", at_, id(), "acme/web", {{"project", rng_.next() % 2 ? "p1" : "p2"}});
    f.actor = rng_.next() % 2 ? "ann" : "agent-7";
    return f;
  }

  core::Fact other(std::string kind) {
    core::Fact f = make_fact(std::move(kind), at_, id(), "acme/web", {{"branch", "main"}, {"result", "green"}});
    // The same 40 change names serve run ends, so pushes and verdicts often share a change with
    // them.
    f.change = fmt::format("c{}", rng_.next() % 40);
    return f;
  }

  SplitMix rng_;
  uint64_t at_ = 1'700'000'000;
  uint64_t serial_ = 0;
  // Counts on after old ids leave decisions_, so a decision id is not used twice.
  uint64_t decisions_made_ = 0;
  std::vector<std::string> decisions_;
};

}  // namespace halvorix::brain::testing
