/*
 * Turns the per-signature statistics of a list of facts into one JSON object with three ranked
 * lists. Each signature becomes one row, which goes into one list chosen by its fix word, its
 * class and the two settings. The lists are ranked after the last row is in, and the settings are
 * returned beside them.
 */
#include "core/autofix_report.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/signature_stats.hpp"
#include "core/summary_rank.hpp"

namespace halvorix::core {

std::string signature_label(std::optional<FailureClass> failure_class, bool on, bool strict) {
  const FailureClass cls = failure_class.value_or(FailureClass::yours);
  if (cls == FailureClass::us) return "Halvorix issue, fixed";
  if (cls == FailureClass::grey && !strict) return "grey: we covered this";
  return fmt::format("your CI: autofix {}", on ? "on" : "off");
}

nlohmann::json autofix_report(const std::vector<Fact>& facts, bool on, bool strict) {
  nlohmann::json fixed = nlohmann::json::array(), could_fix = nlohmann::json::array(),
                 not_yet = nlohmann::json::array();
  for (const auto& [fingerprint, s] : signature_stats(facts)) {
    const FailureClass cls = s.failure_class.value_or(FailureClass::yours);
    nlohmann::json row = nlohmann::json::object();
    row["changes"] = s.changes.size();
    row["class"] = base::to_word(cls);
    row["feedback"] = {{"right", s.right}, {"wrong", s.wrong}};
    row["label"] = signature_label(cls, on, strict);
    row["minutes_avoidable"] = s.minutes_avoidable;
    row["minutes_caught"] = s.minutes_caught;
    row["minutes_lost"] = s.minutes_lost;
    row["minutes_open"] = s.minutes_open;
    row["minutes_wasted"] = s.minutes_wasted;
    row["occurrences"] = s.occurrences;
    row["sample"] = s.samples;
    row["signature"] = fingerprint;
    const std::string fix = s.fix.value_or("none");
    // Grey is the tenant's own under strict and not otherwise, the same split signature_label
    // makes.
    const bool own = cls == FailureClass::yours || (cls == FailureClass::grey && strict);
    // With autofix off, a fixable grey row still counts as fixed when strict is off; under strict
    // it goes to could_fix.
    if (fix == "fixable" && (on || !own)) {
      row["what"] = "a fixer covers it";
      fixed.push_back(std::move(row));
    } else if (fix == "fixable" || fix == "suggest") {
      // A fixable row gets here just when autofix is off and the failure is the tenant's own, so
      // the switch is what it lacks. A suggest row names its line, or null without one.
      row["turn_on"] = fix == "fixable" ? nlohmann::json("autofix: on")
                       : s.line         ? nlohmann::json(*s.line)
                                        : nlohmann::json(nullptr);
      row["minutes_saved"] = s.minutes_lost;
      could_fix.push_back(std::move(row));
    } else {
      // Rows with no fix word, or one other than fixable and suggest, end here.
      row["note"] = s.minutes_wasted == 0 ? "not fixable by Halvorix (needs the author)" : "on our roadmap";
      not_yet.push_back(std::move(row));
    }
  }
  rank_by_waste(fixed);
  rank_by_waste(could_fix);
  rank_by_waste(not_yet);
  return {{"autofix", on}, {"could_fix", std::move(could_fix)}, {"fixed", std::move(fixed)},
          {"not_yet", std::move(not_yet)}, {"strict", strict}};
}

}  // namespace halvorix::core
