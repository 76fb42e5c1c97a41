/*
 * Reads a finished run's fact into an outcome class and a statement about its duration. Both
 * readings first turn away facts that are no usable check end, then look at how the run stopped,
 * and turn to the reported outcome where the stop does not settle the matter. The small field
 * readers return nothing for a missing or wrongly typed field, so malformed data leads to a weaker
 * answer and not to an error.
 */
#include "brain/check_end.hpp"

#include <cmath>

namespace halvorix::brain {

namespace detail_check_end {

// The fact's own kind and the "kind" field inside its data are two different things: the first
// must be check_end, and the second must not be agent or hit.
bool unusable(const core::Fact& f) {
  if (f.kind != "check_end") return true;
  const std::string_view kind = fact_text(f, "kind");
  return kind == "agent" || kind == "hit";
}

}  // namespace detail_check_end

// The view points into the fact's data, so the fact must outlive it and stay unchanged meanwhile.
std::string_view fact_text(const core::Fact& f, std::string_view key) {
  if (!f.data.is_object()) return {};
  auto it = f.data.find(key);
  if (it == f.data.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::optional<double> fact_data_number(const core::Fact& f, std::string_view key) {
  if (!f.data.is_object()) return std::nullopt;
  auto it = f.data.find(key);
  if (it == f.data.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> stopped_run_secs(const DurationSeen& d) {
  const auto* a = std::get_if<DurationAtLeast>(&d);
  if (!a) return std::nullopt;
  if (a->reason != CensorReason::superseded && a->reason != CensorReason::cancelled && a->reason != CensorReason::limit)
    return std::nullopt;
  return a->secs;
}

std::optional<double> fact_limit(const core::Fact& f) { return fact_data_number(f, "limit"); }

// The stop reason outranks the outcome. A killed_limit run that reports error is red, and a
// superseded run that reports green has no class.
std::optional<OutcomeClass> check_outcome_class(const core::Fact& f) {
  if (detail_check_end::unusable(f)) return std::nullopt;
  const std::string_view stop = fact_text(f, "stop");
  if (stop == "infra") return OutcomeClass::error;
  if (stop == "superseded") return std::nullopt;
  if (stop == "killed_hung") return OutcomeClass::error;
  if (stop == "killed_limit") return OutcomeClass::red;
  const std::string_view outcome = fact_text(f, "outcome");
  if (outcome == "red") return OutcomeClass::red;
  if (outcome == "green") return OutcomeClass::green;
  if (outcome == "error") return OutcomeClass::error;
  return std::nullopt;
}

DurationSeen check_duration_seen(const core::Fact& f) {
  if (detail_check_end::unusable(f)) return std::monostate{};
  // Missing seconds become 0, which the tests below treat as not known.
  const double s = fact_data_number(f, "seconds").value_or(0);
  const std::optional<double> minutes = fact_data_number(f, "minutes");
  const double m = minutes ? std::floor(*minutes) : 0;
  // Gives a lower bound, from the seconds if there are any and otherwise from the minutes less
  // one: 5 minutes give 240 seconds. One minute would give a bound of 0, which says nothing, so at
  // least 2 are needed.
  auto bound = [&](CensorReason reason) -> DurationSeen {
    if (s > 0) return DurationAtLeast{s, reason};
    if (m >= 2) return DurationAtLeast{(m - 1) * 60, reason};
    return std::monostate{};
  };
  const std::string_view stop = fact_text(f, "stop");
  const std::string_view outcome = fact_text(f, "outcome");
  if (stop == "infra") return bound(CensorReason::infra);
  if (stop == "completed") {
    // A completed run without seconds, or with another outcome, falls through to the outcome rules
    // below, where its minutes may still serve.
    if ((outcome == "red" || outcome == "green") && s > 0) return DurationExact{s};
  } else if (stop == "superseded") {
    return bound(fact_text(f, "stop_detail") == "fail_fast" ? CensorReason::cancelled
                                                                       : CensorReason::superseded);
  } else if (stop == "killed_hung") {
    return bound(CensorReason::hung);
  } else if (stop == "killed_limit") {
    return bound(CensorReason::limit);
  }
  if (outcome == "red" || outcome == "green") {
    if (s > 0) return DurationExact{s};
    // 3 minutes mean more than 120 and at most 180 seconds.
    if (m >= 1) return DurationMinutes{(m - 1) * 60, m * 60};
    return std::monostate{};
  }
  if (outcome == "error") {
    if (s <= 0) return std::monostate{};
    const std::optional<double> limit = fact_limit(f);
    // An error this close to the limit is taken as the limit ending the run. With a limit of 600
    // the line is at 582 seconds: 590 is a limit stop, which stopped_run_secs keeps, while 500 is
    // an error, which it drops.
    if (limit && *limit > 0 && s >= 0.97 * *limit) return DurationAtLeast{s, CensorReason::limit};
    return DurationAtLeast{s, CensorReason::error};
  }
  if (outcome == "cancelled") return bound(CensorReason::cancelled);
  if (outcome == "superseded") return bound(CensorReason::superseded);
  return std::monostate{};
}

}  // namespace halvorix::brain
