#pragma once
// The Bayesian placement model's state, `Bayes` (18 fields), with the records
// inside it: cells of runs at four forgetting rates, their mixtures and
// residual shapes, the pooled spread, first-run corrections, job
// descriptions, judged and green counts, the backends' kits, the values of
// time, recent decisions and the signals already counted. Saved as a value
// tree with every key; read back by the brain's reading frame.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "brain/decision.hpp"
#include "brain/describe.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

// Running moments of a series (weights may be fractional).
struct Stats {
  double n = 0;
  double sum = 0;
  double sumsq = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};

struct Normal {
  double mean = 0;
  double var = 0;
  friend bool operator==(const Normal&, const Normal&) = default;
};

struct Beta {
  double a = 0;
  double b = 0;
  friend bool operator==(const Beta&, const Beta&) = default;
};

// One rate's decayed summary of a cell's durations.
struct Part {
  Stats exact;                        // ln seconds of exact runs
  std::map<uint64_t, double> above;   // bits of the f64 seconds a stopped run had lasted -> weight
  std::map<uint64_t, double> minutes; // whole minutes k -> weight of runs in ((k-1) min, k min]
  friend bool operator==(const Part&, const Part&) = default;
};

// An online mixture of the four rates: three memories of the rates' losses
// and the memories' own losses.
struct Mix {
  std::vector<std::vector<double>> rates = std::vector<std::vector<double>>(3, std::vector<double>(4, 0.0));
  std::vector<double> memories = std::vector<double>(3, 0.0);
  friend bool operator==(const Mix&, const Mix&) = default;
};

// Counts by bin in ascending bin order, as a sorted list: a shape is read
// whole on every prediction, and a list is walked far faster than a tree.
// Read and written as a map from the bin to its count.
class BinCounts {
 public:
  using key_type = int64_t;
  using mapped_type = double;
  using value_type = std::pair<int64_t, double>;
  using const_iterator = std::vector<value_type>::const_iterator;
  static constexpr bool kFormMap = true;

