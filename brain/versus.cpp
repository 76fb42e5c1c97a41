/*
 * Keeps running paired statistics per model and turns them into a summary. versus_add_unit reduces
 * one unit to a single difference per model and folds it into that model's Versus, so no past unit
 * needs to be stored. versus_summary only reads the record and can be called after any number of
 * units, including none.
 */
#include "brain/versus.hpp"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "brain/json_text.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain {

namespace detail_versus {

using json = nlohmann::json;
// JSON has no NaN or infinity, so such numbers go out as null.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
constexpr std::string_view kBaseline = "baseline";

}  // namespace detail_versus

void versus_add_unit(std::map<std::string, Versus>& all, const std::vector<ScoredItem>& items) {
  using detail_versus::kBaseline;
  std::set<std::string> names;
  for (const ScoredItem& item : items)
    for (const auto& [name, loss] : item) names.insert(name);
  for (const std::string& name : names) {
    if (name == kBaseline) continue;
    double sb = 0, sm = 0;
    size_t pairs = 0;
    for (const ScoredItem& item : items) {
      auto b = item.find(std::string(kBaseline));
      auto m = item.find(name);
      // Only items that both the baseline and the model scored count, so the two means cover the
      // same items.
      if (b == item.end() || m == item.end()) continue;
      sb += b->second;
      sm += m->second;
      ++pairs;
    }
    if (pairs == 0) continue;
    const double b = sb / static_cast<double>(pairs);
    const double m = sm / static_cast<double>(pairs);
    const double d = b - m;
    // The record is created before the finite check, so a model whose difference is not finite
    // still appears, with its n unchanged.
    Versus& v = all[name];
    if (!std::isfinite(d)) continue;
    v.n += 1;
    v.sum_baseline += b;
    v.sum_model += m;
    const double delta = d - v.mean;
    v.mean += delta / static_cast<double>(v.n);
    // The first factor uses the old mean, this one the new, so the mean must be updated in
    // between. Differences 0.1 then 0.3 give mean 0.2 and m2 0.2 * 0.1 = 0.02.
    v.m2 += delta * (d - v.mean);
  }
}

nlohmann::json versus_summary(const Versus& v) {
  using detail_versus::json;
  using detail_versus::num;
  const double n = static_cast<double>(v.n);
  // Half-width of the 95% normal interval; the sample variance divides by n - 1, hence at least
  // two units. With n 2, mean 0.2 and m2 0.02 the standard error is 0.1 and h about 0.196: the
  // interval 0.004 to 0.396 is above zero, so "works".
  const double h = v.n >= 2 ? 1.959963984540054 * std::sqrt(v.m2 / (n - 1) / n) : 0;
  json out = json::object();
  if (v.n < 2) {
    out["ci"] = nullptr;
  } else {
    json ci = json::array();
    ci.push_back(num(v.mean - h));
    ci.push_back(num(v.mean + h));
    out["ci"] = std::move(ci);
  }
  const double mean_loss = v.sum_model / n;
  const double mean_loss_baseline = v.sum_baseline / n;
  out["diff"] = v.n == 0 ? json(nullptr) : num(v.mean);
  out["mean_loss"] = v.n == 0 ? json(nullptr) : num(mean_loss);
  out["mean_loss_baseline"] = v.n == 0 ? json(nullptr) : num(mean_loss_baseline);
  out["skill"] = v.n > 0 && mean_loss_baseline > 0 ? num(1 - mean_loss / mean_loss_baseline) : json(nullptr);
  out["units"] = v.n;
  std::string verdict = "not enough data";
  if (v.n >= 2) {
    // "no better" needs the whole interval within 2% of the baseline's mean loss, for example
    // ±0.01 at 0.5. A wider interval around zero stays "not enough data".
    const double e = 0.02 * std::fabs(v.sum_baseline / n);
    if (v.mean - h > 0) verdict = "works";
    else if (v.mean + h < 0) verdict = "worse";
    else if (v.mean - h >= -e && v.mean + h <= e) verdict = "no better";
  }
  out["verdict"] = verdict;
  return out;
}

void versus_write_json(TextOut& o, const Versus& v) { form::write_text(o, v); }

}  // namespace halvorix::brain
