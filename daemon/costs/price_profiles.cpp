/*
 * Turns the compiled-in JSON price document into `PriceProfiles` and looks up what a size costs on
 * the reference profile. The text is parsed twice: first through a callback that watches for
 * repeated keys, then into a tree from which the fields are copied one by one, the first failure
 * ending the work. `builtin_profiles` runs the same parser and stops the process when it fails, so
 * its callers have no failure to handle. Both price lookups find the profile whose id equals
 * `reference` and answer 0 when no profile or size matches.
 */
#include "daemon/costs/price_profiles.hpp"

#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace halvorix::daemon {

namespace detail_price_profiles {

// A `price` is micro-dollars per unit of `billing`: the reference `small`, 1000, is $0.001 a
// minute, which is 2 vCPUs x $0.03 / 60. Euro prices stand here already converted: EUR 257.30 x
// 1.10 is $283.03, held as 283030000. The parser does not read `eur_usd`, so changing it alone
// moves no price.
constexpr std::string_view kBuiltin = R"json({
  "about": "The price profiles Halvorix reads to price what ran: data, not code. Money is integer micro-dollars; euro prices are converted at eur_usd.",
  "version": "2026-10-12.1",
  "effective": "2026-10-12",
  "eur_usd": 1.10,
  "sizes": {"small": {"vcpus": 2}, "medium": {"vcpus": 4}, "large": {"vcpus": 8}, "xlarge": {"vcpus": 16}, "gpu": {"vcpus": 8}},
  "reference": "reference",
  "profiles": [
    {"id": "reference", "name": "Owned machine at its reference price", "billing": "per_minute",
     "price": {"small": 1000, "medium": 2000, "large": 4000, "xlarge": 8000},
     "note": "METERING's reference price for an owned backend, so an owned machine is never free in the numbers: $0.03 per vCPU-hour (dedicated-server cost at about 40% busy, CLOUD.md 4.6), per started minute of each job."},
    {"id": "brindlow", "name": "Brindlow, list price", "billing": "per_minute",
     "price": {"small": 2500, "medium": 5000, "large": 10000, "xlarge": 20000},
     "note": "List price per minute by size class ($0.0025 / $0.005 / $0.01 / $0.02), each job billed per started minute."},
    {"id": "hetzner-cloud-hourly", "name": "Hetzner Cloud CCX, a box per job", "billing": "per_started_hour",
     "price": {"small": 75700, "medium": 151300, "large": 243700, "xlarge": 485800},
     "note": "CCX13 / CCX23 / CCX33 / CCX43 hourly prices (the monthly cap / 625 h: EUR 0.0688 / 0.1376 / 0.2216 / 0.4416) at eur_usd. Created per job, so each job pays every started hour (CLOUD.md 4.6)."},
    {"id": "dedicated-ax102", "name": "A dedicated server (Hetzner AX102-1)", "billing": "monthly",
     "monthly": 283030000, "vcpus": 32,
     "note": "EUR 257.30 a month at eur_usd, held whether busy or not; the window pays its share of the month (days / 30). Busy shows the vCPU-seconds used against the box's 32 threads."}
  ]
})json";

// On a value that is not an object `find` gives the end, so a profile that is, say, a number fails
// here as a missing field.
Result<std::string> text(const nlohmann::json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return fail("missing field `{}`", key);
  if (!it->is_string()) return fail("`{}` is a text", key);
  return it->get<std::string>();
}

// Only whole numbers from 0 up count: -1 and 2.0 give none, just as an absent key does.
std::optional<uint64_t> whole(const nlohmann::json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Every key once in its object: nlohmann keeps the last of a repeated key,
// so repeats are found in the text's own parse events.
Status no_repeated_keys(std::string_view doc) {
  // One set per object still open, so a key is compared only with its own siblings: every size may
  // have its own `vcpus`.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open.emplace_back();
    else if (event == E::object_end && !open.empty()) open.pop_back();
    else if (event == E::key && !open.empty() && !repeated) {
      // At a key event `parsed` holds the key itself. Only the first repeat is kept for the
      // message.
      const std::string k = parsed.get<std::string>();
      if (!open.back().insert(k).second) repeated = k;
    }
    // False would drop the value from the tree.
    return true;
  };
  // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
  auto v = nlohmann::json::parse(doc, cb, false);
  if (v.is_discarded()) return fail("profiles.json does not read as JSON");
  if (repeated) return fail("duplicate field `{}`", *repeated);
  return ok();
}

}  // namespace detail_price_profiles

