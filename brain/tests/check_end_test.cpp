// What a run end tells: the outcome class and the duration seen, on the
// table of cases.

#include <gtest/gtest.h>

#include "brain/check_end.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain {
namespace {

// Feeds JSON texts through one-fact ends of a check and reads back two separate answers: which
// outcome class the end teaches, and what it reveals about the run's length. A length can be
// exact, a one-minute range, a lower bound with the reason the run was cut short, or nothing. Each
// text is wrapped as a core::Fact, with the kind defaulting to a check end, so a row needs only
// its data and the two expected values.
core::Fact run_end(std::string_view data, std::string kind = "check_end") {
  core::Fact f;
  f.kind = std::move(kind);
  f.data = testing::J(data);
  return f;
}

struct EndCase {
  std::string data;
  // Empty when the end passes no verdict, as for a superseded or cancelled run, an unknown
  // outcome, or a cache hit.
  std::optional<OutcomeClass> cls;
  DurationSeen seen;
};

TEST(CheckEnd, OutcomesAndDurations) {
  using C = CensorReason;
  // Whole minutes are a rounded-up length: 3 gives 120 to 180 seconds, and 2.7 is cut to 2 and
  // gives 60 to 120. A killed run keeps just the lower edge, so 4 minutes is at least 180, while 1
  // minute has a lower edge of 0 and says nothing. An error at 590 of 600 seconds counts as
  // hitting the limit; at 580 it does not.
  const std::vector<EndCase> cases{
      {R"({"outcome": "green", "seconds": 42})", OutcomeClass::green, DurationExact{42}},
      {R"({"outcome": "green", "minutes": 3})", OutcomeClass::green, DurationMinutes{120, 180}},
      {R"({"outcome": "green", "minutes": 1})", OutcomeClass::green, DurationMinutes{0, 60}},
      {R"({"outcome": "red", "minutes": 2.7})", OutcomeClass::red, DurationMinutes{60, 120}},
      {R"({"outcome": "green"})", OutcomeClass::green, std::monostate{}},
      {R"({"stop": "killed_limit", "seconds": 600, "outcome": "error"})", OutcomeClass::red,
       DurationAtLeast{600, C::limit}},
      {R"({"stop": "killed_limit", "minutes": 1})", OutcomeClass::red, std::monostate{}},
      {R"({"stop": "killed_limit", "minutes": 4})", OutcomeClass::red, DurationAtLeast{180, C::limit}},
      {R"({"stop": "superseded", "stop_detail": "fail_fast", "seconds": 30})", std::nullopt,
       DurationAtLeast{30, C::cancelled}},
      {R"({"stop": "superseded", "seconds": 30})", std::nullopt, DurationAtLeast{30, C::superseded}},
      {R"({"stop": "completed", "outcome": "green", "seconds": 0, "minutes": 5})", OutcomeClass::green,
       DurationMinutes{240, 300}},
      {R"({"outcome": "error", "seconds": 590, "limit": 600})", OutcomeClass::error, DurationAtLeast{590, C::limit}},
      {R"({"outcome": "error", "seconds": 580, "limit": 600})", OutcomeClass::error, DurationAtLeast{580, C::error}},
      {R"({"outcome": "error", "seconds": 590, "limit": 0})", OutcomeClass::error, DurationAtLeast{590, C::error}},
      {R"({"outcome": "error", "seconds": 590})", OutcomeClass::error, DurationAtLeast{590, C::error}},
      {R"({"outcome": "error"})", OutcomeClass::error, std::monostate{}},
      {R"({"outcome": "cancelled", "seconds": 12})", std::nullopt, DurationAtLeast{12, C::cancelled}},
      {R"({"outcome": "superseded", "seconds": 12})", std::nullopt, DurationAtLeast{12, C::superseded}},
      {R"({"outcome": "green", "seconds": "42"})", OutcomeClass::green, std::monostate{}},
      {R"({"outcome": "green", "seconds": -4})", OutcomeClass::green, std::monostate{}},
      {R"({"stop": "infra", "outcome": "green", "seconds": 9})", OutcomeClass::error, DurationAtLeast{9, C::infra}},
      {R"({"stop": "killed_hung", "outcome": "red", "seconds": 9})", OutcomeClass::error,
       DurationAtLeast{9, C::hung}},
      {R"({"stop": "weird", "outcome": "red", "seconds": 9.5})", OutcomeClass::red, DurationExact{9.5}},
      {R"({"outcome": "maybe", "seconds": 9})", std::nullopt, std::monostate{}},
      {R"({"kind": "hit", "outcome": "green", "seconds": 9})", std::nullopt, std::monostate{}},
      {R"({"kind": "agent", "outcome": "green", "seconds": 9})", std::nullopt, std::monostate{}},
      {R"(null)", std::nullopt, std::monostate{}},
  };
  for (const EndCase& c : cases) {
    const core::Fact f = run_end(c.data);
    EXPECT_EQ(check_outcome_class(f), c.cls) << c.data;
    // Both readings come from the same fact, and the printed text identifies the failing row.
    EXPECT_EQ(check_duration_seen(f), c.seen) << c.data;
  }
  // The data alone would give green and 42 seconds, so the fact's kind must be what stops both
  // readings.
  const core::Fact start = run_end(R"({"outcome": "green", "seconds": 42})", "check_start");
  EXPECT_EQ(check_outcome_class(start), std::nullopt);
  EXPECT_EQ(check_duration_seen(start), DurationSeen(std::monostate{}));
  EXPECT_EQ(fact_limit(run_end(R"({"limit": 600.5})")), 600.5);
  // A number inside a string is not converted, just as the string "42" gives no seconds above.
  EXPECT_EQ(fact_limit(run_end(R"({"limit": "600"})")), std::nullopt);
}

}  // namespace
}  // namespace halvorix::brain
