// Every model of the registry against a stream whose truth is known (a
// backend twice as fast as the other, a check that fails one run in ten, a
// check that keeps two cores busy whatever it is given): each answering
// model's error on duration and green is measured on the guesses the board
// scores, beside the baseline's; the models that should beat the baseline
// do; the board seats a challenger only when its yardstick is the better;
// and the side models' figures stand beside theirs.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/board_status.hpp"
#include "brain/failtext.hpp"
#include "brain/registry.hpp"
#include "brain/sizing.hpp"
#include "brain/state.hpp"
#include "brain/tests/truth_stream.hpp"

namespace halvorix::brain::truth_stream_test {
namespace {

using nlohmann::json;

struct Tally {
  double sum = 0;
  size_t n = 0;
  void add(double x) {
    sum += x;
    ++n;
  }
  double mean() const { return n == 0 ? NAN : sum / static_cast<double>(n); }
};

// Per model: the board's loss on each question, the absolute error of the
// median's ln seconds on each backend, and the log loss of green on each
// check.
struct Errors {
  std::map<std::string, Tally> loss;       // by question word
  std::map<std::string, Tally> ln_err;     // by backend
  std::map<std::string, Tally> green_ll;   // by check
};

double log_loss(double p, bool green) {
  const double c = std::min(std::max(p, 1e-6), 1 - 1e-6);
  return -std::log(green ? c : 1 - c);
}

TEST(TruthStream, EachModelAgainstTheBaselineAndTheBoardsPick) {
  BrainState s = fresh_brain_state(board_models(), side_models());
  const std::vector<core::Fact> facts = testing::TruthStream(70).take(1500);
  const size_t warm = facts.size() / 3;  // facts learned before any guess is measured
  std::map<std::string, Errors> errors;
  size_t ends = 0;
  for (size_t i = 0; i < facts.size(); ++i) {
    const core::Fact& f = facts[i];
    if (i >= warm && f.kind == "check_end") {
      ++ends;
      const std::string backend = f.data["backend"], check = f.data["check"];
      const double y = f.data["seconds"].get<double>();
      const bool green = f.data["outcome"] == "green";
      // The guesses exactly as the fold scores them: the same question and
      // seed, before the fact is learned.
      for (const Observation& o : fold_feedback(s.board, f)) {
        if (o.question != DecisionType::duration && o.question != DecisionType::green) continue;
        std::string key = f.id;
        key.push_back('\0');
        key.append(decision_type_word(o.question));
        for (const auto& m : s.models) {
          const auto g = observation_guess(*m, o, key);
          if (!g) continue;
          Errors& e = errors[std::string(m->name())];
          e.loss[std::string(decision_type_word(o.question))].add(g->loss);
          if (o.question == DecisionType::duration) e.ln_err[backend].add(std::abs(std::log(y) - g->q.q50));
          else e.green_ll[check].add(log_loss(g->p, green));
        }
      }
    }
    fold_fact(s, f);
  }
  ASSERT_GT(ends, 200u);

  fmt::print("{:<9} {:>13} {:>13} {:>11} {:>11} {:>11} {:>11} {:>11}\n", "model", "duration loss", "green loss",
             "ln err fast", "ln err slow", "ll unit", "ll e2e", "ll lint");
  for (const auto& [name, e] : errors) {
    auto at = [](const std::map<std::string, Tally>& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? NAN : it->second.mean();
    };
    fmt::print("{:<9} {:>13.4f} {:>13.4f} {:>11.4f} {:>11.4f} {:>11.4f} {:>11.4f} {:>11.4f}\n", name,
               at(e.loss, "duration"), at(e.loss, "green"), at(e.ln_err, "fast"), at(e.ln_err, "slow"),
               at(e.green_ll, "unit"), at(e.green_ll, "e2e"), at(e.green_ll, "lint"));
  }

  // The baseline centres a check's seconds on the backend's quote (both
  // quote alike) with the spread of its runs on every machine: every model
  // that keeps a backend's runs apart is closer on the backend twice as
  // fast.
  ASSERT_TRUE(errors.contains("baseline"));
  const Errors& base = errors.at("baseline");
  for (const auto& entry : board_models()) {
    const std::string name(entry.name);
    if (name == "baseline" || name == "minute") continue;
    SCOPED_TRACE(name);
    ASSERT_TRUE(errors.contains(name)) << "no measured guess";
    const Errors& e = errors.at(name);
    ASSERT_GE(e.ln_err.at("fast").n, 50u);
    EXPECT_LT(e.ln_err.at("fast").mean(), base.ln_err.at("fast").mean());
    // Persistence puts all its spread on the last run, which the log score
    // at 5% punishes; the learners' spreads also score better.
    if (name != "pers") {
      EXPECT_LT(e.loss.at("duration").mean(), base.loss.at("duration").mean());
    }
  }
  // The truth of e2e is a green chance of 0.9 (log loss 0.325): the
  // baseline's share of its last runs comes near it; persistence, sure of
  // the last outcome, pays for every flake.
  const double truth_ll = -(0.9 * std::log(0.9) + 0.1 * std::log(0.1));
  EXPECT_LT(base.green_ll.at("e2e").mean(), truth_ll + 0.1);
  EXPECT_GT(errors.at("pers").green_ll.at("e2e").mean(), base.green_ll.at("e2e").mean());
  for (const std::string name : {"bayes", "clim"}) {
    SCOPED_TRACE(name);
    EXPECT_LT(errors.at(name).green_ll.at("e2e").mean(), truth_ll + 0.1);
  }

  // The board's pick: a seat held by another model than the baseline is
  // held by one whose yardstick (the board's mean loss) beats the
  // baseline's; a model whose loss is worse never holds it.
  const json status = board_status(s.board);
  for (const std::string q : {"duration", "green"}) {
    SCOPED_TRACE(q);
    const json& seat = status[q];
    const std::string champion = seat["champion"];
    EXPECT_EQ(champion, champion_of(s.board, q == "duration" ? DecisionType::duration : DecisionType::green, ""));
    const json& models = seat["models"];
    ASSERT_TRUE(models.contains("baseline"));
    const double baseline_loss = models["baseline"]["mean_loss"];
    fmt::print("{}: champion {}", q, champion);
    for (const auto& [name, m] : models.items())
      if (m["mean_loss"].is_number()) fmt::print(", {} {:.4f}", name, m["mean_loss"].get<double>());
    fmt::print("\n");
    if (champion != "baseline") {
      ASSERT_TRUE(models.contains(champion));
      EXPECT_LT(models[champion]["mean_loss"].get<double>(), baseline_loss);
    }
  }
  // Both seats have left the baseline: on duration it is beaten by the
  // models that keep the backends apart, on green by those that smooth a
  // check's share of greens over more runs; persistence never holds green.
  EXPECT_NE(status["duration"]["champion"], "baseline");
  EXPECT_NE(status["green"]["champion"], "baseline");
  EXPECT_NE(status["green"]["champion"], "pers");

  // The side models. Sizing: the least cost per run, at 4 vCPUs for 1.5
  // times the price of 2 and 8 for 3 times: "e2e" halves its time from 2 to
  // 4 (cost 75 against 100) and loses from 4 to 8 (2 / 7.6 of its time at
  // 3 times the price: 79); the others keep under two cores busy.
  const auto* sizing = dynamic_cast<const SizingModel*>(find_model(s, "sizing"));
  ASSERT_NE(sizing, nullptr);
  const std::vector<SizeOption> options{{8'000'000'000, 100, 2}, {16'000'000'000, 150, 4}, {32'000'000'000, 300, 8}};
  for (const testing::TruthCheck& c : testing::truth_checks()) {
    SCOPED_TRACE(c.name);
    const auto advice = sizing->size_advice(testing::kTruthRepo, c.name, options);
    ASSERT_TRUE(advice.has_value());
    fmt::print("sizing {}: {} vCPUs, memory floor {}\n", c.name, advice->vcpus, advice->memory_floor);
    EXPECT_EQ(advice->vcpus, c.name == "e2e" ? 4u : 2u);
    EXPECT_GE(advice->memory_floor, 900'000'000u);
  }
  // The failure-text model, judged on what it said before each label,
  // beside the base rate.
  const auto* failtext = dynamic_cast<const FailTextModel*>(find_model(s, "failtext"));
  ASSERT_NE(failtext, nullptr);
  const FailScore& fs = failtext->state().score;
  fmt::print("failtext: {} scored, {} abstained, log loss {:.4f} against the base rate's {:.4f}\n", fs.scored,
             fs.abstained, fs.scored ? fs.logloss / static_cast<double>(fs.scored) : NAN,
             fs.scored ? fs.base_logloss / static_cast<double>(fs.scored) : NAN);
  ASSERT_GT(fs.scored, 20u);
  EXPECT_LT(fs.logloss, fs.base_logloss);
}

}  // namespace
}  // namespace halvorix::brain::truth_stream_test
