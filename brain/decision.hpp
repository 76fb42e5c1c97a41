#pragma once
// What crosses the model interface: the five decision types, the questions a
// model is asked, the offers a run may be placed on, the answers a model
// gives, its card and its estimate of a check's next run; with the JSON forms
// of those that travel (in facts, statuses and the brain's state file).
// Units: seconds, micro-dollars, dollars an hour.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "brain/score.hpp"

namespace halvorix::base {
class JsonIn;
}

namespace halvorix::brain {

class TextOut;

// ---- decision types -------------------------------------------------------

enum class DecisionType : uint8_t { place = 0, duration = 1, green = 2, class_ = 3, value = 4 };
inline constexpr std::array<DecisionType, 5> kDecisionTypes{DecisionType::place, DecisionType::duration,
                                                            DecisionType::green, DecisionType::class_,
                                                            DecisionType::value};

std::string_view decision_type_word(DecisionType t);
// The type whose word is exactly `name` (case counts), or none.
std::optional<DecisionType> decision_type_from_name(std::string_view name);
// The same match, refused with the unknown-variant text listing the five.
Result<DecisionType> decision_type_variant(std::string_view name);
nlohmann::json json_from_question(DecisionType t);
void write_json_decision_type(TextOut& o, DecisionType t);
// An optional type: null when absent.
void write_json_opt_decision_type(TextOut& o, std::optional<DecisionType> t);
Result<DecisionType> decision_type_from_json(const nlohmann::json& v);
// One type read straight from text: its name as a string, or an object of
// that one name with null.
Result<DecisionType> read_decision_type_text(base::JsonIn& in);

// ---- machines -------------------------------------------------------------

enum class Size : uint8_t { small = 0, medium = 1, large = 2, xlarge = 3, gpu = 4 };
enum class Market : uint8_t { on_demand = 0, spot = 1 };

// The size word; any code beyond the table is "gpu".
std::string_view size_word(Size s);
// "small" 0 .. "gpu" 4; any other text none.
std::optional<Size> size_from_word(std::string_view w);
nlohmann::json json_from_size(Size s);
Result<Size> size_from_json(const nlohmann::json& v);
Result<Market> market_from_json(const nlohmann::json& v);
// The exact name's variant, or the unknown-variant text listing the names.
Result<Size> size_variant(std::string_view name);
Result<Market> market_variant(std::string_view name);
// Read straight from text, as read_decision_type_text.
Result<Size> read_size_text(base::JsonIn& in);
Result<Market> read_market_text(base::JsonIn& in);
// A field of a record written as compact text: the key, then the name.
void write_json_field_size(TextOut& o, std::string_view key, Size s);
void write_json_field_market(TextOut& o, std::string_view key, Market m);

// ---- offers and guesses ---------------------------------------------------

// A place a run may be put on, as a backend offers it.
struct Offer {
  std::string backend;
  Size size = Size::medium;
  uint64_t memory = 0;
  double start_latency = 0;  // seconds before a run can start there
  double run_secs = 0;       // the backend's own quote of the run
  uint64_t cost = 0;         // a run's fixed price, micro-dollars
  uint32_t vcpus = 0;
  bool ephemeral = false;
  uint64_t price_per_min = 0;  // micro-dollars; 0: not priced by the minute
  uint64_t min_billed_secs = 0;
  bool warm = false;
  Market market = Market::on_demand;
  double interruptions_per_hour = 0;
  double observed_hours = 0;
  bool price_unknown = false;
  friend bool operator==(const Offer&, const Offer&) = default;
};

// One model's prediction for one offer.
struct Guess {
  double secs = 0;
  double cost = 0;      // micro-dollars
  double p_judges = 0;  // chance the run gives a verdict at all
  friend bool operator==(const Guess&, const Guess&) = default;
};

// The field number of an offer key (0 .. 14), or none for a key to ignore.
std::optional<size_t> offer_field_index(std::string_view key);
// Compact text in the field order; `price_unknown` only when set.
void offer_write_json(TextOut& o, const Offer& offer);
nlohmann::json offer_to_value(const Offer& offer);
Result<Offer> read_offer(const nlohmann::json& v);
// A list of offers: an array of offer records, whole or not at all.
Result<std::vector<Offer>> read_offers(const nlohmann::json& v);
nlohmann::json json_from_guess(const Guess& g);
void guess_write_json(TextOut& o, const Guess& g);
Result<Guess> read_guess(const nlohmann::json& v);
Result<std::vector<Guess>> read_guesses(const nlohmann::json& v);

// ---- the job a decision is about ------------------------------------------

struct Need {
  uint32_t vcpus = 0;
  uint64_t memory = 0;
  friend bool operator==(const Need&, const Need&) = default;
};

// What one run asks for.
struct Demand {
  double secs = 0;
  uint64_t memory = 0;
  uint64_t disk = 0;
  bool urgent = false;
  std::optional<double> cpus;
  bool steady = false;
  std::optional<double> p90;
  bool idle = false;
  std::optional<Need> need;
  friend bool operator==(const Demand&, const Demand&) = default;
};

// A dependency file of a job: its name and size in bytes.
struct LockFile {
  std::string name;
  uint64_t bytes = 0;
  friend bool operator==(const LockFile&, const LockFile&) = default;
};

struct DecisionJob {
  std::optional<uint64_t> budget_left;  // micro-dollars left today; none: no budget
  std::string change;                   // the head the run is for
  std::string check;
  Demand demand;
  std::vector<LockFile> lockfiles;
  std::string project;
  bool put_first = false;
  bool release = false;
  std::string repo;
  std::string script;
  std::string tenant;
  std::vector<std::string> warm_on;
  friend bool operator==(const DecisionJob&, const DecisionJob&) = default;
};

nlohmann::json json_from_need(const Need& n);
nlohmann::json json_from_demand(const Demand& d);
nlohmann::json decision_job_to_value(const DecisionJob& job);

// ---- questions ------------------------------------------------------------

struct PlaceQuestion {
  DecisionJob job;
  uint64_t at = 0;            // the decision's time
  std::vector<Offer> offers;  // in the order the host collected them
};

// The run question, for "duration" and "green".
struct RunQuestion {
  std::string repo;
  std::string check;
  std::string backend;
  std::string head;  // empty when the host has none
  Size size = Size::medium;
  std::optional<double> quote;  // the seconds the backend quoted
  std::optional<uint64_t> started;
};

// The failure question, for "class".
struct FailureQuestion {
  std::string failure;
  std::string rules_class;  // the class word the rules gave it
};

// The value question: is the project's (or repo's) time worth more than a
// trade-off's even price (dollars an hour, above 0)?
struct ValueQuestion {
  std::string project;
  std::string repo;
  double price = 0;
};

using DecisionQuestion = std::variant<PlaceQuestion, RunQuestion, FailureQuestion, ValueQuestion>;

// ---- answers --------------------------------------------------------------

// Place: one guess per offer (the summary), and optionally one drawn from
// the posterior with the decision's seed.
struct OffersAnswer {
  std::vector<Guess> guesses;
  std::optional<std::vector<Guess>> drawn;
};
struct SecondsAnswer {
  double secs = 0;
};
// A distribution of the natural log of the run's seconds.
struct SpreadAnswer {
  Quantiles q;
};
struct ChanceAnswer {
  double p = 0;
};
struct ClassAnswer {
  std::map<std::string, double> chances;
};

struct Answer {
  std::variant<OffersAnswer, SecondsAnswer, SpreadAnswer, ChanceAnswer, ClassAnswer> kind;
  std::string how;  // how the answer was made
};

// ---- cards and estimates --------------------------------------------------

struct CardRow {
  std::string_view kind;   // a fact kind
  std::string_view field;  // a field of that fact's data
  std::string_view why;
};

struct ModelCard {
  std::string_view question;
  std::string_view intended;
  std::vector<CardRow> data;
  std::string_view tuned_on;
  std::vector<std::string_view> limits;
};

// A model's estimate of a check's next run, for the times shown to people.
struct Estimate {
  std::string model;
  std::string why;
  std::optional<std::string> backend;
  double duration_secs = 0;
  double p_green = 0;
  double confidence = 0;
  bool champion = false;
  std::optional<Size> size;
  friend bool operator==(const Estimate&, const Estimate&) = default;
};

// Compact text with the keys model, champion, duration_secs, p_green,
// backend, size, why, confidence.
void estimate_write_json(TextOut& o, const Estimate& e);

// The watermark of the last fact learned.
struct Mark {
  uint64_t at = 0;
  std::string id;
  friend bool operator==(const Mark&, const Mark&) = default;
  friend auto operator<=>(const Mark&, const Mark&) = default;
};

void mark_write_json(TextOut& o, const Mark& m);
Result<Mark> read_mark(const nlohmann::json& v);

// Seconds as the brain's texts show them, rounded (halves away from zero,
// a negative as 0): "{}s" under a minute, else "{}m{:02}s".
std::string duration_text(double secs);
// The estimate of a model that answers with the median of a check's last
// runs and their share green.
Estimate median_estimate(std::string_view model, std::string_view repo, std::string_view check, double median_secs,
                         double p_green);

}  // namespace halvorix::brain

