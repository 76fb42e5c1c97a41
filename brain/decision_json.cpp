/*
 * Carries the values of the model interface to JSON and back. Reading, and the writing of guesses
 * and needs, goes through the form and base templates, driven by the Words and Shape tables in
 * decision.hpp. Offers, demands, jobs, estimates and marks are written field by field, either as
 * compact text through TextOut or as nlohmann values. The key names in those hand-written bodies
 * therefore repeat the ones in the tables and have to change together with them. The two texts
 * shown to people, a duration and the reason for a median estimate, are made here as well.
 */
#include <cmath>

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "brain/decision.hpp"
#include "brain/json_text.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain {

namespace detail_decision_json {

using json = nlohmann::json;

// A NaN or infinity kept in a json value would print as null yet still count as a number in
// memory. Making it null at once keeps the value and its printed text alike.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

template <class E>
Result<E> word_from(const json& v) {
  return form::read_value_of<E>(v);
}

// The error is built only on a miss, and its list comes from the enum's own word table, so a word
// added there is both accepted and listed without a change here.
template <class E>
Result<E> word_variant(std::string_view name) {
  if (auto w = base::from_word<E>(name)) return *w;
  static constexpr auto names = form::word_names<E>();
  return fail(form::unknown_variant(name, names));
}

}  // namespace detail_decision_json

std::string_view decision_type_word(DecisionType t) { return base::to_word(t); }

std::optional<DecisionType> decision_type_from_name(std::string_view name) {
  return base::from_word<DecisionType>(name);
}

Result<DecisionType> decision_type_variant(std::string_view name) {
  return detail_decision_json::word_variant<DecisionType>(name);
}

Result<DecisionType> read_decision_type_text(base::JsonIn& in) { return base::json_read<DecisionType>(in); }

// The value is only the type's word, such as "class" for class_; nothing of a question's content
// goes in.
nlohmann::json json_from_question(DecisionType t) { return nlohmann::json(std::string(decision_type_word(t))); }

void write_json_decision_type(TextOut& o, DecisionType t) { o.str(decision_type_word(t)); }

void write_json_opt_decision_type(TextOut& o, std::optional<DecisionType> t) {
  if (t) o.str(decision_type_word(*t));
  else o.null();
}

Result<DecisionType> decision_type_from_json(const nlohmann::json& v) {
  return detail_decision_json::word_from<DecisionType>(v);
}

std::string_view size_word(Size s) {
  const std::string_view w = base::to_word(s);
  // A code outside the word table has no word, so it takes "gpu" and no writer puts out an empty
  // size. Such a code does not survive a round trip: it reads back as Size::gpu.
  return w.empty() ? std::string_view("gpu") : w;
}

std::optional<Size> size_from_word(std::string_view w) { return base::from_word<Size>(w); }

nlohmann::json json_from_size(Size s) { return nlohmann::json(std::string(size_word(s))); }

Result<Size> size_from_json(const nlohmann::json& v) { return detail_decision_json::word_from<Size>(v); }

Result<Market> market_from_json(const nlohmann::json& v) { return detail_decision_json::word_from<Market>(v); }

Result<Size> size_variant(std::string_view name) { return detail_decision_json::word_variant<Size>(name); }

Result<Market> market_variant(std::string_view name) { return detail_decision_json::word_variant<Market>(name); }

Result<Size> read_size_text(base::JsonIn& in) { return base::json_read<Size>(in); }

Result<Market> read_market_text(base::JsonIn& in) { return base::json_read<Market>(in); }

void write_json_field_size(TextOut& o, std::string_view key, Size s) { o.field_str(key, size_word(s)); }

void write_json_field_market(TextOut& o, std::string_view key, Market m) {
  // The test is on spot alone, so any other code is written as on_demand.
  o.field_str(key, m == Market::spot ? "spot" : "on_demand");
}

// ---- offers and guesses ---------------------------------------------------

std::optional<size_t> offer_field_index(std::string_view key) {
  // The 15 is the number of keys in Offer's shape and must move with it. The result is the key's
  // position in that list: "backend" gives 0, "price_unknown" 14.
  static constexpr auto names = form::member_names<Offer>(std::make_index_sequence<15>{});
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return std::nullopt;
}

// The order of these calls is the order of the keys in the text, and it follows Offer's shape;
// moving a line changes the bytes written.
void offer_write_json(TextOut& o, const Offer& f) {
  o.begin_object();
  o.field_str("backend", f.backend);
  write_json_field_size(o, "size", f.size);
  o.field_u64("memory", f.memory);
  o.field_f64("start_latency", f.start_latency);
  o.field_f64("run_secs", f.run_secs);
  o.field_u64("cost", f.cost);
  o.field_u64("vcpus", f.vcpus);
  o.field_bool("ephemeral", f.ephemeral);
  o.field_u64("price_per_min", f.price_per_min);
  o.field_u64("min_billed_secs", f.min_billed_secs);
  o.field_bool("warm", f.warm);
  write_json_field_market(o, "market", f.market);
  o.field_f64("interruptions_per_hour", f.interruptions_per_hour);
  o.field_f64("observed_hours", f.observed_hours);
  // Left out when false. The shape does not mark this key as must, and the member starts as false.
  if (f.price_unknown) o.field_bool("price_unknown", true);
  o.end_object();
}