  BinCounts() = default;
  BinCounts(std::initializer_list<value_type> counts) {
    for (const auto& [bin, count] : counts) (*this)[bin] = count;
  }
  double& operator[](int64_t bin) {
    auto it = std::lower_bound(v_.begin(), v_.end(), bin, [](const value_type& e, int64_t b) { return e.first < b; });
    if (it == v_.end() || it->first != bin) it = v_.insert(it, {bin, 0.0});
    return it->second;
  }
  void insert_or_assign(int64_t bin, double count) { (*this)[bin] = count; }
  void clear() { v_.clear(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  friend bool operator==(const BinCounts&, const BinCounts&) = default;

 private:
  std::vector<value_type> v_;
};

// Standardized residuals in bins of 0.05 from -160 to 160.
struct Shape {
  BinCounts done;
  BinCounts stopped;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// The compact text of a map entry ("\"{key}\":{value}") as last written,
// kept beside the entry between saves: empty until written, and emptied by
// whoever changes the entry. Copies keep it; comparisons ignore it.
struct EntryText {
  mutable std::string text;
  void changed() { text.clear(); }
  friend bool operator==(const EntryText&, const EntryText&) { return true; }
};

// A cell: a repo's check on a backend.
struct Runs {
  std::vector<Part> by = std::vector<Part>(4);
  Mix mix;
  Shape shape;
  EntryText kept{};  // never read nor written as a field
  friend bool operator==(const Runs&, const Runs&) = default;
};

struct Pooled {
  double ss = 0;
  double df = 0;
  friend bool operator==(const Pooled&, const Pooled&) = default;
};

struct Spreads {
  double cells = 0;
  double e = 0;
  double ee = 0;
  double t = 0;
  friend bool operator==(const Spreads&, const Spreads&) = default;
};

struct JobState {
  std::optional<Description> desc;
  EntryText kept{};  // never read nor written as a field
  friend bool operator==(const JobState&, const JobState&) = default;
};

struct Greens {
  std::vector<Beta> by = std::vector<Beta>(4);
  Mix mix;
  friend bool operator==(const Greens&, const Greens&) = default;
};

// What a backend last offered.
struct Kit {
  Size size = Size::medium;
  bool ephemeral = false;
  uint64_t price_per_min = 0;
  uint64_t min_billed_secs = 0;
  double start = 0;
  uint64_t cost = 0;
  friend bool operator==(const Kit&, const Kit&) = default;
};

struct Value {
  Normal belief;
  uint32_t signals = 0;
  friend bool operator==(const Value&, const Value&) = default;
};

// An offer as a decision saw it.
struct Seen {
  std::string backend;
  double wait = 0;  // seconds before a run could start
  double est = 0;   // the backend's quote
  double secs = 0;  // the seconds predicted at the decision
  double cost = 0;  // the cost predicted, micro-dollars
  friend bool operator==(const Seen&, const Seen&) = default;
};

struct BayesDecided {
  uint64_t at = 0;
  std::string repo;
  std::string project;
  Usize acted;  // the position in `seen` of the offer acted on
  std::vector<Seen> seen;
  EntryText kept{};  // never read nor written as a field
  friend bool operator==(const BayesDecided&, const BayesDecided&) = default;
};

struct Bayes {
  std::optional<Mark> learned;
  std::map<std::string, Runs> cells;  // "{repo}/{check}/{backend}"
  Pooled pooled;
  Spreads spreads;
  std::map<std::string, Stats> cold;  // job-on-machine key -> ln(actual) - ln(quote) of first runs
  std::map<std::string, JobState> jobs;  // "{repo}/{check}"
  std::map<std::string, Beta> ok;        // "j/{repo}/{check}/{backend}", "c/{job-on-machine key}"
  std::map<std::string, Greens> green;   // "g/{repo}", "g/{repo}/{check}"
  Shape shape;
  std::map<std::string, Kit> kits;
  std::map<std::string, Value> value;
  std::map<std::string, BayesDecided> decisions;
  std::set<std::pair<uint64_t, std::string>> signals;  // (day, "{kind}|{actor}|{project}")
  uint64_t pruned = 0;
  uint64_t runs = 0;
  uint64_t censored = 0;
  uint64_t grain = 0;
  bool fractional = false;
  friend bool operator==(const Bayes&, const Bayes&) = default;
};

nlohmann::json write_bayes_state(const Bayes& b);

// The compact text of a Bayes record: the bytes of
// value_text(write_bayes_state(b)). Each cell's and each decision's text is
// taken from its EntryText when it holds one and kept there when made, so
// an entry unchanged since the last save is not written again; so are the
// jobs' texts; the other fields are written afresh.
void write_bayes_text(std::string& buf, const Bayes& b);
Result<Bayes> read_bayes_state(nlohmann::json v);

// The readers of the records inside, by their own names.
Result<Runs> read_runs(nlohmann::json v);
Result<Part> read_part(nlohmann::json v);
Result<JobState> read_job_state(nlohmann::json v);
Result<Shape> read_shape(nlohmann::json v);
Result<Pooled> read_pooled(nlohmann::json v);
Result<Mix> read_mix(nlohmann::json v);
Result<Greens> read_greens(nlohmann::json v);
Result<BayesDecided> read_decided(nlohmann::json v);
Result<Seen> read_seen(nlohmann::json v);
Result<Value> read_value_record(nlohmann::json v);
Result<Kit> read_kit(nlohmann::json v);
Result<Spreads> read_spreads(nlohmann::json v);
Result<Stats> read_stats(nlohmann::json v);
Result<Normal> read_normal(nlohmann::json v);
Result<Beta> read_beta(nlohmann::json v);
nlohmann::json spreads_to_value(const Spreads& s);

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(Stats, "Stats", key("n", &R::n, must), key("sum", &R::sum, must), key("sumsq", &R::sumsq, must));
HX_BRAIN_SHAPE(Normal, "Normal", key("mean", &R::mean, must), key("var", &R::var, must));
HX_BRAIN_SHAPE(Beta, "Beta", key("a", &R::a, must), key("b", &R::b, must));
HX_BRAIN_SHAPE(Part, "Part", key("exact", &R::exact, must), key("above", &R::above), key("minutes", &R::minutes));
HX_BRAIN_SHAPE(Mix, "Mix", key("rates", &R::rates, must), key("memories", &R::memories, must));
HX_BRAIN_SHAPE(Shape, "Shape", key("done", &R::done, must), key("stopped", &R::stopped, must));
HX_BRAIN_SHAPE(Runs, "Runs", key("by", &R::by, must), key("mix", &R::mix, must), key("shape", &R::shape));
HX_BRAIN_SHAPE(Pooled, "Pooled", key("ss", &R::ss, must), key("df", &R::df, must));
HX_BRAIN_SHAPE(Spreads, "Spreads", key("cells", &R::cells, must), key("e", &R::e, must), key("ee", &R::ee, must),
               key("t", &R::t, must));
HX_BRAIN_SHAPE(JobState, "JobState", key("desc", &R::desc));
HX_BRAIN_SHAPE(Greens, "Greens", key("by", &R::by, must), key("mix", &R::mix, must));
HX_BRAIN_SHAPE(Kit, "Kit", key("size", &R::size, must), key("ephemeral", &R::ephemeral),
               key("price_per_min", &R::price_per_min), key("min_billed_secs", &R::min_billed_secs),
               key("start", &R::start), key("cost", &R::cost));
HX_BRAIN_SHAPE(Value, "Value", key("belief", &R::belief, must), key("signals", &R::signals, must));
HX_BRAIN_SHAPE(Seen, "Seen", key("backend", &R::backend, must), key("wait", &R::wait, must), key("est", &R::est),
               key("secs", &R::secs, must), key("cost", &R::cost, must));
HX_BRAIN_SHAPE(BayesDecided, "Decided", key("at", &R::at, must), key("repo", &R::repo, must),
               key("project", &R::project, must), key("acted", &R::acted, must), key("seen", &R::seen, must));
HX_BRAIN_SHAPE(Bayes, "Bayes", key("learned", &R::learned, halvorix::brain::opt), key("cells", &R::cells, must),
               key("pooled", &R::pooled, must), key("spreads", &R::spreads), key("cold", &R::cold),
               key("jobs", &R::jobs, must), key("ok", &R::ok, must), key("green", &R::green, must),
               key("shape", &R::shape), key("kits", &R::kits, must), key("value", &R::value, must),
               key("decisions", &R::decisions, must), key("signals", &R::signals, must), key("pruned", &R::pruned),
               key("runs", &R::runs, must), key("censored", &R::censored), key("grain", &R::grain),
               key("fractional", &R::fractional));
