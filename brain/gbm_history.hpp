#pragma once
// What the gradient-boosted trees model remembers between facts, and the
// rows it trains on: per change what it touched, per decision what it
// quoted, the last outcome of each check on each change, the last queue
// depth, running figures per check and per check on a backend, and the
// feature row of a run built from all of that as of the run's start.
//
// Composite keys join texts with one NUL byte: the check key is
// repo NUL check, the place key repo NUL check NUL backend, the outcome key
// repo NUL check NUL change.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "brain/decision.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

inline constexpr size_t kGbmTouchedCap = 4096;
inline constexpr size_t kGbmDecidedCap = 4096;
inline constexpr size_t kGbmOutcomesCap = 8192;
inline constexpr size_t kGbmNumeric = 14;
inline constexpr size_t kGbmIndicators = 64;
inline constexpr size_t kGbmFeatures = kGbmNumeric + kGbmIndicators;

// A map bounded by first insertion: the oldest-inserted keys go first, however
// recently they were replaced.
template <class V>
struct GbmRecent {
  std::map<std::string, V> map;
  std::deque<std::string> order;  // oldest first
  friend bool operator==(const GbmRecent&, const GbmRecent&) = default;
};

// What one change touches.
struct GbmTouch {
  uint64_t paths = 0;
  std::optional<uint64_t> hunks;
  std::vector<uint16_t> on;  // path classes 0..31, ascending, distinct
  friend bool operator==(const GbmTouch&, const GbmTouch&) = default;
};

// One remembered decision: the change it was about and each backend's quote.
struct GbmDecided {
  std::string change;
  std::map<std::string, double> quotes;
  friend bool operator==(const GbmDecided&, const GbmDecided&) = default;
};

// Running figures of one check of one repo.
struct GbmCheck {
  uint64_t runs = 0;
  double sum = 0;  // of the timed runs' log seconds
  uint64_t timed = 0;
  std::optional<double> green;
  std::optional<double> flake;
  friend bool operator==(const GbmCheck&, const GbmCheck&) = default;
};

// Running figures of one check of one repo on one backend.
struct GbmHere {
  uint64_t runs = 0;
  std::optional<double> last;  // log seconds of the last timed run
  std::optional<double> judged;
  std::optional<Size> size;
  friend bool operator==(const GbmHere&, const GbmHere&) = default;
};

struct GbmHistory {
  GbmRecent<GbmTouch> touched;
  GbmRecent<GbmDecided> decided;
  GbmRecent<bool> outcomes;
  std::optional<uint64_t> queue;
  std::map<std::string, GbmCheck> checks;
  std::map<std::string, GbmHere> here;
  friend bool operator==(const GbmHistory&, const GbmHistory&) = default;
};

// One run's features as of its start, and its targets once it has ended.
struct GbmRow {
  std::vector<double> num;   // the 14 numeric features
  std::vector<uint16_t> on;  // the indicators that are on, ascending, distinct
  std::optional<double> secs;
  bool judged = false;
  std::optional<bool> green;
  friend bool operator==(const GbmRow&, const GbmRow&) = default;
};

enum class RunEnd : uint8_t { none = 0, green = 1, red = 2 };

// A finished run to fold into the history.
struct GbmRunNote {
  std::string_view repo;
  std::string_view check;
  std::string_view backend;
  std::string_view change;
  std::optional<double> ln_secs;  // when its seconds are known
  bool judged = false;
  RunEnd end = RunEnd::none;
  std::optional<Size> size;
};

// A run to describe: finished (as of its start) or planned.
struct GbmRunAsk {
  std::string_view repo;
  std::string_view check;
  std::string_view backend;
  std::string_view change;
  uint64_t start = 0;
  std::optional<Size> size;
  std::optional<double> quote;  // the seconds its backend quoted
};

// What a decision remembered of a backend.
struct GbmQuote {
  std::optional<std::string> change;  // none when unknown or empty
  std::optional<double> quote;
};

// Records what a change touched; nothing for an empty change.
void history_touch(GbmHistory& h, std::string_view change, std::vector<uint16_t> classes, uint64_t paths,
                   std::optional<uint64_t> hunks);
// Remembers a decision; nothing for an empty id.
void history_decided(GbmHistory& h, std::string_view decision, std::string change,
                     std::map<std::string, double> quotes);
GbmQuote history_quote(const GbmHistory& h, std::string_view decision, std::string_view backend);
// Folds one finished run into checks, outcomes and here.
void history_note_run(GbmHistory& h, const GbmRunNote& run);
// The run's row from the history as it stands: features only, no targets.
GbmRow history_row(const GbmHistory& h, const GbmRunAsk& run);
// The 78 floats the trees read: num at 0..13, 1 at 14 + each indicator below 64.
std::vector<double> row_vector(const GbmRow& row);
// Each backend of the repo's check with its figures, in key order.
std::vector<std::pair<std::string, const GbmHere*>> history_here_list(const GbmHistory& h, std::string_view repo,
                                                                     std::string_view check);

nlohmann::json json_from_history(const GbmHistory& h);
nlohmann::json json_from_row(const GbmRow& r);

Result<GbmHistory> read_history(nlohmann::json v);
Result<GbmRecent<GbmTouch>> read_recent_touches(nlohmann::json v);
Result<GbmRecent<GbmDecided>> read_recent_decisions(nlohmann::json v);
Result<GbmRecent<bool>> read_recent_outcomes(nlohmann::json v);
Result<GbmTouch> read_touch(nlohmann::json v);
Result<GbmDecided> read_history_decided(nlohmann::json v);
Result<GbmCheck> read_history_check(nlohmann::json v);
Result<GbmHere> read_here(nlohmann::json v);
Result<GbmRow> read_row(nlohmann::json v);

}  // namespace halvorix::brain

template <class V>
struct halvorix::base::Shape<halvorix::brain::GbmRecent<V>> {
  using R = halvorix::brain::GbmRecent<V>;
  static constexpr std::string_view name = "Recent";
  static constexpr auto keys = KeyList{key("map", &R::map, must), key("order", &R::order, must)};
};

HX_BRAIN_SHAPE(GbmTouch, "Touch", key("paths", &R::paths, must), key("hunks", &R::hunks), key("on", &R::on, must));
HX_BRAIN_SHAPE(GbmDecided, "Decided", key("change", &R::change, must), key("quotes", &R::quotes, must));
HX_BRAIN_SHAPE(GbmCheck, "Check", key("runs", &R::runs, must), key("sum", &R::sum, must),
               key("timed", &R::timed, must), key("green", &R::green), key("flake", &R::flake));
HX_BRAIN_SHAPE(GbmHere, "Here", key("runs", &R::runs, must), key("last", &R::last), key("judged", &R::judged),
               key("size", &R::size));
HX_BRAIN_SHAPE(GbmHistory, "History", key("touched", &R::touched, must), key("decided", &R::decided, must),
               key("outcomes", &R::outcomes, must), key("queue", &R::queue), key("checks", &R::checks, must),
               key("here", &R::here, must));
HX_BRAIN_SHAPE(GbmRow, "Row", key("num", &R::num, must), key("on", &R::on, must),
               key("secs", &R::secs, halvorix::base::omit_empty), key("judged", &R::judged),
               key("green", &R::green, halvorix::base::omit_empty));
