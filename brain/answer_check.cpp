/*
 * Holds an answer to the rules for its question and returns a message for the first rule it
 * breaks, or nothing when it passes. check_answer chooses the rules by decision type and refuses
 * an answer of the wrong kind. Place answers go offer by offer through check_place_guesses; there
 * and for a duration given in plain seconds, a positive quote also limits how far the guess may
 * stray.
 */
#include "brain/answer_check.hpp"

#include <cmath>

#include <fmt/format.h>

namespace halvorix::brain {

namespace detail_answer_check {

// The limit works both ways: against a quote of 10 s, guesses from 0.15625 s to 640 s pass.
constexpr double kQuoteFactor = 64;

std::string display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

std::string not_a_number(std::string_view label, double v) { return fmt::format("{} is not a number ({})", label, display(v)); }

std::optional<std::string> chance(std::string_view label, double p) {
  // This has to come first: NaN compares false with both bounds and would pass the range test
  // below.
  if (!std::isfinite(p)) return not_a_number(label, p);
  if (p < 0 || p > 1) return fmt::format("{} is not a chance ({})", label, display(p));
  return std::nullopt;
}

// The quote must be above zero, which both callers check before calling. A guess of zero seconds
// is refused whatever the quote.
std::optional<std::string> off_quote(double secs, std::string_view backend, double quote) {
  // Well inside the factor either way the logarithms need not be taken:
  // they could only agree.
  const double ratio = secs / quote;
  // The 1e-9 margins leave ratios at the very edge to the logarithm test, so rounding in the
  // division doesn't decide them. With 20 s against 10 s the ratio is 2 and the check ends here.
  if (secs > 0 && ratio > (1 / kQuoteFactor) * (1 + 1e-9) && ratio < kQuoteFactor * (1 - 1e-9)) return std::nullopt;
  if (secs > 0 && std::fabs(std::log(ratio)) <= std::log(kQuoteFactor)) return std::nullopt;
  return fmt::format("{:.1f} s on {} is over {}× off its quote of {:.1f} s", secs, backend, kQuoteFactor, quote);
}

std::string not_an_answer(DecisionType t) { return fmt::format("not an answer to `{}`", decision_type_word(t)); }

}  // namespace detail_answer_check

std::optional<std::string> check_place_guesses(std::span<const Offer> offers, std::span<const Guess> guesses) {
  using namespace detail_answer_check;
  // Guesses and offers are paired by index, so the counts must agree before the loop.
  if (guesses.size() != offers.size()) return fmt::format("{} guesses for {} offers", guesses.size(), offers.size());
  for (size_t i = 0; i < offers.size(); ++i) {
    const Offer& o = offers[i];
    const Guess& g = guesses[i];
    if (!std::isfinite(g.secs)) return not_a_number(fmt::format("seconds on {}", o.backend), g.secs);
    if (!std::isfinite(g.cost)) return not_a_number(fmt::format("cost on {}", o.backend), g.cost);
    if (g.secs < 0 || g.cost < 0) return fmt::format("a negative guess on {}", o.backend);
    // The label is made only for a message: a lawful guess formats nothing.
    if (!std::isfinite(g.p_judges) || g.p_judges < 0 || g.p_judges > 1)
      return chance(fmt::format("the chance it judges on {}", o.backend), g.p_judges);
    // An offer without a positive quote gives nothing to measure against, so its seconds need only
    // be finite and not negative.
    if (o.run_secs > 0)
      if (auto m = off_quote(g.secs, o.backend, o.run_secs)) return m;
  }
  return std::nullopt;
}

std::optional<std::string> check_answer(DecisionType type, const DecisionQuestion& question, const Answer& answer) {
  using namespace detail_answer_check;
  switch (type) {
    case DecisionType::place: {
      const auto* q = std::get_if<PlaceQuestion>(&question);
      const auto* a = std::get_if<OffersAnswer>(&answer.kind);
      if (!q || !a) return not_an_answer(type);
      if (auto m = check_place_guesses(q->offers, a->guesses)) return m;
      // The drawn list is optional, but when present it must pass too, and the prefix tells its
      // message from one about the guesses.
      if (a->drawn)
        if (auto m = check_place_guesses(q->offers, *a->drawn)) return "its draw: " + *m;
      return std::nullopt;
    }
    case DecisionType::duration: {
      const auto* q = std::get_if<RunQuestion>(&question);
      if (!q) return not_an_answer(type);
      if (const auto* s = std::get_if<SpreadAnswer>(&answer.kind)) {
        const std::array<double, 5> v{s->q.q10, s->q.q25, s->q.q50, s->q.q75, s->q.q90};
        bool good = true;
        // Equal neighbours are allowed. Negative values pass too, because BaselineModel gives its
        // spreads as logarithms, where anything under one second is below zero.
        for (size_t i = 0; i < 5; ++i) good = good && std::isfinite(v[i]) && (i == 0 || v[i - 1] <= v[i]);
        if (!good)
          return fmt::format("not a distribution of seconds ([{}, {}, {}, {}, {}])", display(v[0]), display(v[1]),
                             display(v[2]), display(v[3]), display(v[4]));
        return std::nullopt;
      }
      if (const auto* s = std::get_if<SecondsAnswer>(&answer.kind)) {
        if (!std::isfinite(s->secs)) return not_a_number("seconds", s->secs);
        if (s->secs < 0) return fmt::format("negative seconds ({})", display(s->secs));
        if (q->quote && *q->quote > 0) return off_quote(s->secs, q->backend, *q->quote);
        return std::nullopt;
      }
      return not_an_answer(type);
    }
    case DecisionType::class_: {
      const auto* a = std::get_if<ClassAnswer>(&answer.kind);
      if (!std::holds_alternative<FailureQuestion>(question) || !a) return not_an_answer(type);
      // An empty sum is -0, as the message shows it.
      double sum = -0.0;
      // Each chance is checked before it is added, so NaN cannot reach the sum. With no chances
      // the sum stays -0 and is refused.
      for (const auto& [word, p] : a->chances) {
        if (auto m = chance(word, p)) return m;
        sum += p;
      }
      // The tolerance absorbs rounding from adding fractions.
      if (std::fabs(sum - 1) > 1e-6) return fmt::format("class chances sum to {}", display(sum));
      return std::nullopt;
    }
    // Only the answer is examined here; the question may be of any kind.
    case DecisionType::green:
    case DecisionType::value: {
      const auto* a = std::get_if<ChanceAnswer>(&answer.kind);
      if (!a) return not_an_answer(type);
      return chance("the chance", a->p);
    }
  }
  return not_an_answer(type);
}

}  // namespace halvorix::brain
