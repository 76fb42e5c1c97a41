/*
 * Ranks the failure signatures that no fix covers by what they cost over all tenants, and drafts
 * an issue for each. rank_fix_candidates adds up every tenant's statistics per fingerprint, scores
 * the totals, sorts them and returns a JSON document. All sums and products stop at the largest
 * 64-bit value, so a huge total stays at the top instead of wrapping round to a small one.
 */
#include "core/fix_candidates.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/signature_stats.hpp"

namespace halvorix::core {

namespace detail_fix_candidates {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Compares against the room left before adding, as the sum itself could already have wrapped.
uint64_t sum_capped(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }
// The test for zero guards the division; a zero factor gives 0.
uint64_t product_capped(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

// A fix that no fixer covers and no configuration line avoids.
bool uncovered(const SignatureStats& s) { return s.fix != "fixable" && s.fix != "suggest"; }

}  // namespace detail_fix_candidates

// The title depends on the fingerprint alone and stays the same while the figures grow. The two
// blanks before some line ends are Markdown line breaks.
nlohmann::json candidate_issue(const std::string& fingerprint, const std::vector<std::string>& examples,
                               uint64_t occurrences, uint64_t minutes_lost, uint64_t tenants, uint64_t score) {
  std::string quoted;
  for (const std::string& e : examples) quoted += fmt::format("```\n{}\n```\n", e);
  nlohmann::json issue = nlohmann::json::object();
  issue["body"] = fmt::format(
      "Signature: `{}`\n\nOccurrences: {}  \nMinutes lost: {}  \nTenants hit: {}  \n"
      "Score (occurrences x minutes x tenants): {}\n\nRedacted examples:\n{}",
      fingerprint, occurrences, minutes_lost, tenants, score, quoted);
  issue["label"] = "autofix-candidate";
  issue["title"] = fmt::format("autofix candidate: {}", fingerprint);
  return issue;
}

nlohmann::json rank_fix_candidates(const std::vector<TenantFacts>& tenants, uint64_t min_score) {
  using namespace detail_fix_candidates;
  std::map<std::string, CandidateTotals> totals;
  for (const auto& [tenant, facts] : tenants) {
    for (const auto& [fingerprint, s] : signature_stats(facts)) {
      // Decided for each tenant's statistics separately: a fingerprint covered for one tenant
      // still gathers the figures of those where it is not.
      if (!uncovered(s)) continue;
      CandidateTotals& t = totals[fingerprint];
      t.occurrences = sum_capped(t.occurrences, s.occurrences);
      t.minutes_lost = sum_capped(t.minutes_lost, s.minutes_lost);
      // Changes are counted per tenant and then added, so equal change names under two tenants
      // count as two.
      t.changes = sum_capped(t.changes, s.changes.size());
      t.failure_class = s.failure_class;
      t.tenants.insert(tenant);
      for (const std::string& sample : s.samples) {
        // The limit holds for the fingerprint over all tenants, so the tenants listed first supply
        // the examples.
        if (t.examples.size() >= 3) break;
        t.examples.push_back(sample);
      }
    }
  }

  std::vector<std::pair<uint64_t, nlohmann::json>> ranked;
  for (const auto& [fingerprint, t] : totals) {
    const uint64_t hit = t.tenants.size();
    // Zero minutes count as one, or a frequent failure without measured loss would score 0: 4
    // occurrences, 0 minutes and 3 tenants give 4 x 1 x 3 = 12. The reported minutes stay 0.
    const uint64_t score = product_capped(product_capped(t.occurrences, std::max<uint64_t>(t.minutes_lost, 1)), hit);
    nlohmann::json c = nlohmann::json::object();
    c["changes"] = t.changes;
    c["class"] = t.failure_class ? nlohmann::json(base::to_word(*t.failure_class)) : nlohmann::json(nullptr);
    c["examples"] = t.examples;
    // Only a mark for the caller: candidates below the minimum remain in the list.
    c["file"] = score >= min_score;
    c["issue"] = candidate_issue(fingerprint, t.examples, t.occurrences, t.minutes_lost, hit, score);
    c["minutes_lost"] = t.minutes_lost;
    c["occurrences"] = t.occurrences;
    c["score"] = score;
    c["signature"] = fingerprint;
    c["tenants"] = hit;
    ranked.emplace_back(score, std::move(c));
  }
  // Highest score first. The map delivered the fingerprints in byte order and a stable sort keeps
  // it among equal scores, so the same facts give the same document.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  nlohmann::json candidates = nlohmann::json::array();
  for (auto& [score, c] : ranked) candidates.push_back(std::move(c));
  nlohmann::json out = nlohmann::json::object();
  out["candidates"] = std::move(candidates);
  out["min_score"] = min_score;
  return out;
}

}  // namespace halvorix::core
