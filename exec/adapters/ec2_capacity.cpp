/*
 * Turns vCPU quotas into a number of jobs. The leading letters of an instance type pick its quota
 * family; the capacity view has one row per region, market and family, whose job count comes from
 * the quota read, else from a recent refusal, else stays open. The counts are added up only when
 * each row has one, and the configured limits can then lower the result but not raise it. Nothing
 * is kept between calls: the facts come in by reference and must not change while they are read.
 */
#include "exec/adapters/ec2_capacity.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/adapters/ec2_api.hpp"

namespace halvorix::exec {

namespace detail_ec2_capacity {

struct Family {
  std::string_view name;
  std::string_view spot;
  std::string_view on_demand;
};

// The quota families by the letters that decide them.
constexpr Family kStandard{"Standard (A, C, D, H, I, M, R, T, Z)", "L-34B43A08", "L-1216C47A"};
constexpr Family kF{"F", "L-88CF9481", "L-74FC7D96"};
constexpr Family kG{"G and VT", "L-3819A6DF", "L-DB2E81BA"};
constexpr Family kP{"P", "L-7212CCBC", "L-417A185B"};
constexpr Family kX{"X", "L-E3A00192", "L-7295265B"};
constexpr Family kDl{"DL", "L-85EED4F7", "L-6E869C2A"};
constexpr Family kTrn{"Trn", "L-6B0D517C", "L-2C3B7624"};
constexpr Family kInf{"Inf", "L-B5D1601B", "L-1945791B"};

const Family* by_letter(char c) {
  switch (c) {
    case 'a': case 'c': case 'd': case 'h': case 'i': case 'm': case 'r': case 't': case 'z': return &kStandard;
    case 'f': return &kF;
    case 'g': return &kG;
    case 'p': return &kP;
    case 'x': return &kX;
    default: return nullptr;
  }
}

// Takes the letters before the first other character. Three or more are matched by prefix, so
// "inf2.xlarge" is Inf and not Standard by its "i", and an unlisted word such as "mac" has no
// family. One or two letters go by the first, except "dl" and "vt": "g4dn.xlarge" is G,
// "im4gn.large" is Standard.
const Family* family_of(std::string_view type) {
  size_t n = 0;
  while (n < type.size() && ((type[n] >= 'a' && type[n] <= 'z') || (type[n] >= 'A' && type[n] <= 'Z'))) ++n;
  const std::string_view letters = type.substr(0, n);
  if (letters.size() >= 3) {
    if (letters.starts_with("dl")) return &kDl;
    if (letters.starts_with("trn")) return &kTrn;
    if (letters.starts_with("inf")) return &kInf;
    if (letters.starts_with("vt")) return &kG;
    if (letters.starts_with("x")) return &kX;
    return nullptr;
  }
  if (letters == "dl") return &kDl;
  if (letters == "vt") return &kG;
  if (letters.empty()) return nullptr;
  return by_letter(letters[0]);
}

// Casting a double outside the range of uint32_t is undefined, so both ends are caught first; NaN
// and negative values give 0.
uint32_t saturated(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? kUncapped : static_cast<uint32_t>(v);
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The types that draw on one quota within a region and market, and so share one row.
struct Group {
  std::optional<std::string> code;
  std::string name;
  std::vector<std::string> types;
};

}  // namespace detail_ec2_capacity

std::optional<std::pair<std::string, std::string>> quota_of(std::string_view instance_type, bool spot) {
  const auto* f = detail_ec2_capacity::family_of(instance_type);
  if (!f) return std::nullopt;
  if (spot) return std::pair{std::string(f->spot), fmt::format("All {} Spot Instance Requests", f->name)};
  return std::pair{std::string(f->on_demand), fmt::format("Running On-Demand {} instances", f->name)};
}

std::vector<std::string> quota_codes(const config::Settings& s, const std::vector<std::string>& instance_types) {
  std::vector<std::string> codes;
  for (const Ec2Market m : all_markets(s))
    for (const std::string& t : instance_types)
      if (auto q = quota_of(t, m == Ec2Market::spot)) codes.push_back(std::move(q->first));
  // Types of one family yield the same code, and unique drops only neighbours, so the sort has to
  // come first.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

CapacityView fleet_capacity(const config::Settings& s, const std::vector<std::string>& regions,
                            const std::vector<std::string>& instance_types, const FleetFacts& facts,
                            uint32_t backend_capacity, uint64_t now) {
  using namespace detail_ec2_capacity;
  CapacityView view;
  if (regions.empty()) {
    view.notes.push_back("capacity: the account's regions and limits are not read yet: not capped");
  }
  for (const std::string& region : regions) {
    for (const Ec2Market m : all_markets(s)) {
      const bool spot = m == Ec2Market::spot;
      // The types by family: the one with no code first, then by code.
      std::map<std::optional<std::string>, Group> groups;
      for (const std::string& t : instance_types) {
        auto q = quota_of(t, spot);
        std::optional<std::string> code = q ? std::optional<std::string>(q->first) : std::nullopt;
        Group& g = groups[code];
        if (g.types.empty()) {
          g.code = code;
          g.name = q ? q->second : "no quota known";
        }
        g.types.push_back(t);
      }
      for (const auto& [code, g] : groups) {
        CapacityRow row{region, spot ? "spot" : "on-demand", g.code, g.name, std::nullopt, std::nullopt,
                        std::nullopt, ""};
        // A job may land on any type of the group, so the count uses the largest one: with types
        // of 4 and 8 vCPUs, a quota of 32 gives 4 jobs, not 8.
        uint32_t largest = 0;
        bool all_known = true;
        for (const std::string& t : g.types) {
          auto it = facts.vcpus.find(t);
          if (it == facts.vcpus.end()) {
            // One unread type could be larger than the rest, so the whole group then counts as
            // unknown.
            all_known = false;
            break;
          }
          largest = std::max(largest, it->second.first);
        }
        if (all_known && largest > 0) row.vcpus_per_job = largest;
        // Quotas, quota errors and learned limits are all looked up by this "region|code" key,
        // with "none" for types that have no quota code.
        const std::string key = fmt::format("{}|{}", region, code.value_or("none"));
        const std::tuple<uint32_t, std::string, uint64_t>* limit = nullptr;
        // A learned limit counts for 21600 seconds, six hours. The first test accepts one stamped
        // later than now, as happens when the clock reads 0, and keeps the unsigned subtraction
        // from wrapping.
        if (auto it = facts.limits.find(key); it != facts.limits.end())
          if (std::get<2>(it->second) >= now || now - std::get<2>(it->second) <= 21600) limit = &it->second;
        std::string why;
        bool done = false;
        if (code) {
          if (auto q = facts.quotas.find(key); q != facts.quotas.end()) {
            // Set before the machine size is checked, so the row shows the quota even when no job
            // count can be worked out from it.
            row.vcpus = q->second.first;
            if (row.vcpus_per_job) {
              // Part of a machine runs no job: 100 vCPUs at 8 each give 12. The divisor is above
              // zero, because the size is set only when the largest is.
              row.jobs = saturated(std::floor(q->second.first / *row.vcpus_per_job));
              row.source = fmt::format("Service Quotas {} ({:.0f} vCPUs, read {}), {} vCPUs a machine", *code,
                                       q->second.first, iso_time(q->second.second), *row.vcpus_per_job);
              done = true;
            } else {
              why = fmt::format("Service Quotas {}, but the vCPUs of {} could not be read", *code,
                                fmt::join(g.types, ", "));
            }
          } else {
            auto e = facts.quota_errors.find(key);
            why = fmt::format("quota {} unreadable ({})", *code, e != facts.quota_errors.end() ? e->second.first
                                                                                               : "not read yet");
          }
        } else {
          why = fmt::format("no quota is known for {}", fmt::join(g.types, ", "));
        }
        // The provider's refusal is used only where the quota gave no number; a quota that could
        // be read wins over it.
        if (!done) {
          if (limit) {
            row.jobs = std::get<0>(*limit);
            row.source = fmt::format("{}: {} from the provider's refusal ({}, {})", why, std::get<0>(*limit),
                                     std::get<1>(*limit), iso_time(std::get<2>(*limit)));
          } else {
            row.source = fmt::format("{}: not capped until the provider refuses a launch", why);
            view.notes.push_back(fmt::format(
                "capacity in {}: {}: not capped; a launch the provider refuses for the account's limit sets it",
                region, why));
          }
        }
        view.regions.push_back(std::move(row));
      }
    }
  }
  // One row without a count leaves the total open, since a partial sum would pass for a real
  // limit. The empty case is tested apart because all_of is true for no rows.
  if (!view.regions.empty() &&
      std::all_of(view.regions.begin(), view.regions.end(), [](const CapacityRow& r) { return r.jobs.has_value(); })) {
    uint64_t sum = 0;
    // Clamped at every step in 64 bits, so many large rows end at kUncapped instead of wrapping to
    // a small number.
    for (const CapacityRow& r : view.regions) sum = std::min<uint64_t>(sum + *r.jobs, kUncapped);
    view.derived = static_cast<uint32_t>(sum);
  }
  view.capacity = view.derived.value_or(kUncapped);
  // Zero means no setting here. The comparison is strict, so capped_by names a setting only when
  // it really lowered the number.
  if (backend_capacity != 0 && backend_capacity < view.capacity) {
    view.capacity = backend_capacity;
    view.capped_by = fmt::format("capacity: {}", backend_capacity);
  }
  // Compared with the value already lowered above, so the smaller setting wins: capacity 10 with
  // max_instances 5 gives 5 and names max_instances, while two equal settings name the backend's.
  // Unlike the backend's setting, a max_instances of 0 does cap, to no jobs.
  if (s.max_instances && *s.max_instances < view.capacity) {
    view.capacity = *s.max_instances;
    view.capped_by = fmt::format("max_instances: {}", *s.max_instances);
  }
  return view;
}

nlohmann::json capacity_view_json(const CapacityView& v) {
  using detail_ec2_capacity::or_null;
  nlohmann::json rows = nlohmann::json::array();
  for (const CapacityRow& r : v.regions) {
    nlohmann::json row = nlohmann::json::object();
    row["jobs"] = or_null(r.jobs);
    row["market"] = r.market;
    row["quota"] = or_null(r.quota);
    row["quota_name"] = r.quota_name;
    row["region"] = r.region;
    row["source"] = r.source;
    row["vcpus"] = or_null(r.vcpus);
    row["vcpus_per_job"] = or_null(r.vcpus_per_job);
    rows.push_back(std::move(row));
  }
  nlohmann::json out = nlohmann::json::object();
  // Not nullable like the fields around it: an uncapped view shows 4294967295 here.
  out["capacity"] = v.capacity;
  out["capped_by"] = or_null(v.capped_by);
  out["derived"] = or_null(v.derived);
  out["notes"] = v.notes;
  out["regions"] = std::move(rows);
  return out;
}

}  // namespace halvorix::exec
