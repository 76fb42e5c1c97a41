#pragma once
// What a "check_end" fact tells of a finished run, read the same way by every
// model and by the board: the class of its outcome, and what it says of the
// run's duration (exact, to the minute, only a lower bound with the reason
// the run ended early, or nothing).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/fact.hpp"

namespace halvorix::brain {

enum class OutcomeClass : uint8_t { red = 0, green = 1, error = 2 };
enum class CensorReason : uint8_t { superseded = 0, cancelled = 1, limit = 2, error = 3, hung = 4, infra = 5 };

struct DurationExact {
  double secs = 0;
  friend bool operator==(const DurationExact&, const DurationExact&) = default;
};
// More than `lower` and at most `upper` seconds: whole minutes.
struct DurationMinutes {
  double lower = 0;
  double upper = 0;
  friend bool operator==(const DurationMinutes&, const DurationMinutes&) = default;
};
// The run ended early after `secs`; its true duration is longer.
struct DurationAtLeast {
  double secs = 0;
  CensorReason reason = CensorReason::superseded;
  friend bool operator==(const DurationAtLeast&, const DurationAtLeast&) = default;
};

using DurationSeen = std::variant<DurationExact, DurationMinutes, DurationAtLeast, std::monostate>;

std::optional<OutcomeClass> check_outcome_class(const core::Fact& f);
DurationSeen check_duration_seen(const core::Fact& f);
// The data field "limit" when it is a finite number.
std::optional<double> fact_limit(const core::Fact& f);
// The seconds a run stopped at when it was stopped by the engine (a newer
// push, a cancel or its time limit): a lower bound of its duration that the
// baselines keep. None for any other end, an error, a hang or an infra stop.
std::optional<double> stopped_run_secs(const DurationSeen& d);
// A text field of a fact's data, as a view into it; empty when it is
// missing or not a string.
std::string_view fact_text(const core::Fact& f, std::string_view key);
// A data field that is a finite JSON number (integer or float), as a float.
std::optional<double> fact_data_number(const core::Fact& f, std::string_view key);

// The keys of a run's three levels, narrow to wide, as the baselines keep
// them: "{repo}|{check}|{backend}", "{repo}|{check}" and "{repo}". Each
// begins the one before it, so one text is cut down from the first to the
// last; `f` (level, key) is called for each until it returns true.
template <class F>
void for_each_level_key(std::string_view repo, std::string_view check, std::string_view backend, F&& f) {
  thread_local std::string key;
  key.assign(repo);
  const size_t repo_end = key.size();
  key.push_back('|');
  key.append(check);
  const size_t check_end = key.size();
  key.push_back('|');
  key.append(backend);
  if (f(size_t{0}, static_cast<const std::string&>(key))) return;
  key.resize(check_end);
  if (f(size_t{1}, static_cast<const std::string&>(key))) return;
  key.resize(repo_end);
  f(size_t{2}, static_cast<const std::string&>(key));
}

}  // namespace halvorix::brain
