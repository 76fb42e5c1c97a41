#pragma once
// Sequential evidence that a challenger beats a champion: a mixture of seven
// Shiryaev-Roberts e-detectors betting on the normalised loss difference,
// and the paired record of one challenger against its champion, fed one
// scored unit at a time (live, replayed, and a placebo control). The board
// chooses the thresholds and what a verdict does to a seat.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "brain/record_types.hpp"

namespace halvorix::brain {

inline constexpr std::array<double, 7> kBetFractions{0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625, 0.0078125};

struct Detector {
  std::vector<double> r;  // one statistic per bet fraction; empty before the first update
  uint64_t n = 0;
  friend bool operator==(const Detector&, const Detector&) = default;
};

// The mean of the statistics (0 while empty).
double detector_value(const Detector& d);
void detector_update(Detector& d, double x);

struct Pair {
  uint64_t n = 0;
  uint64_t runs = 0;
  double sum_champion = 0;
  double sum_challenger = 0;
  Detector live;
  Detector replay;
  Detector placebo;
  std::optional<uint64_t> screened;
  std::optional<uint64_t> live_since;
  uint64_t replayed = 0;
  uint64_t live_units = 0;
  uint64_t since = 0;
  uint64_t last = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Thresholds {
  double confirm = 0;
  double replay_confirm = 0;
  double screen_after_week = 0;
};

// The phase in which a challenger won its seat: on live evidence, on
// replayed history, or screened on history and confirmed live.
enum class Phase : uint8_t { live = 0, replay = 1, confirmed = 2 };
// The phase's name as a JSON string.
nlohmann::json phase_value(Phase p);

enum class PairVerdict : uint8_t { live = 0, replay = 1, screened_week = 2, nothing = 255 };

struct PairObservation {
  bool placebo_fired = false;
  PairVerdict verdict = PairVerdict::nothing;
};

PairObservation pair_observe(Pair& p, uint64_t runs, bool replayed, uint64_t time, const Thresholds& th,
                             double champion_loss, double challenger_loss, double scale, double placebo_factor);

// One evidence entry per challenger, in name order: its units, runs,
// ln e-value beside ln(F x C x 365 x U), its phase counts and mean losses.
std::vector<nlohmann::json> challenger_evidence_entries(const std::map<std::string, Pair>& challengers,
                                                        double units_a_day, uint64_t challengers_count,
                                                        uint64_t factor);

}  // namespace halvorix::brain

template <>
struct halvorix::base::Words<halvorix::brain::Phase> {
  using P = halvorix::brain::Phase;
  static constexpr std::string_view name = "Phase";
  static constexpr std::array<std::pair<P, std::string_view>, 3> words{
      {{P::live, "live"}, {P::replay, "replay"}, {P::confirmed, "confirmed"}}};
};

HX_BRAIN_SHAPE(Detector, "Detector", key("r", &R::r, must), key("n", &R::n, must));
HX_BRAIN_SHAPE(Pair, "Pair", key("n", &R::n, must), key("runs", &R::runs),
               key("sum_champion", &R::sum_champion, must), key("sum_challenger", &R::sum_challenger, must),
               key("live", &R::live, must), key("replay", &R::replay, must), key("placebo", &R::placebo),
               key("screened", &R::screened), key("live_since", &R::live_since), key("replayed", &R::replayed),
               key("live_units", &R::live_units), key("since", &R::since), key("last", &R::last));
