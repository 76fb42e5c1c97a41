/*
 * Checks how failure facts from several tenants are ranked into a backlog of fix candidates.
 * Helper-built facts go into rank_fix_candidates with a minimum score, and the returned JSON is
 * searched by fingerprint for the entry under test. The score is occurrences times minutes lost
 * times tenants hit, with zero minutes counted as one, and an entry is due for filing once it
 * reaches the minimum. The later cases pin the order of the list and the exact text of the issue
 * that would be filed.
 */
#include "core/fix_candidates.hpp"

#include <limits>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorix::core::fix_candidates_test {

using nlohmann::json;

// `n` signature facts of one fingerprint, each of its own change, worth
// `minutes` together.
std::vector<Fact> met(std::string_view tenant, std::string fingerprint, int n, uint64_t minutes,
                      json extra = json::object()) {
  // Static, so that numbering runs on across calls: two calls for one tenant still give different
  // changes, which the distinct change count of 6 further down relies on.
  static int changes = 0;
  std::vector<Fact> out;
  for (int i = 0; i < n; ++i) {
    Fact f = fact_with_change(new_fact("signature", 100 + i), fmt::format("{}-{}", tenant, ++changes));
    // Only the first fact carries the minutes, so the sum over the n facts is exactly `minutes`,
    // whatever n is.
    f.data = {{"failure", "red"}, {"fingerprint", fingerprint}, {"class", "yours"}, {"fix", "none"},
              {"minutes_lost", i == 0 ? minutes : 0}};
    // Applied last, so a key in `extra` replaces the default above it, as the tests do with `fix`,
    // `class` and `minutes_lost`'s neighbours.
    f.data.update(extra);
    out.push_back(std::move(f));
  }
  return out;
}
std::vector<Fact> operator+(std::vector<Fact> a, const std::vector<Fact>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pointer leads into `backlog`, so callers keep the backlog in a named variable; one taken
// from a temporary would dangle. Null means that no candidate has the fingerprint.
const json* candidate(const json& backlog, std::string_view fingerprint) {
  for (const json& c : backlog["candidates"])
    if (c["signature"] == fingerprint) return &c;
  return nullptr;
}

TEST(FixCandidates, ScoresFileAndOrder) {
  EXPECT_EQ(rank_fix_candidates({}, 50), json::parse(R"({"candidates": [], "min_score": 50})"));
  // A tenant whose facts hold no signature adds no candidate, and the minimum passed in is echoed
  // in the result.
  EXPECT_EQ(rank_fix_candidates({{"acme", {new_fact("push", 1)}}}, 7), json::parse(R"({"candidates": [], "min_score": 7})"));

  struct Case {
    const char* what;
    std::vector<TenantFacts> tenants;
    uint64_t score;
    bool file;
  };
  // Worked scores: 5 x 1 x 1 = 5; two tenants give 10 occurrences x 24 minutes x 2 = 480; 5 x 10 =
  // 50 meets the minimum, 7 x 7 = 49 misses it. In the last case about 2^63 minutes times 3
  // occurrences would overflow 64 bits, so the score stays at the maximum instead of wrapping to a
  // small number.
  const Case cases[] = {
      {"no minutes count as one", {{"acme", met("acme", "timeout", 5, 0)}}, 5, false},
      {"over two tenants", {{"acme", met("acme", "timeout", 5, 12)}, {"beta", met("beta", "timeout", 5, 12)}},
       10 * 24 * 2, true},
      {"exactly the minimum is due", {{"acme", met("acme", "timeout", 5, 10)}}, 50, true},
      {"one below is not", {{"acme", met("acme", "timeout", 7, 7)}}, 49, false},
      {"the product stops at the largest number",
       {{"acme", met("acme", "timeout", 2, std::numeric_limits<uint64_t>::max() / 2)},
        {"beta", met("beta", "timeout", 1, 5)}},
       std::numeric_limits<uint64_t>::max(), true},
  };
  for (const Case& c : cases) {
    json backlog = rank_fix_candidates(c.tenants, 50);
    const json* got = candidate(backlog, "timeout");
    ASSERT_NE(got, nullptr) << c.what;
    EXPECT_EQ((*got)["score"], c.score) << c.what;
    EXPECT_EQ((*got)["file"], c.file) << c.what;
  }

  // Fixed and suggested failures never appear; the rest rank by score,
  // highest first, equal scores in fingerprint order.
  json backlog = rank_fix_candidates(
      {{"acme", met("acme", "lockfile-conflict", 9, 9, {{"fix", "fixable"}, {"class", "us"}}) +
                    met("acme", "config:run-as", 9, 9, {{"fix", "suggest"}, {"line", "run_as: root"}}) +
                    met("acme", "zeta", 2, 1) + met("acme", "alpha", 2, 1) + met("acme", "mid", 3, 1) +
                    met("acme", "no-fix-word", 1, 1, {{"fix", json()}})}},
      50);
  std::vector<std::string> order;
  for (const json& c : backlog["candidates"]) order.push_back(c["signature"]);
  // mid scores 3, alpha and zeta 2 each, no-fix-word 1. The two dropped failures would have led
  // with 9 x 9 = 81. A null `fix` does not exclude a failure.
  EXPECT_EQ(order, (std::vector<std::string>{"mid", "alpha", "zeta", "no-fix-word"}));
}

TEST(FixCandidates, TotalsExamplesClassAndTheIssue) {
  // Two occurrences of 3 minutes per tenant, each with its own sample text; three tenants make 6 x
  // 18 x 3 = 324.
  auto sampled = [](std::string_view tenant, std::string cls) {
    return met(tenant, "timeout", 1, 3, {{"sample", fmt::format("{} one", tenant)}, {"class", cls}}) +
           met(tenant, "timeout", 1, 3, {{"sample", fmt::format("{} two", tenant)}, {"class", cls}});
  };
  json backlog =
      rank_fix_candidates({{"acme", sampled("acme", "us")}, {"beta", sampled("beta", "grey")},
                           {"gamma", sampled("gamma", "yours")}},
                          50);
  const json* got = candidate(backlog, "timeout");
  ASSERT_NE(got, nullptr);
  // Two spaces before a newline are a Markdown hard break, so they must stay. Examples stop at
  // three, in tenant order, which leaves out beta's second and both of gamma's.
  const std::string body =
      "Signature: `timeout`\n\nOccurrences: 6  \nMinutes lost: 18  \nTenants hit: 3  \n"
      "Score (occurrences x minutes x tenants): 324\n\nRedacted examples:\n"
      "```\nacme one\n```\n```\nacme two\n```\n```\nbeta one\n```\n";
  EXPECT_EQ(*got, json({{"changes", 6},
                        {"class", "yours"},
                        {"examples", {"acme one", "acme two", "beta one"}},
                        {"file", true},
                        {"issue",
                         {{"body", body}, {"label", "autofix-candidate"}, {"title", "autofix candidate: timeout"}}},
                        {"minutes_lost", 18},
                        {"occurrences", 6},
                        {"score", 324},
                        {"signature", "timeout"},
                        {"tenants", 3}}));

  // The last tenant's unknown class is null, whatever came before it.
  json unknown = rank_fix_candidates({{"acme", met("acme", "oom", 1, 1, {{"class", "grey"}})},
                                      {"beta", met("beta", "oom", 1, 1, {{"class", "Grey"}})}},
                                     50);
  // Class words are matched with case, so `Grey` is unknown and replaces the valid `grey` of the
  // first tenant with null.
  EXPECT_EQ((*candidate(unknown, "oom"))["class"], nullptr);

  // The minutes are printed as passed, 0 here, even though the score counts them as one. With no
  // examples the heading still ends the body.
  EXPECT_EQ(candidate_issue("oom", {}, 1, 0, 1, 1)["body"],
            "Signature: `oom`\n\nOccurrences: 1  \nMinutes lost: 0  \nTenants hit: 1  \n"
            "Score (occurrences x minutes x tenants): 1\n\nRedacted examples:\n");
}

}  // namespace halvorix::core::fix_candidates_test