nlohmann::json offer_to_value(const Offer& f) {
  using detail_decision_json::num;
  // A plain nlohmann object keeps its keys sorted by name, so the order of the assignments below
  // has no effect, unlike in offer_write_json.
  nlohmann::json v = nlohmann::json::object();
  v["backend"] = f.backend;
  v["size"] = std::string(size_word(f.size));
  v["memory"] = f.memory;
  v["start_latency"] = num(f.start_latency);
  v["run_secs"] = num(f.run_secs);
  v["cost"] = f.cost;
  v["vcpus"] = f.vcpus;
  v["ephemeral"] = f.ephemeral;
  v["price_per_min"] = f.price_per_min;
  v["min_billed_secs"] = f.min_billed_secs;
  v["warm"] = f.warm;
  v["market"] = f.market == Market::spot ? "spot" : "on_demand";
  v["interruptions_per_hour"] = num(f.interruptions_per_hour);
  v["observed_hours"] = num(f.observed_hours);
  if (f.price_unknown) v["price_unknown"] = true;
  return v;
}

Result<Offer> read_offer(const nlohmann::json& v) { return form::read_value_of<Offer>(v); }

Result<std::vector<Offer>> read_offers(const nlohmann::json& v) { return form::read_value_of<std::vector<Offer>>(v); }

nlohmann::json json_from_guess(const Guess& g) { return form::to_value(g); }

void guess_write_json(TextOut& o, const Guess& g) { form::write_text(o, g); }

Result<Guess> read_guess(const nlohmann::json& v) { return form::read_value_of<Guess>(v); }

Result<std::vector<Guess>> read_guesses(const nlohmann::json& v) { return form::read_value_of<std::vector<Guess>>(v); }

// ---- jobs -----------------------------------------------------------------

nlohmann::json json_from_need(const Need& n) { return form::to_value(n); }

nlohmann::json json_from_demand(const Demand& d) {
  using detail_decision_json::num;
  nlohmann::json v = nlohmann::json::object();
  v["secs"] = num(d.secs);
  v["memory"] = d.memory;
  v["disk"] = d.disk;
  v["urgent"] = d.urgent;
  // An absent cpus or p90 leaves no key at all, while one that is present but not finite appears
  // as null; a reader can tell the two apart.
  if (d.cpus) v["cpus"] = num(*d.cpus);
  v["steady"] = d.steady;
  if (d.p90) v["p90"] = num(*d.p90);
  if (d.idle) v["idle"] = true;
  if (d.need) v["need"] = json_from_need(*d.need);
  return v;
}

nlohmann::json decision_job_to_value(const DecisionJob& job) {
  nlohmann::json v = nlohmann::json::object();
  // Null means no budget, while 0 means a budget with nothing left, so the key is written in both
  // cases.
  v["budget_left"] = job.budget_left ? nlohmann::json(*job.budget_left) : nlohmann::json(nullptr);
  v["change"] = job.change;
  v["check"] = job.check;
  v["demand"] = json_from_demand(job.demand);
  nlohmann::json locks = nlohmann::json::array();
  // Each file becomes a two-element array such as ["go.sum", 1200]. This keeps the files' order
  // and any repeated name, which an object keyed by name would lose.
  for (const LockFile& f : job.lockfiles) locks.push_back(nlohmann::json::array({f.name, f.bytes}));
  v["lockfiles"] = std::move(locks);
  v["project"] = job.project;
  v["put_first"] = job.put_first;
  v["release"] = job.release;
  v["repo"] = job.repo;
  v["script"] = job.script;
  v["tenant"] = job.tenant;
  v["warm_on"] = job.warm_on;
  return v;
}

// ---- estimates and marks --------------------------------------------------

void estimate_write_json(TextOut& o, const Estimate& e) {
  o.begin_object();
  o.field_str("model", e.model);
  o.field_bool("champion", e.champion);
  o.field_f64("duration_secs", e.duration_secs);
  o.field_f64("p_green", e.p_green);
  // The key alone is written first, so each branch must follow it with exactly one value. Backend
  // and size are thus present in every estimate, null when unknown.
  o.key("backend");
  if (e.backend) o.str(*e.backend);
  else o.null();
  o.key("size");
  if (e.size) o.str(size_word(*e.size));
  else o.null();
  o.field_str("why", e.why);
  o.field_f64("confidence", e.confidence);
  o.end_object();
}

void mark_write_json(TextOut& o, const Mark& m) {
  o.begin_object();
  o.field_u64("at", m.at);
  o.field_str("id", m.id);
  o.end_object();
}

Result<Mark> read_mark(const nlohmann::json& v) { return form::read_value_of<Mark>(v); }

// Expects p_green as a share from 0 to 1: a median of 95 and a share of 0.9 read "1m35s; green 90%
// of them". The numeric fields keep the unrounded inputs. Backend, size, confidence and champion
// stay at their defaults for the caller to fill.
Estimate median_estimate(std::string_view model, std::string_view repo, std::string_view check, double median_secs,
                         double p_green) {
  Estimate e;
  e.model = std::string(model);
  e.why = fmt::format("{} {}: the median of its last runs, {}; green {:.0f}% of them", repo, check,
                      duration_text(median_secs), p_green * 100);
  e.duration_secs = median_secs;
  e.p_green = p_green;
  return e;
}

std::string duration_text(double secs) {
  // Rounding comes before the split into minutes, so 59.6 becomes 60 and reads "1m00s", not "60s".
  // There is no hour part: 3725 reads "62m05s".
  double r = std::round(secs);
  // The negated test also catches NaN, which fails every comparison. Converting NaN or a negative
  // such as -5 to an unsigned integer would be undefined.
  if (!(r > 0)) r = 0;
  const uint64_t s = static_cast<uint64_t>(r);
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

}  // namespace halvorix::brain
