/*
 * Answers questions about EC2 settings that are already read, working only from the values passed
 * in. Region answers turn on whether a list, any region or only the single region was given.
 * Instance type answers turn on whether one list or a list per size was given, and in the single
 * list a dot tells types from families.
 */
#include "config/ec2_queries.hpp"

#include <algorithm>

namespace halvorix::config {

std::vector<std::string> drop_excluded_regions(const std::vector<std::string>& regions, const Settings& s) {
  std::vector<std::string> out;
  for (const std::string& r : regions)
    if (std::find(s.exclude_regions.begin(), s.exclude_regions.end(), r) == s.exclude_regions.end()) out.push_back(r);
  return out;
}

std::optional<std::vector<std::string>> ec2_regions(const Settings& s) {
  if (s.regions && s.regions->any) return std::nullopt;
  // A `regions` list replaces the single region and does not add to it; the exclusions then apply
  // to either.
  const std::vector<std::string> listed = s.regions ? s.regions->list : std::vector<std::string>{s.region};
  return drop_excluded_regions(listed, s);
}

// With no `region` and a list of `eu-west-1` and `us-east-2`, the first is chosen.
// `exclude_regions` is not consulted here.
std::string default_ec2_region(const Settings& s) {
  if (!s.region.empty()) return s.region;
  if (s.regions && !s.regions->any && !s.regions->list.empty()) return s.regions->list.front();
  return "us-east-1";
}

std::vector<std::string> instance_types_with_dot(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries)
    if (e.contains('.')) out.push_back(e);
  return out;
}

std::vector<std::string> instance_families_without_dot(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries)
    if (!e.contains('.')) out.push_back(e);
  return out;
}

std::vector<std::string> flatten_size_lists(const std::map<std::string, std::vector<std::string>>& sizes) {
  std::vector<std::string> out;
  for (const auto& [size, list] : sizes) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// From the single list `c7g.2xlarge`, `m7i` only the first is returned, for every size. A per-size
// list comes back whole, with entries that have no dot.
std::vector<std::string> instance_types_for_size(const InstanceTypes& types, std::string_view size) {
  if (const auto* list = types.list()) return instance_types_with_dot(*list);
  const auto& sizes = *types.sizes();
  // An exact key lookup: a size without its own list does not borrow a neighbour's.
  auto it = sizes.find(std::string(size));
  return it == sizes.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> instance_type_families(const InstanceTypes& types) {
  if (const auto* list = types.list()) return instance_families_without_dot(*list);
  return {};
}

// The words are gathered as they come, with repeats kept: a region given both alone and in the
// list appears twice.
std::vector<std::string> ec2_settings_words(const Settings& s) {
  std::vector<std::string> out{"aws", "ec2", "spot", "on-demand", s.region};
  auto add = [&](const std::vector<std::string>& list) { out.insert(out.end(), list.begin(), list.end()); };
  if (s.regions) {
    if (s.regions->any) out.insert(out.end(), ec2_region_codes.begin(), ec2_region_codes.end());
    else add(s.regions->list);
  }
  add(s.subnets);
  add(s.security_groups);
  if (const auto* list = s.instance_types.list()) add(*list);
  else add(flatten_size_lists(*s.instance_types.sizes()));
  // Holds pointers to the optional settings to avoid copying them, so one star reaches the
  // optional and the second its text.
  for (const auto* opt : {&s.ami, &s.launch_template, &s.instance_profile, &s.tag, &s.ssh, &s.endpoint, &s.setup})
    if (*opt) out.push_back(**opt);
  return out;
}

}  // namespace halvorix::config