template <>
struct halvorix::base::Words<halvorix::brain::DecisionType> {
  using D = halvorix::brain::DecisionType;
  static constexpr std::string_view name = "DecisionType";
  static constexpr std::array<std::pair<D, std::string_view>, 5> words{{{D::place, "place"},
                                                                        {D::duration, "duration"},
                                                                        {D::green, "green"},
                                                                        {D::class_, "class"},
                                                                        {D::value, "value"}}};
};

template <>
struct halvorix::base::Words<halvorix::brain::Size> {
  using S = halvorix::brain::Size;
  static constexpr std::string_view name = "Size";
  static constexpr std::array<std::pair<S, std::string_view>, 5> words{
      {{S::small, "small"}, {S::medium, "medium"}, {S::large, "large"}, {S::xlarge, "xlarge"}, {S::gpu, "gpu"}}};
};

template <>
struct halvorix::base::Words<halvorix::brain::Market> {
  using M = halvorix::brain::Market;
  static constexpr std::string_view name = "Market";
  static constexpr std::array<std::pair<M, std::string_view>, 2> words{
      {{M::on_demand, "on_demand"}, {M::spot, "spot"}}};
};

template <>
struct halvorix::base::Shape<halvorix::brain::Guess> {
  using G = halvorix::brain::Guess;
  static constexpr std::string_view name = "Guess";
  static constexpr auto keys =
      KeyList{key("secs", &G::secs, must), key("cost", &G::cost, must), key("p_judges", &G::p_judges, must)};
};

