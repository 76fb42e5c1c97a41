#pragma once
// How many jobs an EC2 backend can run at once: the account's vCPU quotas
// per instance family, region and market (as Service Quotas reports them,
// else as a refused launch taught them), turned into jobs, with the reason
// of every number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/ec2_settings.hpp"
#include "exec/adapters/ec2_fleet.hpp"

namespace halvorix::exec {

inline constexpr uint32_t kUncapped = 4294967295u;

// The quota code and full name of a type's family in a market; none for a
// type of no known family.
std::optional<std::pair<std::string, std::string>> quota_of(std::string_view instance_type, bool spot);

// The codes to read from Service Quotas for these types in every market the
// settings allow, in byte order, each once.
std::vector<std::string> quota_codes(const config::Settings& s, const std::vector<std::string>& instance_types);

// One region, market and quota family.
struct CapacityRow {
  std::string region;
  std::string market;  // "on-demand" or "spot"
  std::optional<std::string> quota;
  std::string quota_name;
  std::optional<double> vcpus;
  std::optional<uint32_t> vcpus_per_job;
  std::optional<uint32_t> jobs;
  std::string source;
  friend bool operator==(const CapacityRow&, const CapacityRow&) = default;
};

struct CapacityView {
  uint32_t capacity = kUncapped;
  std::optional<uint32_t> derived;
  std::optional<std::string> capped_by;
  std::vector<CapacityRow> regions;
  std::vector<std::string> notes;
  friend bool operator==(const CapacityView&, const CapacityView&) = default;
};

// `backend_capacity` is the backend's `capacity` setting (0: none); `now`
// the time (0 when the clock does not read).
CapacityView fleet_capacity(const config::Settings& s, const std::vector<std::string>& regions,
                            const std::vector<std::string>& instance_types, const FleetFacts& facts,
                            uint32_t backend_capacity, uint64_t now);

// The view as the backend's API hands it out: members in name order, an
// absent one null.
nlohmann::json capacity_view_json(const CapacityView& v);

}  // namespace halvorix::exec
