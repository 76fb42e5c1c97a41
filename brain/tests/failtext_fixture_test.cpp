// The failure-text flake classifier measured on a labelled fixture of
// failure texts of several test tools (timeouts, resets, ports in use, OOM
// kills, DNS failures and lost runners as flakes; assertions, compile, type
// and link errors, snapshots and lint as real failures): trained on the
// first part through the facts that label reds, scored on the rest.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brain/failtext.hpp"
#include "core/fact.hpp"

namespace halvorix::brain::failtext_fixture_test {
namespace {

struct Labelled {
  bool flaky = false;
  std::string shape;  // the kind of failure and the tool that wrote it
  std::string text;
};

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

std::vector<Labelled> read_fixture() {
  std::ifstream in(std::string(HALVORIX_BRAIN_FIXTURES) + "/failure_texts.tsv");
  std::vector<Labelled> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    EXPECT_NE(tab2, std::string::npos) << line;
    if (tab2 == std::string::npos) continue;
    const std::string label = line.substr(0, tab);
    EXPECT_TRUE(label == "flaky" || label == "real") << line;
    out.push_back({label == "flaky", line.substr(tab + 1, tab2 - tab - 1),
                   unescape(std::string_view(line).substr(tab2 + 1))});
  }
  return out;
}

core::Fact fact(std::string kind, uint64_t at, std::string change, nlohmann::json data) {
  core::Fact f;
  f.kind = std::move(kind);
  f.at = at;
  f.id = fmt::format("f-{:06}", at);
  f.repo = "acme/web";
  f.change = std::move(change);
  f.data = std::move(data);
  return f;
}

// One red and the fact that labels it: a green on the same head for a
// flake; a red verdict on the branch and a fix pushed to it for a real one.
void learn_labelled(FailTextModel& m, uint64_t& at, size_t i, const Labelled& l) {
  const std::string head = fmt::format("h{}", i), branch = fmt::format("b{}", i);
  m.learn(fact("signature", ++at, head, {{"failure", "red"}, {"sample", l.text}}));
  if (l.flaky) {
    m.learn(fact("verdict", ++at, head, {{"result", "green"}, {"branch", branch}}));
  } else {
    m.learn(fact("verdict", ++at, head, {{"result", "red"}, {"branch", branch}}));
    m.learn(fact("push", ++at, head + "-fix", {{"branch", branch}}));
  }
}

struct Measure {
  size_t tp = 0, fp = 0, fn = 0, tn = 0, abstained = 0;
  std::vector<std::string> real_called_flaky;
  double precision() const { return tp + fp == 0 ? 0 : static_cast<double>(tp) / static_cast<double>(tp + fp); }
  double recall() const { return tp + fn == 0 ? 0 : static_cast<double>(tp) / static_cast<double>(tp + fn); }
};

// A red is called flaky at even odds or above.
constexpr double kEven = 0.5;

// Trains a fresh model on `train` through labelling facts and scores `test`
// with the chance it gives each text.
Measure measure(FailTextModel& m, const std::vector<const Labelled*>& train, const std::vector<const Labelled*>& test,
                std::string_view what) {
  uint64_t at = 1'700'000'000;
  for (size_t i = 0; i < train.size(); ++i) learn_labelled(m, at, i, *train[i]);
  EXPECT_EQ(m.state().flake + m.state().real, static_cast<double>(train.size()));
  EXPECT_TRUE(m.state().pending.empty());
  Measure r;
  for (const Labelled* l : test) {
    const auto p = m.flake_chance(m.flake_evidence(failure_token_buckets(l->text)));
    if (!p) {
      ++r.abstained;
      continue;
    }
    const bool said = *p >= kEven;
    (said ? (l->flaky ? r.tp : r.fp) : (l->flaky ? r.fn : r.tn)) += 1;
    if (said && !l->flaky) r.real_called_flaky.push_back(fmt::format("{:.3f} {}: {}", *p, l->shape, l->text));
  }
  const FailScore& s = m.state().score;
  fmt::print("failtext, {}: trained on {} (prequential log loss {:.4f} against the base rate's {:.4f} over {} "
             "scored, {} abstained); {} held out: precision {:.3f}, recall {:.3f} (tp {}, fp {}, fn {}, tn {}, "
             "abstained {})\n",
             what, train.size(), s.scored ? s.logloss / static_cast<double>(s.scored) : 0.0,
             s.scored ? s.base_logloss / static_cast<double>(s.scored) : 0.0, s.scored, s.abstained, test.size(),
             r.precision(), r.recall(), r.tp, r.fp, r.fn, r.tn, r.abstained);
  return r;
}

TEST(FailTextFixture, PrecisionAndRecallOnHeldOutFailureTexts) {
  const std::vector<Labelled> all = read_fixture();
  ASSERT_GE(all.size(), 200u);
  size_t flaky = 0;
  for (const Labelled& l : all) flaky += l.flaky;
  ASSERT_GE(flaky, 80u);
  ASSERT_GE(all.size() - flaky, 80u);

  // Texts held out: the last two fifths, shapes it has seen with other
  // names, paths, ports and numbers.
  {
    std::vector<const Labelled*> train, test;
    for (size_t i = 0; i < all.size(); ++i) (i < all.size() * 3 / 5 ? train : test).push_back(&all[i]);
    FailTextModel m;
    const Measure r = measure(m, train, test, "texts held out");
    EXPECT_LT(m.state().score.logloss, m.state().score.base_logloss);
    EXPECT_EQ(r.abstained, 0u);
    EXPECT_GE(r.precision(), 0.9);
    EXPECT_GE(r.recall(), 0.8);
    EXPECT_TRUE(r.real_called_flaky.empty()) << fmt::format("{}", fmt::join(r.real_called_flaky, "\n"));

    // Whatever its chance, it decides nothing: it answers no decision type
    // and abstains on every question, so a red stays red until a second run
    // (a green on the same head) or a correction labels it.
    EXPECT_TRUE(m.answers().empty());
    for (DecisionType t : kDecisionTypes) {
      const auto g = m.guess(t, FailureQuestion{}, ModelSeed{});
      ASSERT_TRUE(g.has_value());
      EXPECT_FALSE(g->has_value());
    }
    // A flaky-looking red followed by a red verdict and a fix counts real.
    ASSERT_TRUE(all[0].flaky);
    const double real_before = m.state().real, flake_before = m.state().flake;
    uint64_t at = 1'800'000'000;
    learn_labelled(m, at, all.size(), Labelled{false, all[0].shape, all[0].text});
    EXPECT_EQ(m.state().real, real_before + 1);
    EXPECT_EQ(m.state().flake, flake_before);
  }

  // Shapes held out: every third kind of failure (in the order they first
  // appear) is never seen in training, so only the words the shapes share
  // (timed out, connection, assertion, error...) carry over.
  {
    std::vector<std::string> shapes;
    for (const Labelled& l : all)
      if (std::find(shapes.begin(), shapes.end(), l.shape) == shapes.end()) shapes.push_back(l.shape);
    std::set<std::string> unseen;
    for (size_t i = 2; i < shapes.size(); i += 3) unseen.insert(shapes[i]);
    std::vector<const Labelled*> train, test;
    for (const Labelled& l : all) (unseen.contains(l.shape) ? test : train).push_back(&l);
    FailTextModel m;
    const Measure r = measure(m, train, test, "shapes held out");
    EXPECT_EQ(r.abstained, 0u);
    EXPECT_GE(r.precision(), 0.8);
    EXPECT_GE(r.recall(), 0.5);
    for (const std::string& t : r.real_called_flaky) fmt::print("  real called flaky: {}\n", t);
  }
}

}  // namespace
}  // namespace halvorix::brain::failtext_fixture_test