template <>
struct halvorix::base::Shape<halvorix::brain::Offer> {
  using O = halvorix::brain::Offer;
  static constexpr std::string_view name = "Offer";
  static constexpr auto keys = KeyList{key("backend", &O::backend, must),
                                          key("size", &O::size, must),
                                          key("memory", &O::memory),
                                          key("start_latency", &O::start_latency, must),
                                          key("run_secs", &O::run_secs, must),
                                          key("cost", &O::cost, must),
                                          key("vcpus", &O::vcpus),
                                          key("ephemeral", &O::ephemeral),
                                          key("price_per_min", &O::price_per_min),
                                          key("min_billed_secs", &O::min_billed_secs),
                                          key("warm", &O::warm),
                                          key("market", &O::market),
                                          key("interruptions_per_hour", &O::interruptions_per_hour),
                                          key("observed_hours", &O::observed_hours),
                                          key("price_unknown", &O::price_unknown)};
};

template <>
struct halvorix::base::Shape<halvorix::brain::Mark> {
  using M = halvorix::brain::Mark;
  static constexpr std::string_view name = "Mark";
  static constexpr auto keys = KeyList{key("at", &M::at, must), key("id", &M::id, must)};
};

template <>
struct halvorix::base::Shape<halvorix::brain::Need> {
  using N = halvorix::brain::Need;
  static constexpr std::string_view name = "Need";
  static constexpr auto keys = KeyList{key("vcpus", &N::vcpus, must), key("memory", &N::memory, must)};
};