Result<PriceProfiles> parse_price_profiles(std::string_view doc) {
  namespace d = detail_price_profiles;
  // Has to work on the text, because the tree built next no longer shows that a key was repeated.
  HX_TRY(d::no_repeated_keys(doc));
  const nlohmann::json v = nlohmann::json::parse(doc, nullptr, false);
  // The syntax has passed by now, so this refuses a document whose outermost value is something
  // else, such as a list.
  if (!v.is_object()) return fail("profiles.json does not read as one JSON object");
  PriceProfiles out;
  HX_ASSIGN(out.version, d::text(v, "version"));
  HX_ASSIGN(out.effective, d::text(v, "effective"));
  auto sizes = v.find("sizes");
  if (sizes == v.end()) return fail("missing field `sizes`");
  if (!sizes->is_object()) return fail("`sizes` is an object");
  for (auto it = sizes->begin(); it != sizes->end(); ++it) {
    auto vcpus = d::whole(*it, "vcpus");
    if (!vcpus) return fail("size `{}`: missing field `vcpus`", it.key());
    out.sizes[it.key()] = *vcpus;
  }
  HX_ASSIGN(out.reference, d::text(v, "reference"));
  auto profiles = v.find("profiles");
  if (profiles == v.end()) return fail("missing field `profiles`");
  if (!profiles->is_array()) return fail("`profiles` is a list");
  for (const auto& p : *profiles) {
    PriceProfile profile;
    HX_ASSIGN(profile.id, d::text(p, "id"));
    HX_ASSIGN(profile.name, d::text(p, "name"));
    HX_ASSIGN(profile.billing, d::text(p, "billing"));
    // Optional, since a monthly profile has no price by size. An entry that is not an unsigned
    // whole number is left out, and a lookup of that size then answers 0.
    if (auto price = p.find("price"); price != p.end() && price->is_object())
      for (auto it = price->begin(); it != price->end(); ++it)
        if (it->is_number_unsigned()) profile.price[it.key()] = it->get<uint64_t>();
    profile.monthly = d::whole(p, "monthly");
    profile.vcpus = d::whole(p, "vcpus");
    if (auto note = p.find("note"); note != p.end() && note->is_string()) profile.note = note->get<std::string>();
    out.profiles.push_back(std::move(profile));
  }
  return out;
}

// The text is fixed when the program is built, so a failure here means `kBuiltin` itself was
// edited wrongly; the reason goes to stderr before the abort.
PriceProfiles builtin_profiles() {
  auto parsed = parse_price_profiles(detail_price_profiles::kBuiltin);
  if (!parsed) {
    fmt::print(stderr, "profiles.json parses: {}\n", parsed.error().to_string());
    std::abort();
  }
  return std::move(*parsed);
}

// The number is in the profile's own billing unit; it is a price per minute because the built-in
// reference bills `per_minute`. `large` gives 4000.
uint64_t reference_price_micros(const PriceProfiles& profiles, std::string_view size) {
  for (const auto& p : profiles.profiles) {
    if (p.id != profiles.reference) continue;
    auto it = p.price.find(std::string(size));
    return it == p.price.end() ? 0 : it->second;
  }
  return 0;
}

// Checks the billing before converting, so an hourly price is not passed off as one per minute:
// `large` gives 4000 / 1e6 = 0.004.
double reference_price_per_minute(const PriceProfiles& profiles, std::string_view size) {
  for (const auto& p : profiles.profiles) {
    if (p.id != profiles.reference) continue;
    if (p.billing != "per_minute") return 0;
    auto it = p.price.find(std::string(size));
    return it == p.price.end() ? 0 : static_cast<double>(it->second) / 1e6;
  }
  return 0;
}

}  // namespace halvorix::daemon
